/*
 * Turns the runs' figures into text on stdout, where NaN stands for a figure that is missing:
 * median() leaves it out and num() shows it as a dash.
 */
#include "report.h"

#include <algorithm>

#include <fmt/format.h>

namespace udpdrv::bench {

double median(std::vector<double> v) {
  // NaN has no place in an ordering, so it must go before std::sort. {3, NaN, 1, 2, 10} becomes
  // {1, 2, 3, 10}, whose median is (2 + 3) / 2 = 2.5.
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string num(double v, const char* spec) {
  return std::isnan(v) ? "-" : fmt::format(fmt::runtime(spec), v);
}

void printTable(const std::vector<Row>& rows) {
  size_t w[8] = {};
  for (const auto& r : rows) {
    for (int i = 0; i < 8; ++i) w[i] = std::max(w[i], r.cells[i].size());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = rows[i].cells;
    fmt::print("{:<{}}  {:>{}}  {:>{}}  {:>{}}  {:>{}}  {:>{}}  {:<{}}  {}\n", c[0], w[0], c[1],
               w[1], c[2], w[2], c[3], w[3], c[4], w[4], c[5], w[5], c[6], w[6], c[7]);
    if (i == 0) {
      // Seven gaps of two spaces between the eight columns.
      size_t total = 14;
      for (size_t x : w) total += x;
      fmt::print("{}\n", std::string(total, '-'));
    }
  }
}

void printNoise(const std::vector<double>& noise) {
  if (noise.empty()) return;
  double sum = 0, top = 0;
  for (double n : noise) {
    sum += n;
    top = std::max(top, n);
  }
  // The warning goes by the mean, not the peak: 0.05 and 0.25 average 0.15 and warn, 0.02 and 0.12
  // average 0.07 and do not.
  const double mean = sum / noise.size();
  fmt::print(
      "other processes on the machine during the steps: {:.0f}% of a core on average, "
      "{:.0f}% at most{}\n",
      mean * 100, top * 100, mean > 0.1 ? " -- a busy machine: the figures are low and noisy" : "");
}

void printDriverSettings(const std::vector<std::pair<std::string, std::string>>& settings) {
  if (!settings.empty()) {
    std::string list;
    for (const auto& [k, v] : settings) list += fmt::format(" {}={}", k, v);
    fmt::print("driver settings:{}\n", list);
  }
  fmt::print("\n");
}

}  // namespace udpdrv::bench
