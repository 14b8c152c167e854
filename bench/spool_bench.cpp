// Cost of keeping messages on disk while the broker is away: appending to
// the spool (with the default sync interval, and with a sync per message),
// taking messages back out in order, and what the write-ahead log adds to a
// publish (append, then pop once settled). Messages are the size of a typical data point's JSON.
// Reported per message; items/s is the rate.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "mq/outbox.h"
#include "mq/spool.h"

namespace {

namespace fs = std::filesystem;
using udpdrv::mq::Outbox;
using udpdrv::mq::Spool;

const std::string kPayload =
    R"({"id":"sensor-17","cid":"","source":"device","fields":{"humidity":45.6,"temperature":23.45},)"
    R"("time":1797426436027,"fieldTypes":{}})";

// A fresh directory per benchmark run, removed afterwards.
class Dir {
 public:
  Dir() : path_(fs::temp_directory_path() / ("spool-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
  }
  ~Dir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::unique_ptr<Spool> openSpool(const fs::path& dir, std::chrono::milliseconds sync) {
  auto spool = Spool::open({.dir = dir, .maxBytes = 8ull << 30, .sync = sync});
  if (!spool) std::abort();
  return std::move(*spool);
}

void BM_SpoolAppend(benchmark::State& state) {
  Dir dir;
  auto spool = openSpool(dir.path(), std::chrono::milliseconds(state.range(0)));
  const std::string record = Outbox::encode("data/demo/sensors/s17", kPayload);
  for (auto _ : state) {
    if (!spool->append(record)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}
// The default sync interval, and a sync per message.
BENCHMARK(BM_SpoolAppend)->Arg(100)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_SpoolTake(benchmark::State& state) {
  Dir dir;
  auto spool = openSpool(dir.path(), std::chrono::milliseconds(100));
  const std::string record = Outbox::encode("data/demo/sensors/s17", kPayload);
  constexpr int kBatch = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) (void)spool->append(record);
    state.ResumeTiming();
    while (!spool->empty()) {
      auto r = spool->front();
      benchmark::DoNotOptimize(r);
      spool->pop();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpoolTake)->Unit(benchmark::kMillisecond);

// What the write-ahead log adds to a publish whose link is up: the message
// is appended to the spool and settled (popped) once the broker has it.
void BM_OutboxWriteAhead(benchmark::State& state) {
  Dir dir;
  auto box = Outbox::open(
      {.memory = 10000, .spool = Spool::Options{.dir = dir.path(), .maxBytes = 8ull << 30}});
  if (!box) std::abort();
  for (auto _ : state) {
    auto seq = (*box)->pushTaken("data/demo/sensors/s17", kPayload);
    if (!seq) state.SkipWithError("refused");
    (*box)->settle(*seq);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutboxWriteAhead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
