#include "convert/decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace udpdrv {

static_assert(sizeof(long) == 8 && sizeof(unsigned long) == 8,
              "GMP's si/ui functions must take 64-bit integers");

namespace {

// Scratch integers reused across calls so that comparing and dividing do
// not allocate on every reading; each thread has its own.
struct Scratch {
  mpz_class a, b, c;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// 10^n. Small powers come from a table built once; larger ones are computed
// into `out`.
const mpz_class& pow10(uint64_t n, mpz_class& out) {
  static const std::array<mpz_class, 40> table = [] {
    std::array<mpz_class, 40> t;
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  if (n < table.size()) return table[n];
  mpz_ui_pow_ui(out.get_mpz_t(), 10, n);
  return out;
}

// The decimal digits and exponent of a shortest round-trip text in
// scientific form ("d.ddde±xx"), which std::to_chars produces.
Decimal fromScientific(const char* first, const char* last) {
  uint64_t digits = 0;
  int ndigitsAfterPoint = 0;
  bool afterPoint = false;
  bool negative = false;
  const char* p = first;
  if (p != last && *p == '-') {
    negative = true;
    ++p;
  }
  for (; p != last && *p != 'e'; ++p) {
    if (*p == '.') {
      afterPoint = true;
      continue;
    }
    digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    if (afterPoint) ++ndigitsAfterPoint;
  }
  int exp = 0;
  if (p != last) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, last, exp);
  }
  mpz_class coef(static_cast<unsigned long>(digits));
  if (negative) mpz_neg(coef.get_mpz_t(), coef.get_mpz_t());
  return Decimal(std::move(coef), int64_t{exp} - ndigitsAfterPoint);
}

// Half away from zero: bumps the truncated quotient `q` away from zero when
// the remainder is at least half the divisor. `rem` is clobbered.
void roundQuotient(mpz_ptr q, mpz_ptr rem, mpz_srcptr divisor, int quotientSign) {
  mpz_mul_2exp(rem, rem, 1);
  if (mpz_cmpabs(rem, divisor) >= 0) {
    if (quotientSign >= 0) {
      mpz_add_ui(q, q, 1);
    } else {
      mpz_sub_ui(q, q, 1);
    }
  }
}

}  // namespace

Decimal Decimal::fromInt(int64_t v) { return Decimal(mpz_class(static_cast<long>(v)), 0); }

Decimal Decimal::fromUint(uint64_t v) {
  return Decimal(mpz_class(static_cast<unsigned long>(v)), 0);
}

std::optional<Decimal> Decimal::fromDouble(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  // Whole numbers (most configured bounds) need no digit generation.
  if (std::fabs(v) < 0x1p53 && v == std::trunc(v)) return fromInt(static_cast<int64_t>(v));
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return fromScientific(buf, r.ptr);
}

std::optional<Decimal> Decimal::fromFloat(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return fromScientific(buf, r.ptr);
}

// Far beyond any float; keeps a stray "1e999999999" from asking for a
// billion-digit coefficient later.
constexpr int32_t kMaxParsedExponent = 100000;

Result<Decimal> Decimal::parse(std::string_view text) {
  auto bad = [&] { return fail(errorf("decimal: cannot parse \"{}\"", text)); };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  int64_t fractional = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (point) ++fractional;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return bad();
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && text[i] == '+') ++i;
    int32_t e = 0;
    auto r = std::from_chars(text.data() + i, text.data() + text.size(), e);
    if (r.ec != std::errc() || e > kMaxParsedExponent || e < -kMaxParsedExponent) return bad();
    i = static_cast<size_t>(r.ptr - text.data());
    exp = e;
  }
  if (i != text.size()) return bad();
  mpz_class coef(digits, 10);
  if (negative) mpz_neg(coef.get_mpz_t(), coef.get_mpz_t());
  return Decimal(std::move(coef), exp - fractional);
}

int Decimal::compare(const Decimal& a, const Decimal& b) {
  int sa = a.sign(), sb = b.sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  if (a.exp_ == b.exp_) return mpz_cmp(a.coef_.get_mpz_t(), b.coef_.get_mpz_t());
  // Magnitudes far apart decide without scaling. sizeinbase may count one
  // digit too many, hence the margin of one.
  int64_t ua = static_cast<int64_t>(mpz_sizeinbase(a.coef_.get_mpz_t(), 10)) + a.exp_;
  int64_t ub = static_cast<int64_t>(mpz_sizeinbase(b.coef_.get_mpz_t(), 10)) + b.exp_;
  if (ua - 1 > ub) return sa;
  if (ub - 1 > ua) return -sa;
  Scratch& s = scratch();
  if (a.exp_ > b.exp_) {
    mpz_mul(s.a.get_mpz_t(), a.coef_.get_mpz_t(),
            pow10(static_cast<uint64_t>(a.exp_ - b.exp_), s.b).get_mpz_t());
    return mpz_cmp(s.a.get_mpz_t(), b.coef_.get_mpz_t());
  }
  mpz_mul(s.a.get_mpz_t(), b.coef_.get_mpz_t(),
          pow10(static_cast<uint64_t>(b.exp_ - a.exp_), s.b).get_mpz_t());
  return mpz_cmp(a.coef_.get_mpz_t(), s.a.get_mpz_t());
}

