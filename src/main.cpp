// udp-driver: the process entry.
#include "common/context.h"
#include "common/logger.h"

namespace {
constexpr const char* kVersion = UDP_DRIVER_VERSION;
}

int main() {
  using namespace udpdrv;
  auto log = logger::WithContext(Context().withModule("启动驱动"));
  log.Printf("版本: {}", kVersion);
  return 0;
}
