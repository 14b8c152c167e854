// udp-driver: the process entry. Start-up reads as its phases: the
// framework's application object, the listening port, the etcd and platform
// API clients, the shared script contexts, the driver object; then the
// framework runs the process until it is told to terminate.
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/logger.h"
#include "common/text.h"
#include "driver/parse_pipeline.h"
#include "driver/script_settings.h"
#include "driver/udp_driver.h"
#include "framework/app.h"
#include "framework/config.h"
#include "framework/settings.h"
#include "link/link_client.h"
#include "platform/client.h"
#include "platform/etcd_client.h"
#include "script/library.h"
#include "script/managed_context.h"
#include "workbench/workbench.h"

namespace {

using namespace udpdrv;

constexpr const char* kVersion = UDP_DRIVER_VERSION;

[[noreturn]] void failStartup() { std::exit(1); }

// A decimal integer, sign allowed, nothing else around it.
Result<int64_t> parseDecimal(const std::string& text) {
  int64_t v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec == std::errc::result_out_of_range) {
    return fail(errorf("parsing \"{}\": value out of range", text));
  }
  if (text.empty() || ec != std::errc() || ptr != end || begin == end) {
    return fail(errorf("parsing \"{}\": invalid syntax", text));
  }
  return v;
}

json::Json section(std::string_view key) {
  return GlobalSettings().get(key).value_or(json::Json::object());
}

// CONFIG_PORT when it holds a port of 1 or more, else `server.port`.
int listeningPort(const logger::Logger& log) {
  int64_t port = 0;
  if (const char* raw = std::getenv("CONFIG_PORT"); raw != nullptr) {
    log.Infof("从环境变量读取到监听端口: {}", raw);
    auto parsed = parseDecimal(std::string(trimSpace(raw)));
    if (!parsed) {
      log.Errorf("解析环境变量监听端口 [CONFIG_PORT={}] 失败, {}", raw, parsed.error());
      failStartup();
    }
    port = *parsed;
  }
  if (port < 1) {
    uint16_t configured = 0;
    if (auto r = GlobalSettings().decodeKey("server.port", configured); !r) {
      log.Errorf("未找到驱动监听端口配置");
      failStartup();
    }
    port = configured;
  }
  if (port < 1) {
    log.Errorf("未找到驱动监听端口配置");
    failStartup();
  }
  // No upper bound here: a port above 65535 fails when the server binds.
  return static_cast<int>(std::min<int64_t>(port, INT32_MAX));
}

std::shared_ptr<etcd::Client> etcdClient(const logger::Logger& log) {
  etcd::Config cfg;
  if (auto r = etcd::decodeConfig(section("etcd"), cfg); !r) {
    log.Errorf("读取 etcd 配置失败, {}", r.error());
    failStartup();
  }
  auto client = etcd::Client::New(cfg);
  if (!client) {
    log.Errorf("创建 etcd 客户端失败, config = {}, {}", etcd::describeConfig(cfg), client.error());
    failStartup();
  }
  return *client;
}

std::shared_ptr<platform::Client> apiClient(const logger::Logger& log,
                                            std::shared_ptr<etcd::Client> etcd) {
  platform::Config cfg;
  if (auto r = platform::decodeConfig(section("grpcClient"), cfg); !r) {
    log.Errorf("读取 grpc 客户端配置失败, {}", r.error());
    failStartup();
  }
  auto built = platform::NewClient(std::move(etcd), cfg);
  if (!built) {
    log.Errorf("创建 grpc 客户端失败, config = {}, {}", platform::describeConfig(cfg),
               built.error());
    failStartup();
  }
  // Never released: the process ends inside Start.
  return built->client;
}

}  // namespace

int main(int argc, char** argv) {
  // Offline script tools need none of the platform.
  if (argc > 1 && std::string_view(argv[1]) == "script") {
    return runScriptCommand(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
  }
  std::unique_ptr<App> app = NewApp(argc, argv, &GrpcManagerLink::Start, scriptCommandsUsage());
  const auto log = logger::WithContext(withGroup(Context().withModule("启动驱动"), GlobalConfig()));
  log.Printf("版本: {}", kVersion);

  const int port = listeningPort(log);
  auto api = apiClient(log, etcdClient(log));

  auto handlerTimeout = handlerTimeoutSetting(GlobalSettings());
  if (!handlerTimeout) {
    log.Errorf("读取脚本配置失败, {}", handlerTimeout.error());
    failStartup();
  }
  auto scriptLimits = scriptLimitsSetting(GlobalSettings());
  if (!scriptLimits) {
    log.Errorf("读取脚本配置失败, {}", scriptLimits.error());
    failStartup();
  }

  auto readBuffer = readBufferSetting(GlobalSettings());
  if (!readBuffer) {
    log.Errorf("读取服务配置失败, {}", readBuffer.error());
    failStartup();
  }

  // The script libraries are embedded at build time: a broken build shows
  // here, once, with its reason, rather than at the first datagram.
  script::initPackages();
  if (auto vm = script::GetVmCallback(nullptr); !vm) {
    log.Errorf("加载脚本库失败, {}", vm.error());
    failStartup();
  }
  // That runtime is gone; the few megabytes it used sit free in the heap,
  // and a driver that idles for days should not carry them.
  malloc_trim(0);

  // NewApp has refused a bad value already.
  const auto drainTimeout = drainTimeoutSetting(GlobalSettings()).value_or(kDefaultDrainTimeout);

  UdpDriver driver({.port = port,
                    .client = platform::NewTableDataSource(std::move(api)),
                    .managedCtx = script::ManagedContext::create(),
                    .handlerTimeout = *handlerTimeout,
                    .scriptLimits = *scriptLimits,
                    .readBuffer = *readBuffer,
                    .drainTimeout = drainTimeout});
  app->Start(driver);  // does not return
}
