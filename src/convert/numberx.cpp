/*
 * Converts a loosely typed value to text, a 64-bit float, a 64-bit integer or a 0/1 flag, and
 * reports failures with the platform parser's wording. GetValueByType unwraps a JSON scalar, then
 * picks one of the four Get functions by type name. Each of those visits the variant and chooses a
 * branch by the held type at compile time. Text goes through parseFloat or parseInt, which check
 * the syntax themselves before or while computing the value, because the C library accepts more
 * forms than the platform does. The helpers keep no changing state; the one static object is a
 * locale created on first use.
 */
#include "convert/numberx.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace udpdrv::numberx {

namespace {

constexpr std::string_view kUnsupported =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
    "float64, string, bool";

// ---- the platform's number parsers, messages included ----------------------

char lower(char c) { return static_cast<char>(c | 0x20); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds case without a table. Only the bytes A-F and a-f land in the range a-f,
// so the test is exact for every byte.
bool isHexLetter(char c) { return lower(c) >= 'a' && lower(c) <= 'f'; }

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  // Reads without a bounds check, so i must be inside s, and later bytes may be read only after
  // cont has confirmed that they exist.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
  // is an overlong form.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    r = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    // Example: E4 BD A0 gives 0x4000 | 0xF40 | 0x20 = 0x4F60.
    r = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0 and ED A0 80 to the
    // surrogate 0xD800. By now r has been written, so callers must look at the returned length
    // before using it.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
        (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Runes outside ASCII that the quoting escapes: controls, spaces other than
// the ASCII one, separators, invisible format characters and private use.
bool isPrintable(char32_t r) {
  // ASCII is settled here, which lets the range tests below deal with larger values only.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// The text in double quotes with Go-style escapes, as the parser messages
// show it.
std::string quote(std::string_view s) {
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    // A bad byte is escaped alone and decoding resumes at the next one, so the loop always
    // advances. The bytes ED A0 80 come out as \xed\xa0\x80.
    if (n == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      // The original bytes are copied rather than encoded again, so readable non-ASCII text
      // appears unchanged in the message.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Callers pass the complete input, sign and underscores included, because the message has to quote
// what was received and not the part being parsed.
Error syntaxError(std::string_view fn, std::string_view s) {
  return errorf("strconv.{}: parsing {}: invalid syntax", fn, quote(s));
}
Error rangeError(std::string_view fn, std::string_view s) {
  return errorf("strconv.{}: parsing {}: value out of range", fn, quote(s));
}

// Only s is folded to lower case, so prefix must already be lower case. The result is at most the
// length of the shorter argument.
size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    if (lower(s[i]) != prefix[i]) return i;
  }
  return n;
}

// "inf", "infinity" (signed) and "nan" in any letter case; the length
// taken, 0 when `s` does not start with one of them.
size_t special(std::string_view s, double& out) {
  if (s.empty()) return 0;
  size_t nsign = 0;
  double sign = 1;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    nsign = 1;
    s.remove_prefix(1);
  } else if (lower(s[0]) == 'n') {
    // Reached only without a sign. "+nan" goes on to the infinity test, matches nothing there and
    // is later refused as a syntax error.
    if (commonPrefixLenIgnoreCase(s, "nan") == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return 3;
    }
    return 0;
  }
  size_t n = commonPrefixLenIgnoreCase(s, "infinity");
  // Anything between "inf" and "infinity" takes only "inf".
  if (n > 3 && n < 8) n = 3;
  // The sign counts towards the length taken: "-inf" returns 4. For "infinit" the result is 3, so
  // parseFloat sees leftover text and fails.
  if (n == 3 || n == 8) {
    out = sign * std::numeric_limits<double>::infinity();
    return nsign + n;
  }
  return 0;
}

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOK(std::string_view s) {
  // Holds the class of the last character: '^' for the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && isHexLetter(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      // An underscore needs a digit or a base prefix directly before it, so "_1", "1__0" and
      // "1e_5" fail while "0x_1p0" passes.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // The character after an underscore must be a digit, which refuses "1_.5". The final return
    // does the same for a trailing underscore.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Whether all of `s` is a decimal or hexadecimal float literal: sign,
// digits with at most one point, an exponent ('p' required for hex).
bool wellFormed(std::string_view s) {
  size_t i = 0;
  size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  // At least one character must follow the prefix. A bare "0x" is read as the decimal digit 0,
  // stops at the x and fails the full-length test at the end.
  if (i + 2 < n && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < n; ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // Stopping leaves i short of n, so a second point as in "1.2.3" is refused by the last line.
      if (sawdot) break;
      sawdot = true;
    } else if (isDigit(c) || (hex && isHexLetter(c))) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return false;
  // In hexadecimal 'e' is a digit and was consumed above, so only 'p' can start the exponent.
  // "0x1p4" is accepted as 16, while "0x10" is refused for lack of an exponent.
  if (i < n && lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i >= n) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i >= n || !isDigit(s[i])) return false;
    for (; i < n && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  // Underscores were only noted while scanning; their positions are checked here, over the part
  // that was consumed.
  if (underscores && !underscoreOK(s.substr(0, i))) return false;
  return i == n;
}

// strtod in the "C" locale: the decimal point is '.' whatever the process
// locale says.
double strtodC(const char* s, char** end) {
  // Created once, on the first call, and kept for the life of the process. C++ makes this
  // initialization thread-safe, so concurrent first calls share one locale.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(s, end, c);
}

// A 64-bit float from text as the platform's float parser reads it:
// correctly rounded, underflow to zero silently, overflow an error.
Result<double> parseFloat(std::string_view s) {
  double special_ = 0;
  // The named values must be handled before wellFormed, which accepts only literals with digits.
  if (size_t n = special(s, special_); n != 0) {
    if (n == s.size()) return special_;
    return fail(syntaxError("ParseFloat", s));
  }
  // strtod also takes leading spaces and hexadecimal without an exponent, so the stricter check
  // has to come first.
  if (!wellFormed(s)) return fail(syntaxError("ParseFloat", s));
  // strtod does not know underscores and needs a terminating null, which a string_view does not
  // promise. "1_000" becomes "1000".
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean += c;
  }
  char* end = nullptr;
  double d = strtodC(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return fail(syntaxError("ParseFloat", s));
  // Infinity spelled out has already returned above, so an infinite result here can only mean
  // overflow, as with "1e400".
  if (std::isinf(d)) return fail(rangeError("ParseFloat", s));
  return d;
}

// A signed 64-bit decimal integer: optional sign, digits only.
Result<int64_t> parseInt(std::string_view s0) {
  constexpr std::string_view fn = "ParseInt";
  if (s0.empty()) return fail(syntaxError(fn, s0));
  // s loses its sign below, while s0 keeps the whole input for the messages.
  std::string_view s = s0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(syntaxError(fn, s0));
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * 10 no longer fits in 64 bits: 1844674407370955162 * 10 exceeds
  // the maximum 18446744073709551615.
  constexpr uint64_t kCutoff = kMax / 10 + 1;
  uint64_t n = 0;
  // Like the platform's parser, the first problem met from the left decides
  // between a syntax and a range error.
  for (char c : s) {
    // "12x" is a syntax error, but "99999999999999999999x" is a range error, because the twentieth
    // digit overflows before the x is reached.
    if (!isDigit(c)) return fail(syntaxError(fn, s0));
    if (n >= kCutoff) return fail(rangeError(fn, s0));
    n *= 10;
    uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    // The product fits but adding the digit may still wrap. From 18446744073709551610, adding 5
    // fits and adding 6 wraps to 0, which is less than n.
    if (n1 < n) return fail(rangeError(fn, s0));
    n = n1;
  }
  // The negative range reaches one further than the positive one: 9223372036854775808 is accepted
  // only with a minus sign.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (!negative && n >= kLimit) return fail(rangeError(fn, s0));
  if (negative && n > kLimit) return fail(rangeError(fn, s0));
  // Negating in unsigned arithmetic avoids signed overflow for -2^63, whose magnitude has no
  // positive int64_t.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// ---- formatting of floats --------------------------------------------------

// Shortest digits of the value's own width in plain notation; NaN and the
// infinities as "NaN", "+Inf", "-Inf".
template <class F>
std::string plain(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Large enough for any double in plain notation: the largest has 309 digits before the point and
  // the smallest needs a little over 320 places after it.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Shortest digits, with an exponent outside [1e-4, 1e6) ("1e+20").
template <class F>
std::string general(F v) {
  if (std::isnan(v) || std::isinf(v)) return plain(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  int exp = 0;
  size_t e = text.find('e');
  // from_chars accepts a minus sign but no plus sign, so '+' is skipped and '-' is kept: "1e+20"
  // gives 20 and "1e-05" gives -5.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(text);
  return plain(v);
}

Error outOfRange(const std::string& value) {
  return errorf("转换值 {} 到 {} 错误,value out of range", value, FieldType::Integer);
}

template <class T>
constexpr bool isNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

}  // namespace

std::string_view FieldType::text() const {
  // Returns the constant and not name_, so the view stays valid after this object is gone.
  for (std::string_view known : {String, Boolean, Integer, Float}) {
    if (name_ == known) return known;
  }
  return "UNKNOWN";
}

Result<std::string> GetString(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          // Must come before the integral branch, since bool is an integral type and fmt would
          // print it as "true" or "false".
          return std::string(x ? "1" : "0");
        } else if constexpr (std::is_integral_v<T>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_floating_point_v<T>) {
          return plain(x);
        } else {
          return fail(Error("不能转字符串,数据类型未知或错误"));
        }
      },
      v);
}

Result<double> GetFloat(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> Result<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          auto d = parseFloat(x);
          if (!d) {
            // The parser's own message goes into the last placeholder, after the value and the
            // target type.
            return fail(
                wrapf(d.error(), "转换值 {} 到 {} 错误,{}", x, FieldType::Float, d.error()));
          }
          return *d;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (isNumber<T>) {
          // Integer to float rounds to nearest; unsigned keeps its magnitude.
          return static_cast<double>(x);
        } else {
          return fail(Error("不能转浮点数,数据类型未知或错误"));
        }
      },
      v);
}

Result<int64_t> GetInt(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Text takes the strict integer path, so "1.5" and "1e3" fail here although the float
          // 1.5 converts to 1.
          auto n = parseInt(x);
          if (!n) {
            return fail(
                wrapf(n.error(), "转换值 {} 到 {} 错误,{}", x, FieldType::Integer, n.error()));
          }
          return *n;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
          // Both sides are widened to uint64_t so that the comparison is unsigned at every width;
          // a larger value would turn negative in the cast.
          if (static_cast<uint64_t>(x) > static_cast<uint64_t>(INT64_MAX)) {
            return fail(outOfRange(fmt::format("{}", x)));
          }
          return static_cast<int64_t>(x);
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<int64_t>(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          // Truncation fits exactly when -2^63 <= x < 2^63; NaN fails both.
          double d = x;
          // The upper bound is written as 2^63 because INT64_MAX itself rounds up to 2^63 as a
          // double. The message formats x rather than d, so a 32-bit float shows the shortest
          // digits of its own width.
          if (!(d >= -0x1p63 && d < 0x1p63)) return fail(outOfRange(general(x)));
          return static_cast<int64_t>(d);
        } else {
          return fail(Error("不能转整型,数据类型未知或错误"));
        }
      },
      v);
}

