/*
 * Keeps counters, gauges and histograms in families by name, and within a family in series by
 * label set, and prints them in the Prometheus text format. A caller asks the registry for an
 * instrument, which is created on the first request and found again later, and updates it through
 * the returned reference. The registry's lock guards the lists of families and series, while a
 * histogram's own numbers are atomics updated without it. Per-device counting sits on top of the
 * global registry and caps how many devices get a series of their own.
 */
#include "common/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace udpdrv::metrics {
namespace {

// Label values stand in quotes and need `"` escaped; help text is unquoted, so its caller passes
// false.
std::string escape(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The text format spells these values "NaN", "+Inf" and "-Inf", whereas fmt would print "nan" and
// "inf".
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace

// One bucket more than there are bounds: the last takes values above them all. `bounds` must be in
// ascending order, since observe() searches it by halving.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0);
}

void Histogram::observe(double v) {
  // Finds the first bound not below v, so a bound belongs to its own bucket. With bounds {1, 5}, 1
  // goes to bucket 0, 3 to bucket 1 and 7 to bucket 2.
  size_t i =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  // Buckets are stored separately and summed up here: 2, 3, 1 become 2, 5, 6, and the count is 6.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The +Inf bucket is the count, so the two never disagree in one scrape.
  s.count = running;
  // Read apart from the buckets, so the sum may differ from them by observations made during the
  // scrape.
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::string seriesName(std::string_view name, const Labels& labels) {
  std::string out(name);
  if (labels.empty()) return out;
  out.push_back('{');
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += fmt::format("{}=\"{}\"", labels[i].first, escape(labels[i].second, true));
  }
  out.push_back('}');
  return out;
}

// Finds or creates the series. Labels are compared in order, so the same pairs in another order
// make a second series, and the help text of the first registration stays. Families and series are
// held by pointer, so the returned reference survives growth of either vector.
Registry::Series& Registry::series(std::string_view name, std::string_view help, Type type,
                                   const Labels& labels) {
  std::lock_guard lock(mu_);
  auto fam = std::find_if(families_.begin(), families_.end(),
                          [&](const auto& f) { return f->name == name; });
  if (fam == families_.end()) {
    families_.push_back(
        std::make_unique<Family>(Family{std::string(name), std::string(help), type, {}}));
    fam = families_.end() - 1;
  } else if ((*fam)->type != type) {
    std::fprintf(stderr, "metric %.*s registered with two types\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  for (auto& s : (*fam)->series) {
    if (s->labels == labels) return *s;
  }
  auto s = std::make_unique<Series>();
  s->labels = labels;
  (*fam)->series.push_back(std::move(s));
  return *(*fam)->series.back();
}

Counter& Registry::counter(std::string_view name, std::string_view help, const Labels& labels) {
  Series& s = series(name, help, Type::Counter, labels);
  // series() has released the lock by now, so it is taken again to create the instrument once. A
  // scrape in between meets a series without an instrument and skips it.
  std::lock_guard lock(mu_);
  if (!s.counter) s.counter = std::make_unique<Counter>();
  return *s.counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
  Series& s = series(name, help, Type::Gauge, labels);
  std::lock_guard lock(mu_);
  if (!s.gauge) s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help,
                               std::vector<double> bounds, const Labels& labels) {
  Series& s = series(name, help, Type::Histogram, labels);
  std::lock_guard lock(mu_);
  // `bounds` counts only on the first request for this series; later calls get the existing
  // histogram with its old bounds.
  if (!s.histogram) s.histogram = std::make_unique<Histogram>(std::move(bounds));
  return *s.histogram;
}

std::string Registry::render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& f : families_) {
    // Indexed by the numeric value of Type, so the order here must match that enum.
    static constexpr const char* kTypes[] = {"counter", "gauge", "histogram"};
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f->name, escape(f->help, false), f->name,
                       kTypes[static_cast<int>(f->type)]);
    for (const auto& s : f->series) {
      if (s->counter) {
        out += fmt::format("{} {}\n", seriesName(f->name, s->labels), s->counter->value());
      } else if (s->gauge) {
        out += fmt::format("{} {}\n", seriesName(f->name, s->labels), s->gauge->value());
      } else if (s->histogram) {
        const Histogram::Snapshot h = s->histogram->snapshot();
        // Runs one past the last bound: {0.5, 2.5} gives lines with le "0.5", "2.5" and "+Inf".
        for (size_t i = 0; i <= h.bounds.size(); ++i) {
          Labels l = s->labels;
          l.emplace_back("le", i < h.bounds.size() ? number(h.bounds[i]) : "+Inf");
          out += fmt::format("{} {}\n", seriesName(f->name + "_bucket", l), h.cumulative[i]);
        }
        out += fmt::format("{} {}\n", seriesName(f->name + "_sum", s->labels), number(h.sum));
        out += fmt::format("{} {}\n", seriesName(f->name + "_count", s->labels), h.count);
      }
    }
  }
  return out;
}

// A flat list of numbers, with a histogram reduced to its observation count. The flag is true for
// counters and those counts, false for gauges.
std::vector<Registry::Sample> Registry::samples() const {
  std::lock_guard lock(mu_);
  std::vector<Sample> out;
  for (const auto& f : families_) {
    for (const auto& s : f->series) {
      if (s->counter) {
        out.push_back({seriesName(f->name, s->labels), true, double(s->counter->value())});
      } else if (s->gauge) {
        out.push_back({seriesName(f->name, s->labels), false, double(s->gauge->value())});
      } else if (s->histogram) {
        out.push_back({seriesName(f->name + "_count", s->labels), true,
                       double(s->histogram->snapshot().count)});
      }
    }
  }
  return out;
}

Registry& global() {
  static Registry* registry = new Registry();  // never destroyed: used until exit
  return *registry;
}

// Counts one point for a device; a limit of 0 turns this off. With a limit of 2 and two devices
// seen, a third is counted under "_other" while the first two keep their own series.
void DeviceCounters::inc(std::string_view table, std::string_view device) {
  const size_t limit = limit_.load(std::memory_order_relaxed);
  if (limit == 0) return;
  static constexpr const char* kName = "udp_driver_device_points_written_total";
  static constexpr const char* kHelp = "Points written per device (metrics.perDevice).";
  std::string key = fmt::format("{}/{}", table, device);
  // Held while global().counter() takes the registry's lock, so the order is always this one
  // first.
  std::lock_guard lock(mu_);
  auto it = std::lower_bound(seen_.begin(), seen_.end(), key,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  if (it != seen_.end() && it->first == key) {
    it->second->inc();
    return;
  }
  if (seen_.size() >= limit) {
    if (other_ == nullptr) {
      other_ = &global().counter(kName, kHelp, {{"table", "_other"}, {"device", "_other"}});
    }
    other_->inc();
    return;
  }
  Counter& c = global().counter(kName, kHelp,
                                {{"table", std::string(table)}, {"device", std::string(device)}});
  // `it` is still the sorted position, as seen_ has not changed since the search. The stored
  // pointer stays good because the registry is never destroyed.
  seen_.insert(it, {std::move(key), &c});
  c.inc();
}

DeviceCounters& devicePoints() {
  static DeviceCounters* counters = new DeviceCounters();
  return *counters;
}

}  // namespace udpdrv::metrics
