// A strict reader of the Prometheus text exposition format (0.0.4), for
// tests: checks every line's syntax, one TYPE per family before its
// samples, no sample twice, and histograms whose buckets add up; gives the
// samples by series name ("name{a=\"1\"}") with labels as they were printed.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace udpdrv::testing {

struct PrometheusText {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family -> counter|gauge|histogram|...
  // The value of a series, or nullopt.
  std::optional<double> get(const std::string& series) const {
    auto it = samples.find(series);
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
  // `get` with 0 for a missing series.
  double value(const std::string& series) const { return get(series).value_or(0); }
};

// Parses `text`; on a violation returns nullopt and says why in `error`.
inline std::optional<PrometheusText> parsePrometheusText(const std::string& text,
                                                         std::string* error) {
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  static const std::regex kHelp("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*)");
  static const std::regex kType(
      "# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)");
  static const std::regex kSample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*\})? ([^ ]+)( -?[0-9]+)?)");
  auto bad = [&](int line, const std::string& why) {
    if (error) *error = "line " + std::to_string(line) + ": " + why;
    return std::nullopt;
  };
  PrometheusText out;
  std::set<std::string> sampled;  // families that already had samples
  std::istringstream in(text);
  std::string line;
  int n = 0;
  if (!text.empty() && text.back() != '\n') return bad(0, "the text does not end in a newline");
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) continue;
    std::smatch m;
    if (line.starts_with("#")) {
      if (std::regex_match(line, m, kType)) {
        if (out.types.count(m[1]) != 0) return bad(n, "second TYPE for " + m[1].str());
        if (sampled.count(m[1]) != 0) return bad(n, "TYPE after samples of " + m[1].str());
        out.types[m[1]] = m[2];
      } else if (line.starts_with("# HELP") && !std::regex_match(line, m, kHelp)) {
        return bad(n, "malformed HELP");
      } else if (line.starts_with("# TYPE")) {
        return bad(n, "malformed TYPE");
      }
      continue;
    }
    if (!std::regex_match(line, m, kSample)) return bad(n, "malformed sample: " + line);
    const std::string name = m[1];
    const std::string valueText = m[3];
    double v = 0;
    if (valueText == "+Inf") {
      v = INFINITY;
    } else if (valueText == "-Inf") {
      v = -INFINITY;
    } else if (valueText == "NaN") {
      v = NAN;
    } else {
      char* end = nullptr;
      v = std::strtod(valueText.c_str(), &end);
      if (end == nullptr || *end != '\0') return bad(n, "bad value: " + valueText);
    }
    std::string family = name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string base = name.substr(0, name.size() - std::string(suffix).size());
      if (name.ends_with(suffix) && out.types.count(base) != 0 && out.types[base] == "histogram") {
        family = base;
      }
    }
    sampled.insert(family);
    const std::string series = name + m[2].str();
    if (!out.samples.emplace(series, v).second) return bad(n, "duplicate sample " + series);
  }
  // Histograms: cumulative buckets ending in +Inf that equals _count.
  for (const auto& [family, type] : out.types) {
    if (type != "histogram") continue;
    for (const auto& [series, v] : out.samples) {
      if (!series.starts_with(family + "_count")) continue;
      std::string labels = series.substr(family.size() + 6);
      std::string inner = labels.empty() ? "" : labels.substr(1, labels.size() - 2);
      std::string inf = family + "_bucket{" + inner + (inner.empty() ? "" : ",") + "le=\"+Inf\"}";
      auto it = out.samples.find(inf);
      if (it == out.samples.end()) return bad(0, "histogram without +Inf bucket: " + series);
      if (it->second != v) return bad(0, "+Inf bucket differs from count: " + series);
    }
  }
  return out;
}

}  // namespace udpdrv::testing
