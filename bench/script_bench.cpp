// Script runtime costs: creating one runtime with every bundle loaded, the
// interpreter heap it holds, one small handler call with a 16-byte Buffer, and
// the parse step of a sensor frame read field by field with the Buffer read
// methods (3 fields of a 16-byte frame, 16 fields of a 40-byte frame).
#include <array>
#include <cstdio>
#include <memory>
#include <span>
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

// One datagram as the parse step runs the handler: a new Buffer holding the
// bytes, the call, and the result in native form.
void runHandler(benchmark::State& state, const char* source, std::span<const uint8_t> datagram) {
  auto rt = GetVm();
  auto program = Program::compile(source, "bench");
  if (!rt || !program || !(*rt)->run(*program)) {
    state.SkipWithError("cannot prepare the handler");
    return;
  }
  Runtime& vm = **rt;
  JsValue handler = *vm.global("handler");
  JsValue client = vm.newObject();
  for (auto _ : state) {
    auto buf = BytesToBuffer(vm, datagram);
    std::array<JsValue, 2> args{client, std::move(*buf)};
    auto r = vm.call(handler.get(), JS_UNDEFINED, args);
    if (!r || !r->isObject()) {
      state.SkipWithError("the handler returned no result");
      return;
    }
    benchmark::DoNotOptimize(vm.exportValue(r->get()));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HandlerCall16Bytes(benchmark::State& state) {
  const std::array<uint8_t, 16> datagram{1, 0, 0, 251, 0, 55, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  runHandler(state,
             "function handler(client, data) {"
             "  return [{id: 'dev' + data[0], values: {t: data.readInt16BE(2) / 10, h: "
             "data.readUInt16BE(4)}}];"
             "}",
             datagram);
}
BENCHMARK(BM_HandlerCall16Bytes)->Unit(benchmark::kMicrosecond);

// The throughput bench's sensor script: 3 fields of a 16-byte frame.
constexpr const char* kSensor3Fields = R"(
function handler(client, data) {
  if (data.length !== 16) return undefined;
  return [{
    id: 'sensor-' + data.readUInt16BE(0),
    values: {
      temperature: data.readInt32BE(2),
      humidity: data.readUInt16BE(6)
    }
  }];
})";

// A richer device: 16 fields of a 40-byte frame, every common reader.
//
//   0 u8 version   1 i8 status      2 u16BE sensor   4 u16LE counter
//   6 i16BE temp   8 i16LE dewPoint 10 i32BE pressure 14 i32LE flow
//   18 u32BE energy 22 floatBE voltage 26 u16BE humidity 28 u8 battery
//   29 u8 rssi     30 u8 channel    31 u8 alarms     32 doubleLE total
constexpr const char* kSensor16Fields = R"(
function handler(client, data) {
  if (data.length !== 40) return undefined;
  return [{
    id: 'sensor-' + data.readUInt16BE(2),
    values: {
      version: data.readUInt8(0),
      status: data.readInt8(1),
      counter: data.readUInt16LE(4),
      temperature: data.readInt16BE(6) / 10,
      dewPoint: data.readInt16LE(8) / 10,
      pressure: data.readInt32BE(10),
      flow: data.readInt32LE(14),
      energy: data.readUInt32BE(18),
      voltage: data.readFloatBE(22),
      humidity: data.readUInt16BE(26) / 10,
      battery: data.readUInt8(28),
      rssi: data.readUInt8(29),
      channel: data.readUInt8(30),
      alarms: data.readUInt8(31),
      total: data.readDoubleLE(32)
    }
  }];
})";

void BM_ParseSensor3Fields(benchmark::State& state) {
  const std::array<uint8_t, 16> frame{0x00, 0x07, 0x00, 0x00, 0x09, 0x92, 0x02, 0x58,
                                      0,    0,    0,    0,    0,    0,    0,    0};
  runHandler(state, kSensor3Fields, frame);
}
BENCHMARK(BM_ParseSensor3Fields)->Unit(benchmark::kMicrosecond);

void BM_ParseSensor16Fields(benchmark::State& state) {
  const std::array<uint8_t, 40> frame{
      0x02, 0xFE, 0x00, 0x07, 0x2A, 0x00, 0x00, 0xF5, 0xE2, 0xFF,  // 0..9
      0x00, 0x01, 0x86, 0xA0, 0x10, 0x27, 0x00, 0x00, 0x00, 0x12,  // 10..19
      0xD6, 0x87, 0x43, 0x5C, 0x33, 0x33, 0x02, 0x3A, 0x5F, 0xC4,  // 20..29
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x6E, 0xF8, 0x40,  // 30..39
  };
  runHandler(state, kSensor16Fields, frame);
}
BENCHMARK(BM_ParseSensor16Fields)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