Result<int64_t> GetBool(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // These two words match in lower case only; "True" goes to the float parser and fails.
          // Text such as "0.0" gives 0 and "inf" gives 1.
          if (x == "true") return 1;
          if (x == "false") return 0;
          auto d = parseFloat(x);
          if (!d) {
            return fail(wrapf(d.error(), "转换值 {} 解析浮点到 {} 错误,{}", x, FieldType::Boolean,
                              d.error()));
          }
          return *d != 0 ? 1 : 0;  // NaN counts as true
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (isNumber<T>) {
          return x != 0 ? 1 : 0;
        } else {
          return fail(Error("不能转布尔类型,数据类型未知或错误"));
        }
      },
      v);
}

Result<FieldValue> GetValueByType(const FieldType& type, const FieldValue& in) {
  // A JSON scalar is a reference to the plain value it holds; null, lists
  // and maps stay unsupported.
  FieldValue held;
  // v points either at the caller's value or at held, so held has to live until the function
  // returns.
  const FieldValue* v = &in;
  if (const auto* j = std::get_if<json::Json>(&in)) {
    switch (j->type()) {
      case json::Json::value_t::boolean:
        held = j->get<bool>();
        break;
      case json::Json::value_t::number_integer:
        held = j->get<int64_t>();
        break;
      case json::Json::value_t::number_unsigned:
        // Kept unsigned so that a number above INT64_MAX reaches GetInt with its magnitude intact
        // and fails the range check there.
        held = j->get<uint64_t>();
        break;
      case json::Json::value_t::number_float:
        held = j->get<double>();
        break;
      case json::Json::value_t::string:
        held = j->get<std::string>();
        break;
      default:
        break;
    }
    // Index 0 is the state held starts in, so it means that no scalar was taken out. v then still
    // refers to the JSON value, which the Get functions reject.
    if (held.index() != 0) v = &held;
  }

  const std::string& name = type.name();
  // Turns the differently typed results into one Result<FieldValue>, passing an error on
  // unchanged. A boolean therefore comes back as the int64_t 1 or 0.
  auto lift = [](auto r) -> Result<FieldValue> {
    if (!r) return fail(std::move(r.error()));
    return FieldValue(std::move(*r));
  };
  // Names are compared exactly, letter case included, so "Integer" selects the untyped conversion
  // below.
  if (name == FieldType::String) return lift(GetString(*v));
  if (name == FieldType::Boolean) return lift(GetBool(*v));
  if (name == FieldType::Integer) return lift(GetInt(*v));
  if (name == FieldType::Float) return lift(GetFloat(*v));

  if (const auto* s = std::get_if<std::string>(v)) return FieldValue(*s);
  bool numeric = std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return std::is_arithmetic_v<T>;  // booleans included
      },
      *v);
  if (!numeric) return fail(Error(std::string(kUnsupported)));
  // Integers become doubles on this path, exact up to 2^53: 9007199254740993 gives
  // 9007199254740992. The type "integer" keeps every digit.
  return lift(GetFloat(*v));
}

}  // namespace udpdrv::numberx
