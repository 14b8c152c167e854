/*
 * Takes CPU time, memory and socket figures from the text files in Linux's /proc, opening them
 * afresh on each call. Process and thread CPU go through one stat parser, since both files share a
 * layout. CPU values are running totals, so the cost of a step is the difference of two samples.
 * An unreadable stat file gives an empty optional, or leaves that thread out of the map.
 */
#include "proc.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace udpdrv::bench {
namespace {

double ticksToSeconds(int64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(ticks) / static_cast<double>(hz > 0 ? hz : 100);
}

// utime + stime from a stat file; the name in parentheses may hold spaces.
std::optional<double> statCpu(const std::string& path, std::string* name = nullptr) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t open = line.find('(');
  // The last ')' ends the name, because the name may itself contain one: in "7 (a) b) S 1" it is
  // "a) b".
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  if (name) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  // Fields from the state (field 3) on; utime and stime are fields 14 and 15.
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return ticksToSeconds(utime + stime);
}

}  // namespace

std::optional<ProcSample> sampleProcess(pid_t pid) {
  auto cpu = statCpu(fmt::format("/proc/{}/stat", pid));
  if (!cpu) return std::nullopt;
  ProcSample s;
  s.cpuSeconds = *cpu;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  // The ignore drops the rest of each line, matched or not. If the status file cannot be read, the
  // memory figures stay 0 beside a valid CPU figure.
  while (in >> key) {
    if (key == "VmRSS:") in >> s.rssKb;
    if (key == "VmHWM:") in >> s.hwmKb;
    in.ignore(1 << 16, '\n');
  }
  return s;
}

std::optional<double> machineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  if (!(in >> cpu) || cpu != "cpu") return std::nullopt;
  int64_t total = 0, idle = 0;
  // Stops after steal: the guest columns that follow are already part of user and nice and would
  // count twice.
  for (int i = 0; i < 8; ++i) {
    int64_t v = 0;
    if (!(in >> v)) return std::nullopt;
    total += v;
    if (i == 3 || i == 4) idle += v;  // idle, iowait
  }
  return ticksToSeconds(total - idle);
}

std::map<pid_t, ThreadCpu> sampleThreads(pid_t pid) {
  std::map<pid_t, ThreadCpu> out;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const std::string tid = entry.path().filename().string();
    ThreadCpu t;
    auto cpu = statCpu(entry.path().string() + "/stat", &t.name);
    // A thread can end between the listing and this read.
    if (!cpu) continue;
    t.cpuSeconds = *cpu;
    out[static_cast<pid_t>(std::stol(tid))] = std::move(t);
  }
  return out;
}

std::optional<SocketSample> sampleUdpSocket(int port) {
  // The table writes ports as four upper-case hex digits: 5000 becomes ":1388".
  const std::string suffix = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::vector<std::string> fields;
      for (std::string w; f >> w;) fields.push_back(w);
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      if (fields.size() < 13) continue;
      const std::string& local = fields[1];
      if (local.size() < suffix.size() ||
          local.compare(local.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      SocketSample s;
      const std::string& queues = fields[4];
      // Queue sizes are hex, so "00000000:00000200" means 512 bytes received and waiting; the
      // drops column is decimal.
      s.queuedBytes = std::stoll(queues.substr(queues.find(':') + 1), nullptr, 16);
      s.drops = std::stoll(fields[12]);
      return s;
    }
  }
  return std::nullopt;
}

}  // namespace udpdrv::bench
