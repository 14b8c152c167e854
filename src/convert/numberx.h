// Conversion of loosely typed values (what a driver reports, what a script
// returns) to a named field type. Text is parsed the way the platform's
// other services parse it, and their parser messages ("strconv.ParseFloat:
// parsing \"abc\": invalid syntax") appear inside ours unchanged, so logs
// read the same whichever service wrote them.
//
// All functions are pure and safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "model/records.h"

namespace udpdrv::numberx {

// A field type named by its text: "string", "boolean", "integer" or
// "float". Any other name (the empty one included) is kept as it is and
// selects the untyped conversion of `GetValueByType`.
class FieldType {
 public:
  static constexpr std::string_view String = "string";
  static constexpr std::string_view Boolean = "boolean";
  static constexpr std::string_view Integer = "integer";
  static constexpr std::string_view Float = "float";

  FieldType() = default;
  // Implicit: a field type is its name.
  FieldType(std::string_view name) : name_(name) {}    // NOLINT(google-explicit-constructor)
  FieldType(const std::string& name) : name_(name) {}  // NOLINT(google-explicit-constructor)
  FieldType(const char* name) : name_(name) {}         // NOLINT(google-explicit-constructor)

  const std::string& name() const { return name_; }
  // The name for the four known types, "UNKNOWN" for anything else.
  std::string_view text() const;

 private:
  std::string name_;
};

// By type: "string" GetString, "boolean" GetBool, "integer" GetInt, "float"
// GetFloat. Any other type: text unchanged, numbers and booleans as a
// 64-bit float, anything else an error. A JSON scalar stands for the value
// it holds.
Result<FieldValue> GetValueByType(const FieldType& type, const FieldValue& v);

// Text unchanged; integers in decimal; floats as the shortest plain decimal
// of their own width (no exponent); booleans "1"/"0".
Result<std::string> GetString(const FieldValue& v);
// Text parsed as a 64-bit float; numbers to the nearest 64-bit float;
// booleans 1/0.
Result<double> GetFloat(const FieldValue& v);
// Text parsed as a signed 64-bit decimal integer; floats truncated toward
// zero; booleans 1/0. Values outside the signed 64-bit range, and NaN,
// fail rather than wrap.
Result<int64_t> GetInt(const FieldValue& v);
// 1 or 0: "true"/"false" or any text that parses as a non-zero float,
// non-zero numbers (NaN included), booleans.
Result<int64_t> GetBool(const FieldValue& v);

}  // namespace udpdrv::numberx

template <>
struct fmt::formatter<udpdrv::numberx::FieldType> : fmt::formatter<std::string_view> {
  auto format(const udpdrv::numberx::FieldType& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.text(), ctx);
  }
};
