// What both modes print at the end: medians over the runs, and a table of
// figures with the targets beside them (asserting nothing).
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace udpdrv::bench {

// The median of the figures that are not NaN; NaN when none is.
double median(std::vector<double> v);

// The median of one figure of each run (RunFigures, PublisherFigures).
template <class Figures>
double medianOf(const std::vector<Figures>& runs, double Figures::*field) {
  if (runs.empty()) return NAN;
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.*field);
  return median(std::move(v));
}

// `v` with the {fmt} `spec`, "-" for NaN.
std::string num(double v, const char* spec);

// One figure of each run, side by side.
template <class Figures>
std::string runsOf(const std::vector<Figures>& runs, double Figures::*field, const char* spec) {
  std::string out;
  for (const auto& r : runs) {
    if (!out.empty()) out += " ";
    out += num(r.*field, spec);
  }
  return out;
}

inline std::string verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

// figure, three programs' figures, two ratios, target, result.
struct Row {
  std::string cells[8];
};

// The first row is the heading; figures and ratios right-aligned.
void printTable(const std::vector<Row>& rows);
// The driver's extra settings as one line ("driver settings: k=v ..."),
// when there are any, then a blank line.
void printDriverSettings(const std::vector<std::pair<std::string, std::string>>& settings);

// How much of a core other processes took during the steps (Runner::noise),
// with a warning when it was enough to spoil the figures.
void printNoise(const std::vector<double>& noise);

}  // namespace udpdrv::bench