namespace {

// a + sign·b, exactly, aligned on the smaller exponent.
Decimal addSigned(const Decimal& a, const Decimal& b, bool subtract) {
  if (b.isZero()) return a;
  if (a.isZero()) return subtract ? -b : b;
  mpz_class r;
  auto op = subtract ? mpz_sub : mpz_add;
  int64_t ea = a.exponent(), eb = b.exponent();
  if (ea == eb) {
    op(r.get_mpz_t(), a.coefficient().get_mpz_t(), b.coefficient().get_mpz_t());
    return Decimal(std::move(r), ea);
  }
  Scratch& s = scratch();
  if (ea > eb) {
    mpz_mul(r.get_mpz_t(), a.coefficient().get_mpz_t(),
            pow10(static_cast<uint64_t>(ea - eb), s.b).get_mpz_t());
    op(r.get_mpz_t(), r.get_mpz_t(), b.coefficient().get_mpz_t());
    return Decimal(std::move(r), eb);
  }
  mpz_mul(r.get_mpz_t(), b.coefficient().get_mpz_t(),
          pow10(static_cast<uint64_t>(eb - ea), s.b).get_mpz_t());
  op(r.get_mpz_t(), a.coefficient().get_mpz_t(), r.get_mpz_t());
  return Decimal(std::move(r), ea);
}

}  // namespace

Decimal operator+(const Decimal& a, const Decimal& b) { return addSigned(a, b, false); }
Decimal operator-(const Decimal& a, const Decimal& b) { return addSigned(a, b, true); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  if (a.isZero() || b.isZero()) return Decimal();
  mpz_class r;
  mpz_mul(r.get_mpz_t(), a.coef_.get_mpz_t(), b.coef_.get_mpz_t());
  return Decimal(std::move(r), a.exp_ + b.exp_);
}

Decimal Decimal::operator-() const {
  mpz_class r;
  mpz_neg(r.get_mpz_t(), coef_.get_mpz_t());
  return Decimal(std::move(r), exp_);
}

std::optional<Decimal> Decimal::div(const Decimal& divisor) const {
  if (divisor.isZero()) return std::nullopt;
  if (isZero()) return Decimal();
  // coef·10^exp / (dcoef·10^dexp) · 10^places = coef·10^shift / dcoef
  int64_t shift = exp_ - divisor.exp_ + kDivisionPlaces;
  Scratch& s = scratch();
  mpz_class q;
  mpz_srcptr num;
  mpz_srcptr den;
  if (shift >= 0) {
    mpz_mul(s.a.get_mpz_t(), coef_.get_mpz_t(),
            pow10(static_cast<uint64_t>(shift), s.b).get_mpz_t());
    num = s.a.get_mpz_t();
    den = divisor.coef_.get_mpz_t();
  } else {
    mpz_mul(s.a.get_mpz_t(), divisor.coef_.get_mpz_t(),
            pow10(static_cast<uint64_t>(-shift), s.b).get_mpz_t());
    num = coef_.get_mpz_t();
    den = s.a.get_mpz_t();
  }
  mpz_tdiv_qr(q.get_mpz_t(), s.c.get_mpz_t(), num, den);
  roundQuotient(q.get_mpz_t(), s.c.get_mpz_t(), den, sign() * divisor.sign());
  return Decimal(std::move(q), -int64_t{kDivisionPlaces});
}

Decimal Decimal::round(int32_t places) const {
  // The result is a multiple of 10^unit.
  int64_t unit = -int64_t{places};
  if (isZero() || exp_ >= unit) return *this;
  uint64_t shift = static_cast<uint64_t>(unit - exp_);
  // |coef| < 10^digits ≤ 10^(shift-2): below a hundredth of the unit, so
  // zero without computing a power of ten as large as `places` asks for.
  if (shift > mpz_sizeinbase(coef_.get_mpz_t(), 10) + 1) return Decimal();
  Scratch& s = scratch();
  const mpz_class& den = pow10(shift, s.b);
  mpz_class q;
  mpz_tdiv_qr(q.get_mpz_t(), s.c.get_mpz_t(), coef_.get_mpz_t(), den.get_mpz_t());
  roundQuotient(q.get_mpz_t(), s.c.get_mpz_t(), den.get_mpz_t(), sign());
  return Decimal(std::move(q), unit);
}

double Decimal::toDouble() const {
  if (isZero()) return 0.0;
  // Exact coefficient and exact power of ten: one multiplication or
  // division rounds correctly, no text needed.
  static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (exp_ >= -22 && exp_ <= 22 && mpz_sizeinbase(coef_.get_mpz_t(), 2) <= 53) {
    double c = static_cast<double>(mpz_get_si(coef_.get_mpz_t()));
    return exp_ >= 0 ? c * kExact[exp_] : c / kExact[-exp_];
  }
  // "<coefficient>e<exponent>" read by from_chars, which rounds correctly.
  size_t size = mpz_sizeinbase(coef_.get_mpz_t(), 10) + 2 + 24;
  char small[96];
  std::string large;
  char* buf = small;
  if (size > sizeof small) {
    large.resize(size);
    buf = large.data();
  }
  mpz_get_str(buf, 10, coef_.get_mpz_t());
  char* end = buf + std::char_traits<char>::length(buf);
  *end++ = 'e';
  end = std::to_chars(end, buf + size, exp_).ptr;
  double d = 0;
  auto r = std::from_chars(buf, end, d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves `d` alone on overflow and on underflow to zero.
    int64_t magnitude = static_cast<int64_t>(mpz_sizeinbase(coef_.get_mpz_t(), 10)) + exp_;
    d = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (sign() < 0) d = -d;
  }
  return d;
}

std::string Decimal::toString() const {
  if (isZero()) return "0";
  std::string digits = coef_.get_str(10);
  bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  std::string out = negative ? "-" : "";
  if (exp_ >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exp_), '0');
    return out;
  }
  size_t fractional = static_cast<size_t>(-exp_);
  if (digits.size() <= fractional) {
    out += "0.";
    out.append(fractional - digits.size(), '0');
    out += digits;
  } else {
    out += digits.substr(0, digits.size() - fractional);
    out += '.';
    out += digits.substr(digits.size() - fractional);
  }
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace udpdrv
