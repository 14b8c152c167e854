#include <fmt/format.h>

int main() {
  fmt::print("版本: {}\n", UDP_DRIVER_VERSION);
  return 0;
}
