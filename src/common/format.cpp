#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace udpdrv {
namespace {

// The shortest digits decide the form: exponent notation when the decimal
// exponent is below -4 or at least 6, as the %v verb prints floats.
template <class F>
std::string formatShortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  size_t e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);  // already d.ddde±XX
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

}  // namespace

std::string formatFloat(double v) { return formatShortest(v); }
std::string formatFloat(float v) { return formatShortest(v); }

std::string formatBytes(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += fmt::format_int(bytes[i]).c_str();
  }
  out.push_back(']');
  return out;
}

}  // namespace udpdrv
