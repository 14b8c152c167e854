// Installs a process-wide logger that keeps every record (JSON form) in
// memory for the life of the object, then puts a plain stderr logger back.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"

namespace udpdrv::testing {

class LogCapture {
 public:
  explicit LogCapture(logger::LogLevel level = 4) {
    logger::Config cfg;
    cfg.Level = level;
    cfg.Format = "json";
    logger::InitLogger(cfg, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    logger::Config cfg;
    cfg.Level = 4;
    cfg.Output = "stderr";
    logger::InitLogger(cfg);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Records whose message contains `text`, decoded: record["msg"], ["level"], ...
  std::vector<json::Json> recordsWithMessage(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<json::Json> out;
    for (const auto& l : lines_) {
      auto rec = json::parse(l);
      if (rec && rec->is_object() && rec->contains("msg") &&
          (*rec)["msg"].get<std::string>().find(text) != std::string::npos) {
        out.push_back(std::move(*rec));
      }
    }
    return out;
  }
  std::vector<std::string> linesContaining(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace udpdrv::testing
