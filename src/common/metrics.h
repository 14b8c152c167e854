// Process-wide counters for operators: what came in, what went out, and
// every place where a datagram stopped short of becoming a message.
//
// Series are registered once (a mutex guards the registry) and then updated
// on the data path with relaxed atomic operations only: code keeps the
// reference it got at registration and never looks a series up per datagram.
// Series live as long as the process; label values are fixed at
// registration, so the label sets stay bounded.
//
// Read by the /metrics endpoint (`render`, the Prometheus text exposition
// format 0.0.4) and by the periodic summary line (`samples`).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace udpdrv::metrics {

// Label names and values of one series, in the order they print.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void add(int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
  int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot snapshot() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

class Registry {
 public:
  // The series `name{labels}`, created on first use. Names and label names
  // follow Prometheus' rules ([a-zA-Z_:][a-zA-Z0-9_:]*); counters end in
  // "_total". Asking for a name with another type is a programming error
  // and aborts.
  Counter& counter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                       const Labels& labels = {});

  // Every family with HELP and TYPE lines, in registration order.
  std::string render() const;

  // Counters and gauges as ("name{l=\"v\"}", value), for the summary line.
  struct Sample {
    std::string series;
    bool counter = false;
    double value = 0;
  };
  std::vector<Sample> samples() const;

 private:
  enum class Type { Counter, Gauge, Histogram };
  struct Series {
    Labels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::vector<std::unique_ptr<Series>> series;
  };
  Series& series(std::string_view name, std::string_view help, Type type, const Labels& labels);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

// The process's registry.
Registry& global();

// Points written per device, for operators who opt in: at most `limit`
// devices get a series of their own (in the order they are first seen);
// later ones are counted together under device="_other", so the label set
// stays bounded. Off (limit 0) by default, and then costs one atomic load.
// When on, each count takes a short lock.
class DeviceCounters {
 public:
  void setLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  void inc(std::string_view table, std::string_view device);

 private:
  std::atomic<size_t> limit_{0};
  std::mutex mu_;
  std::vector<std::pair<std::string, Counter*>> seen_;  // "table/device", sorted
  Counter* other_ = nullptr;
};
DeviceCounters& devicePoints();

// `name{a="1",b="2"}` with label values escaped as the text format wants.
std::string seriesName(std::string_view name, const Labels& labels);

}  // namespace udpdrv::metrics
