// The parse step of one datagram with the example meter script: VM borrow,
// target object, handler call, result conversion and point building, the
// way the receive task runs it (replies go to a loopback socket nobody
// reads). No broker: point writing is measured elsewhere.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <benchmark/benchmark.h>

#include "common/logger.h"
#include "driver/config_model.h"
#include "driver/parse_pipeline.h"

using namespace udpdrv;

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_ParseMeterFrame(benchmark::State& state) {
  logger::Config quiet;
  quiet.Level = 3;
  logger::InitLogger(quiet, [](std::string_view) {});

  auto instance = model::decodeDriverInstance(readFile(EXAMPLES_DIR "/instance.json"));
  if (!instance) {
    state.SkipWithError(instance.error().message().c_str());
    return;
  }
  auto mgr = std::make_shared<DeviceMgr>();
  for (auto& table : instance->Models) mgr->AddDevices(model::mergeConfig(std::move(table)));
  auto program = script::Program::compile(instance->Config.Settings.ParseScript, "parser");
  if (!program) {
    state.SkipWithError(program.error().message().c_str());
    return;
  }
  script::ScriptVM::Shared shared;
  shared.scriptId = "数据处理脚本";
  shared.managedCtx = script::ManagedContext::create(std::tmpfile());
  shared.deviceMgr = mgr;
  auto pool = std::make_unique<script::VmPool>(
      [shared, p = *program] { return script::ScriptVM::NewScriptVM(shared, p, ""); });
  ParsePipeline pipeline(mgr, std::move(pool), {});

  auto socket = UdpSocket::listen(0);
  auto sender = UdpAddress::resolve("127.0.0.1:9");  // discard port: replies vanish
  if (!socket || !sender) {
    state.SkipWithError("no loopback socket");
    return;
  }
  const uint8_t frame[16] = {0xAA, 0x55, 0x00, 0x01, 0x00, 0x00, 0x09, 0x92,
                             0x02, 0x58, 0x00, 0x01, 0x8A, 0x88, 0x00, 0x00};
  for (auto _ : state) {
    auto points = pipeline.parse(*socket, *sender, frame);
    if (!points) {
      state.SkipWithError(points.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(points);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseMeterFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
