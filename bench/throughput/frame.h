// The bench's sensor frames and the way a sequence number rides through
// the programs under measurement inside them.
//
// Two frames, chosen with --script 2|16, each read by its own parse script:
//
//   sensor2, 16 bytes, parse_sensor.js     sensor16, 40 bytes, parse_sensor16.js
//   offset size field                      offset size field
//   0      2    device number (uint16)     0      2    device number (uint16)
//   2      4    temperature x 100 (int32)  2..39       16 values, see kSensor16Fields
//   6      2    humidity x 10 (uint16)                 (temperature and humidity as
//   8      8    padding                                 on the left, then 14 more)
//
// All numbers are big endian. The load generator puts the datagram's
// sequence number in the temperature and the step number in the humidity;
// the tags scale them by /100 and /10, and the subscriber scales the
// published values back. The other values of sensor16 are made from the
// sequence number so that they change from datagram to datagram.
//
// The same tables give the driver's tags (setup.cpp), the bare loop's
// decoding and the Node.js bridge's tag conversion, so that all three
// publish the same fields with the same values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace udpdrv::bench {

inline constexpr int kDevices = 100;

enum class FieldType { U8, I8, U16, I16, U32, I32, F32 };

// What a value carries: the sequence number, the step number, or a value
// made from the sequence number.
enum class FieldRole { Sequence, Step, Filler };

struct FieldSpec {
  const char* id;    // the tag id: the key in the published "fields"
  const char* name;  // the tag's display name
  FieldType type;
  unsigned offset;
  // The tag scales the raw value by 1/divisor (a tagValue of raw 0..100 *
  // divisor to 0..100) and rounds to `fixed` places; divisor 1 and fixed
  // -1: neither.
  int divisor;
  int fixed;
  FieldRole role;
};

struct FrameLayout {
  const char* name;    // "sensor2", "sensor16"
  const char* script;  // the parse script's file name in bench/throughput
  size_t size;         // bytes of a frame
  std::span<const FieldSpec> fields;
};

inline constexpr FieldSpec kSensor2Fields[] = {
    {"temperature", "温度", FieldType::I32, 2, 100, 2, FieldRole::Sequence},
    {"humidity", "湿度", FieldType::U16, 6, 10, 1, FieldRole::Step},
};

inline constexpr FieldSpec kSensor16Fields[] = {
    {"temperature", "温度", FieldType::I32, 2, 100, 2, FieldRole::Sequence},
    {"humidity", "湿度", FieldType::U16, 6, 10, 1, FieldRole::Step},
    {"pressure", "压力", FieldType::U16, 8, 100, 2, FieldRole::Filler},
    {"flow", "流量", FieldType::I32, 10, 10, 1, FieldRole::Filler},
    {"valve", "阀门", FieldType::U8, 14, 1, -1, FieldRole::Filler},
    {"state", "状态", FieldType::U8, 15, 1, -1, FieldRole::Filler},
    {"power", "功率", FieldType::F32, 16, 1, 2, FieldRole::Filler},
    {"energy", "电能", FieldType::U32, 20, 10, 1, FieldRole::Filler},
    {"voltage", "电压", FieldType::U16, 24, 10, 1, FieldRole::Filler},
    {"current", "电流", FieldType::I16, 26, 100, 2, FieldRole::Filler},
    {"frequency", "频率", FieldType::F32, 28, 1, 2, FieldRole::Filler},
    {"rpm", "转速", FieldType::U16, 32, 1, -1, FieldRole::Filler},
    {"alarm", "报警", FieldType::U8, 34, 1, -1, FieldRole::Filler},
    {"mode", "模式", FieldType::I8, 35, 1, -1, FieldRole::Filler},
    {"level", "液位", FieldType::U16, 36, 10, 1, FieldRole::Filler},
    {"battery", "电量", FieldType::U8, 38, 1, -1, FieldRole::Filler},
};

inline constexpr FrameLayout kSensor2{"sensor2", "parse_sensor.js", 16, kSensor2Fields};
inline constexpr FrameLayout kSensor16{"sensor16", "parse_sensor16.js", 40, kSensor16Fields};

inline constexpr size_t kMaxFrameSize = 40;

