// The receive task's work on one datagram with the example meter script:
// the parse step (VM borrow, target object, handler call, result conversion,
// point building) the way the receive task runs it, the handler call alone
// (what the interpreter costs by itself), and point writing (conversion,
// range rules, message text, topic) to a queue that drops every message.
// Replies go to a loopback socket nobody reads; no broker.
//
// Every benchmark also reports `allocs`: heap allocations per datagram on
// the benchmark's thread, counted by the malloc below.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <benchmark/benchmark.h>

#include "common/logger.h"
#include "driver/config_model.h"
#include "driver/parse_pipeline.h"
#include "framework/data_reporter.h"

using namespace udpdrv;

// ---- allocation counter ------------------------------------------------------
// The executable's malloc comes before the C library's, so every allocation
// of this process (operator new, GMP, QuickJS) passes here. Not under a
// sanitizer, which brings its own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}
namespace {
thread_local uint64_t tAllocations = 0;
}
extern "C" {
void* malloc(size_t n) {
  ++tAllocations;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  ++tAllocations;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  ++tAllocations;
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  ++tAllocations;
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  ++tAllocations;
  *out = __libc_memalign(alignment, n);
  return *out != nullptr ? 0 : 12;  // ENOMEM
}
}
uint64_t allocations() { return tAllocations; }
#else
uint64_t allocations() { return 0; }
#endif

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Allocations per iteration, measured over the timed loop.
class AllocationCount {
 public:
  AllocationCount() : start_(allocations()) {}
  void report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    state.counters["allocs"] =
        static_cast<double>(allocations() - start_) / static_cast<double>(state.iterations());
  }

 private:
  uint64_t start_;
};

// A message queue that takes every message and sends none.
class DroppingMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Result<void> Consume(const Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return {};
  }
  Result<void> UnSubscription(const Context&, const std::vector<std::string>&) override {
    return {};
  }
  Result<void> Publish(const Context&, const std::vector<std::string>& parts,
                       std::span<const uint8_t> payload) override {
    benchmark::DoNotOptimize(parts.data());
    benchmark::DoNotOptimize(payload.data());
    return {};
  }
  using mq::MQ::Publish;
};

// The example instance's devices and script, a parse step over them, and a
// point writer; the frame is meter 1's.
struct Setup {
  std::shared_ptr<DeviceMgr> mgr = std::make_shared<DeviceMgr>();
  std::unique_ptr<ParsePipeline> pipeline;
  std::optional<UdpSocket> socket;
  UdpAddress sender;
  Config config;
  std::unique_ptr<DataReporter> reporter;
  std::string error;

  static constexpr uint8_t kFrame[16] = {0xAA, 0x55, 0x00, 0x01, 0x00, 0x00, 0x09, 0x92,
                                         0x02, 0x58, 0x00, 0x01, 0x8A, 0x88, 0x00, 0x00};

  Setup() {
    logger::Config quiet;
    quiet.Level = 3;
    logger::InitLogger(quiet, [](std::string_view) {});

    auto instance = model::decodeDriverInstance(readFile(EXAMPLES_DIR "/instance.json"));
    if (!instance) {
      error = instance.error().message();
      return;
    }
    for (auto& table : instance->Models) mgr->AddDevices(model::mergeConfig(std::move(table)));
    auto program = script::Program::compile(instance->Config.Settings.ParseScript, "parser");
    if (!program) {
      error = program.error().message();
      return;
    }
    script::ScriptVM::Shared shared;
    shared.scriptId = "数据处理脚本";
    shared.managedCtx = script::ManagedContext::create(std::tmpfile());
    shared.deviceMgr = mgr;
    auto pool = std::make_unique<script::VmPool>(
        [shared, p = *program] { return script::ScriptVM::NewScriptVM(shared, p, ""); });
    pipeline = std::make_unique<ParsePipeline>(mgr, std::move(pool), ParsePipeline::Options{});

    auto s = UdpSocket::listen(0);
    auto from = UdpAddress::resolve("127.0.0.1:9");  // discard port: replies vanish
    if (!s || !from) {
      error = "no loopback socket";
      return;
    }
    socket.emplace(std::move(*s));
    sender = *from;
    config.Project = "demo";
    config.MQ.Timeout = std::chrono::seconds(5);
    reporter = std::make_unique<DataReporter>(config, std::make_shared<DroppingMQ>(),
                                              [] { return nullptr; });
  }
};

void BM_ParseMeterFrame(benchmark::State& state) {
  Setup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  PointBuffer points;  // kept from datagram to datagram, as the receive task keeps it
  AllocationCount count;
  for (auto _ : state) {
    if (auto r = s.pipeline->parse(*s.socket, s.sender, Setup::kFrame, points); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(points);
  }
  count.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseMeterFrame)->Unit(benchmark::kMicrosecond);

// Target object, Buffer and the handler's run: the interpreter's share of
// the parse step.
void BM_HandlerCallOnly(benchmark::State& state) {
  Setup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto lease = s.pipeline->pool().borrow();
  if (!lease) {
    state.SkipWithError(lease.error().message().c_str());
    return;
  }
  script::ScriptVM& vm = **lease;
  vm.setListener(&*s.socket);
  AllocationCount count;
  for (auto _ : state) {
    auto target = vm.newTarget(s.sender);
    auto buffer = vm.BytesToBuffer(Setup::kFrame);
    if (!target || !buffer) {
      state.SkipWithError("no target or Buffer");
      return;
    }
    std::array<script::ScriptVM::Arg, 2> args{std::move(*target), std::move(*buffer)};
    auto value = vm.Call(args);
    if (!value) {
      state.SkipWithError(value.error().message().c_str());
      return;
    }
  }
  count.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlerCallOnly)->Unit(benchmark::kMicrosecond);

// Point writing of the meter frame's point, as the receive task calls it.
void BM_WriteMeterPoint(benchmark::State& state) {
  Setup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  PointBuffer points;
  if (!s.pipeline->parse(*s.socket, s.sender, Setup::kFrame, points) || points.empty()) {
    state.SkipWithError("the frame gave no point");
    return;
  }
  const Point& point = points.points().front();
  AllocationCount count;
  for (auto _ : state) {
    if (auto r = s.reporter->WritePoints(Context(), point); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  count.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteMeterPoint)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
