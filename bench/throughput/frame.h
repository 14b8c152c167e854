// The bench's sensor frame and the way a sequence number rides through the
// driver inside it.
//
//   offset  size  field
//   0       2     device number 0..99 (uint16, big endian)
//   2       4     temperature x 100 (int32, big endian)
//   6       2     humidity x 10 (uint16, big endian)
//   8       8     padding
//
// The load generator puts the datagram's sequence number in the
// temperature and the step number in the humidity; the tags scale them by
// /100 and /10, and the subscriber scales the published values back.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace udpdrv::bench {

inline constexpr size_t kFrameSize = 16;
inline constexpr int kDevices = 100;

struct Frame {
  uint16_t device = 0;
  int32_t temperature = 0;  // x 100
  uint16_t humidity = 0;    // x 10
};

inline void encodeFrame(const Frame& f, uint8_t* out) {
  std::memset(out, 0, kFrameSize);
  out[0] = static_cast<uint8_t>(f.device >> 8);
  out[1] = static_cast<uint8_t>(f.device);
  const auto t = static_cast<uint32_t>(f.temperature);
  out[2] = static_cast<uint8_t>(t >> 24);
  out[3] = static_cast<uint8_t>(t >> 16);
  out[4] = static_cast<uint8_t>(t >> 8);
  out[5] = static_cast<uint8_t>(t);
  out[6] = static_cast<uint8_t>(f.humidity >> 8);
  out[7] = static_cast<uint8_t>(f.humidity);
}

inline Frame decodeFrame(const uint8_t* in) {
  Frame f;
  f.device = static_cast<uint16_t>(in[0] << 8 | in[1]);
  f.temperature =
      static_cast<int32_t>(static_cast<uint32_t>(in[2]) << 24 | static_cast<uint32_t>(in[3]) << 16 |
                           static_cast<uint32_t>(in[4]) << 8 | in[5]);
  f.humidity = static_cast<uint16_t>(in[6] << 8 | in[7]);
  return f;
}

// The number after `"<key>":` in a published JSON text, multiplied by
// `scale` and rounded; nothing when the key is missing. Published texts are
// small and flat enough for a search; a full JSON parse would cost the
// subscriber more than the driver spends on the message.
inline std::optional<int64_t> scaledField(std::string_view json, std::string_view key,
                                          double scale) {
  char pattern[32];
  if (key.size() + 3 >= sizeof pattern) return std::nullopt;
  pattern[0] = '"';
  std::memcpy(pattern + 1, key.data(), key.size());
  pattern[key.size() + 1] = '"';
  pattern[key.size() + 2] = ':';
  const std::string_view p(pattern, key.size() + 3);
  const size_t at = json.find(p);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + p.size();
  char number[40];
  size_t n = 0;
  while (from + n < json.size() && n + 1 < sizeof number) {
    const char c = json[from + n];
    if (c == ',' || c == '}' || c == ' ') break;
    number[n++] = c;
  }
  number[n] = '\0';
  char* end = nullptr;
  const double v = std::strtod(number, &end);
  if (end == number) return std::nullopt;
  return static_cast<int64_t>(std::llround(v * scale));
}

}  // namespace udpdrv::bench
