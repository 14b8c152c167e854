// Exact decimal numbers for value conversion: a GMP integer coefficient and
// a base-10 exponent (value = coefficient × 10^exponent).
//
// Floats enter as the shortest decimal that reads back as the same float of
// their own width, so a configured 0.1 is exactly 0.1 and the arithmetic on
// readings does not drift the way binary floating point does. Addition,
// subtraction, multiplication and comparison are exact; division is the only
// operation that rounds (to `kDivisionPlaces` places, half away from zero).
//
// A Decimal is a plain value: operations never modify their operands and any
// number of threads may use distinct or shared (const) decimals at once.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

#include "common/error.h"

namespace udpdrv {

class Decimal {
 public:
  // Places after the decimal point kept by `div`.
  static constexpr int32_t kDivisionPlaces = 16;

  Decimal() = default;  // zero
  Decimal(mpz_class coefficient, int64_t exponent)
      : coef_(std::move(coefficient)), exp_(sgn(coef_) == 0 ? 0 : exponent) {}

  static Decimal fromInt(int64_t v);
  static Decimal fromUint(uint64_t v);
  // The shortest decimal that converts back to `v`; none for NaN and
  // infinities, which have no decimal value.
  static std::optional<Decimal> fromDouble(double v);
  static std::optional<Decimal> fromFloat(float v);
  // Plain or exponent notation: [+-]digits[.digits][(e|E)[+-]digits], the
  // exponent within ±100000.
  static Result<Decimal> parse(std::string_view text);

  const mpz_class& coefficient() const { return coef_; }
  int64_t exponent() const { return exp_; }
  int sign() const { return sgn(coef_); }
  bool isZero() const { return sgn(coef_) == 0; }

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal operator-() const;

  // The quotient rounded to `kDivisionPlaces` places, half away from zero;
  // none when `divisor` is zero.
  std::optional<Decimal> div(const Decimal& divisor) const;
  // Rounded to `places` digits after the decimal point, half away from zero;
  // a negative count rounds to tens, hundreds and so on.
  Decimal round(int32_t places) const;

  // The nearest 64-bit float (ties to even); beyond the float range the
  // result is an infinity or zero of the same sign.
  double toDouble() const;
  // Plain notation without exponent and without trailing fractional zeros,
  // e.g. "-0.5", "130", "0.9999999999999999".
  std::string toString() const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return compare(a, b) <=> 0;
  }

 private:
  static int compare(const Decimal& a, const Decimal& b);

  mpz_class coef_;
  // Zero is kept with exponent 0 so that no operation has to scale by a
  // power of ten picked up from an earlier rounding.
  int64_t exp_ = 0;
};

}  // namespace udpdrv

template <>
struct fmt::formatter<udpdrv::Decimal> : fmt::formatter<std::string_view> {
  auto format(const udpdrv::Decimal& d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.toString(), ctx);
  }
};