// The layout for --script 2|16; nothing for another value.
inline const FrameLayout* layoutFor(int fields) {
  if (fields == 2) return &kSensor2;
  if (fields == 16) return &kSensor16;
  return nullptr;
}

// The raw value of a filler: made from the sequence number, different for
// each field, within the field's type (floats in quarters: exact in float,
// double and any decimal form).
inline double fillerRaw(FieldType type, unsigned index, uint64_t seq) {
  const uint64_t x = seq * (2 * index + 1) + index * 97;
  switch (type) {
    case FieldType::U8:
      return static_cast<double>(x % 256);
    case FieldType::I8:
      return static_cast<double>(x % 256) - 128;
    case FieldType::U16:
      return static_cast<double>(x % 65536);
    case FieldType::I16:
      return static_cast<double>(x % 65536) - 32768;
    case FieldType::U32:
      return static_cast<double>(x % 4'000'000'000ULL);
    case FieldType::I32:
      return static_cast<double>(x % 2'000'000'000ULL) - 1e9;
    case FieldType::F32:
      return (static_cast<double>(x % 8000) - 4000) * 0.25;
  }
  return 0;
}

inline void putBig(uint8_t* out, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

inline uint64_t getBig(const uint8_t* in, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v = v << 8 | in[i];
  return v;
}

inline unsigned widthOf(FieldType t) {
  switch (t) {
    case FieldType::U8:
    case FieldType::I8:
      return 1;
    case FieldType::U16:
    case FieldType::I16:
      return 2;
    default:
      return 4;
  }
}

inline void encodeField(const FieldSpec& f, double raw, uint8_t* frame) {
  uint8_t* at = frame + f.offset;
  if (f.type == FieldType::F32) {
    const auto v = static_cast<float>(raw);
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putBig(at, bits, 4);
    return;
  }
  // Two's complement of negative values through the signed 64-bit form.
  putBig(at, static_cast<uint64_t>(static_cast<int64_t>(raw)), widthOf(f.type));
}

inline double decodeField(const FieldSpec& f, const uint8_t* frame) {
  const uint8_t* at = frame + f.offset;
  const uint64_t v = getBig(at, widthOf(f.type));
  switch (f.type) {
    case FieldType::U8:
    case FieldType::U16:
    case FieldType::U32:
      return static_cast<double>(v);
    case FieldType::I8:
      return static_cast<int8_t>(v);
    case FieldType::I16:
      return static_cast<int16_t>(v);
    case FieldType::I32:
      return static_cast<int32_t>(v);
    case FieldType::F32: {
      float x;
      const auto bits = static_cast<uint32_t>(v);
      std::memcpy(&x, &bits, sizeof x);
      return x;
    }
  }
  return 0;
}

// One frame of `layout` from `device`, carrying `seq` and `step`.
inline void encodeFrame(const FrameLayout& layout, uint16_t device, uint64_t seq, uint16_t step,
                        uint8_t* out) {
  std::memset(out, 0, layout.size);
  putBig(out, device, 2);
  for (unsigned i = 0; i < layout.fields.size(); ++i) {
    const FieldSpec& f = layout.fields[i];
    const double raw = f.role == FieldRole::Sequence ? static_cast<double>(seq)
                       : f.role == FieldRole::Step   ? static_cast<double>(step)
                                                     : fillerRaw(f.type, i, seq);
    encodeField(f, raw, out);
  }
}

inline uint16_t frameDevice(const uint8_t* in) { return static_cast<uint16_t>(getBig(in, 2)); }

// The published (engineering) value of a raw value, as the tag makes it.
inline double engineering(const FieldSpec& f, double raw) {
  double v = f.divisor != 1 ? raw / f.divisor : raw;
  if (f.fixed >= 0) {
    const double p = std::pow(10.0, f.fixed);
    const double r = std::round(v * p) / p;
    // Already at that many places (as every value the bench sends is):
    // keep the correctly rounded quotient rather than a product's error.
    if (std::fabs(r - v) > 1e-9 * std::max(1.0, std::fabs(v))) v = r;
  }
  return v;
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

// The sequence and step fields of a layout (the subscriber's keys).
inline const FieldSpec& roleField(const FrameLayout& layout, FieldRole role) {
  for (const FieldSpec& f : layout.fields) {
    if (f.role == role) return f;
  }
  std::abort();  // every layout has both
}

}  // namespace udpdrv::bench
