// Script runtime costs: creating one runtime with every bundle loaded, the
// interpreter heap it holds, and one small handler call with a 16-byte Buffer.
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "script/buffer.h"
#include "script/library.h"

using namespace udpdrv::script;

namespace {

void BM_CreateRuntime(benchmark::State& state) {
  initPackages();
  int64_t heap = 0;
  for (auto _ : state) {
    auto rt = GetVm();
    if (!rt) {
      state.SkipWithError(rt.error().text().c_str());
      return;
    }
    heap = (*rt)->memoryUsed();
    benchmark::DoNotOptimize(heap);
  }
  state.counters["heap_bytes_per_runtime"] = static_cast<double>(heap);
}
// Median over repetitions: the first runtimes warm the allocator.
BENCHMARK(BM_CreateRuntime)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_HandlerCall16Bytes(benchmark::State& state) {
  auto rt = GetVm();
  auto program = Program::compile(
      "function handler(client, data) {"
      "  return [{id: 'dev' + data[0], values: {t: data.readInt16BE(2) / 10, h: "
      "data.readUInt16BE(4)}}];"
      "}",
      "bench");
  if (!rt || !program || !(*rt)->run(*program)) {
    state.SkipWithError("cannot prepare the handler");
    return;
  }
  Runtime& vm = **rt;
  JsValue handler = *vm.global("handler");
  JsValue client = vm.newObject();
  std::array<uint8_t, 16> datagram{1, 0, 0, 251, 0, 55, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    auto buf = BytesToBuffer(vm, datagram);
    std::array<JsValue, 2> args{client, std::move(*buf)};
    auto r = vm.call(handler.get(), JS_UNDEFINED, args);
    benchmark::DoNotOptimize(vm.exportValue(r->get()));
  }
}
BENCHMARK(BM_HandlerCall16Bytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
