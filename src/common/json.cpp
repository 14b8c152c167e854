#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace udpdrv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and code
// points above U+10FFFF included). `cp` receives the code point.
size_t decodeRune(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t left = s.size() - i;
  // Tests the length before it reads, so a sequence cut off by the end of the text is invalid
  // rather than read past the end.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Starts at C2 because C0 and C1 could only begin overlong forms. The bytes C3 A9 give 3 << 6 |
  // 0x29, which is U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // E0 80 80 would give 0, an overlong form, and ED A0 80 gives U+D800, a surrogate; both have
    // well-formed continuation bytes and are caught only here.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // F4 90 80 80 passes the byte tests but gives 0x110000, one past the last code point.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Appends the quotes as well, so the result is a complete JSON string. The bytes 4D 61 become
// "TWE=", and an empty list becomes "".
void appendBase64(std::string& out, const std::vector<uint8_t>& bytes) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for lists shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(table[n >> 18 & 63]);
    out.push_back(table[n >> 12 & 63]);
    out.push_back(table[n >> 6 & 63]);
    out.push_back(table[n & 63]);
  }
  // One or two bytes remain: one gives two letters and "==", two give three letters and "=".
  if (i < bytes.size()) {
    uint32_t n = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
    out.push_back(table[n >> 18 & 63]);
    out.push_back(table[n >> 12 & 63]);
    out.push_back(i + 1 < bytes.size() ? table[n >> 6 & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

// Returns false and appends nothing for NaN and the infinities, which JSON cannot express; the
// caller decides what to put there.
template <class F>
bool appendFloating(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  F abs = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise take the exponent form. The
  // limits are cast to F so that a float is compared with the limit rounded to float.
  bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  char buf[64];
  if (!exponent && abs >= F(1)) {
    // Plain form of the shortest digits: to_chars in fixed form would print
    // every digit of a large integer-valued float (2^64 as
    // 18446744073709551616), the platform pads the shortest digits with
    // zeros (18446744073709552000).
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, end - buf);
    const size_t e = sci.find('e');
    int exp10 = 0;
    // from_chars does not accept a leading '+', so it is stepped over together with the 'e'.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    if (sci.front() == '-') out.push_back('-');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '-' && c != '.') digits.push_back(c);
    }
    const size_t intDigits = static_cast<size_t>(exp10) + 1;
    // exp10 + 1 digits belong before the point. 1500 arrives as 1.5e+03: digits "15" with
    // intDigits 4 are padded to 1500. 123.25 arrives as 1.2325e+02: "12325" with intDigits 3 is
    // split into 123 and .25.
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out.push_back('.');
      out.append(digits, intDigits);
    }
    return true;
  }
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = end - buf;
  // The shortest scientific form pads the exponent to two digits (1e-07);
  // the platform writes 1e-7 and leaves positive exponents as they are.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // In 1e-07 the 7 moves over the 0 and the length drops from 5 to 4. 1e-10 does not match, as
    // its exponent does not begin with 0.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

// NaN and the infinities as the platform's messages name them.
const char* nonFiniteText(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"; }

}  // namespace

// Bytes that need no change are copied in runs: `start` marks the first byte not yet written, and
// flush() writes up to the byte that needs an escape. The input may hold bytes that are not UTF-8;
// the output replaces them.
void appendString(std::string& out, std::string_view s, bool escapeHtml) {
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && escapeHtml)) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = decodeRune(s, i, cp);
    if (len == 0) {
      flush(i);
      // Only one byte is consumed, so decoding resumes at the next one; FF FE gives two
      // replacements.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // JSON allows these two separators in strings, but older JavaScript treats them as line ends,
    // so they are escaped.
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + len;
    }
    i += len;
  }
  // Writes the run after the last escape, or the whole text if nothing was escaped.
  flush(s.size());
  out.push_back('"');
}

bool appendDouble(std::string& out, double v) { return appendFloating(out, v); }
bool appendFloat(std::string& out, float v) { return appendFloating(out, v); }

// ---- Writer ----------------------------------------------------------------

void Writer::separate() {
  // The value right after a key takes no comma, because key() has already placed one for the pair.
  // Otherwise the flag of the innermost container tells whether this is its first entry. In
  // {"a":1,"b":2} the comma comes from key("b"), not from the integers.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
// Must pair with an open beginObject(): pop_back() on an empty stack is undefined. The enclosing
// container's flag was cleared at the begin, so its next entry gets a comma.
Writer& Writer::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
// Sets afterKey_, so exactly one value must follow before the next key.
Writer& Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::string(std::string_view v) {
  separate();
  appendString(out_, v);
  return *this;
}
Writer& Writer::integer(int64_t v) {
  separate();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  return *this;
}
Writer& Writer::unsignedInteger(uint64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  return *this;
}
// Cannot report failure to its caller, so it keeps the first error and lets the chain go on;
// result() then returns that error instead of the text.
Writer& Writer::number(double v) {
  separate();
  if (!appendDouble(out_, v) && error_.empty()) {
    error_ = fmt::format("json: unsupported value: {}", nonFiniteText(v));
    out_ += "null";
  }
  return *this;
}
Writer& Writer::number32(float v) {
  separate();
  if (!appendFloat(out_, v) && error_.empty()) {
    error_ = fmt::format("json: unsupported value: {}", nonFiniteText(v));
    out_ += "null";
  }
  return *this;
}
// The text goes in unescaped and unchecked, so it must already be one complete JSON value.
Writer& Writer::raw(std::string_view text) {
  separate();
  out_ += text;
  return *this;
}

// Callable only on an rvalue, because it moves the buffer out. Containers must be closed by then;
// only a number error is checked here.
Result<std::string> Writer::result() && {
  if (!error_.empty()) return fail(Error(error_));
  return std::move(out_);
}

// Clears the error too, so the writer can start another document after a failed one.
void Writer::reset() {
  out_.clear();
  first_.clear();
  afterKey_ = false;
  error_.clear();
}

// Recurses once per nesting level. It returns nothing: a NaN in the tree shows up later as an
// error from the writer's result().
void write(Writer& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      w.null();
      break;
    case Json::value_t::boolean:
      w.boolean(v.get<bool>());
      break;
    case Json::value_t::number_integer:
      w.integer(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      w.unsignedInteger(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      w.number(v.get<double>());
      break;
    case Json::value_t::string:
      w.string(v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary: {
      std::string b64;
      appendBase64(b64, v.get_binary());
      // raw() and not string(), since appendBase64() has already added the quotes.
      w.raw(b64);
      break;
    }
    case Json::value_t::array:
      w.beginArray();
      for (const auto& e : v) write(w, e);
      w.endArray();
      break;
    case Json::value_t::object:
      // nlohmann keeps object members in a std::map: bytewise key order.
      w.beginObject();
      for (const auto& [k, e] : v.items()) w.field(k, e);
      w.endObject();
      break;
  }
}

// ---- reading ---------------------------------------------------------------

namespace {

// A byte named as the platform's decoder names it: the character in single
// quotes, escaped as a Go string literal would escape the rune of that byte.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return R"('\'')";
    case '"':
      return R"('"')";
    case '\\':
      return R"('\\')";
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // A byte above 0x7F stands for the code point of the same number; the
  // controls, no-break space and soft hyphen among them are not printable.
  if (c < 0xA1 || c == 0xAD) return fmt::format("'\\u00{:02x}'", c);
  // Encodes the byte's code point as two UTF-8 bytes: 0xE9 is printed as C3 A9.
  return fmt::format("'{}{}'", static_cast<char>(0xC0 | c >> 6),
                     static_cast<char>(0x80 | (c & 0x3F)));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Walks a JSON text as the platform's decoder does and reports the first
// thing it refuses, in its words, with the offset of the byte at fault (the
// length of the text when the text ends too early). Also reports a number
// no float64 holds, which the decoder refuses only once the text is valid.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view s) : s_(s) {}

  // Returns nothing when the text is valid. The outer loop reads one value, the inner one handles
  // what follows it and closes containers. Open containers sit in a vector instead of on the call
  // stack, so deep nesting costs heap memory only. For [1,] the comma leads back to the outer
  // loop, which refuses the ']' at offset 3 as the beginning of a value.
  std::optional<std::string> run() {
    enum class In : uint8_t { Array, Object };
    std::vector<In> open;
    for (;;) {
      // A value is due at i_.
      if (!skipSpace()) return eof();
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        // Checked before i_ moves, so the message names the bracket that goes one level too deep.
        if (open.size() >= kMaxDepth) return invalid("exceeded max depth");
        ++i_;
        if (!skipSpace()) return eof();
        if (c == '[') {
          open.push_back(In::Array);
          // An empty array must be closed here, because a ']' where a value is due is refused
          // above the inner loop. Otherwise the first element is read without consuming this byte.
          if (s_[i_] != ']') continue;
          ++i_;
          open.pop_back();
        } else {
          open.push_back(In::Object);
          if (s_[i_] != '}') {
            if (auto e = key()) return e;
            continue;
          }
          ++i_;
          open.pop_back();
        }
      } else if (c == '"') {
        if (auto e = string()) return e;
      } else if (c == '-' || isDigit(c)) {
        if (auto e = number()) return e;
      } else if (c == 't') {
        if (auto e = literal("true")) return e;
      } else if (c == 'f') {
        if (auto e = literal("false")) return e;
      } else if (c == 'n') {
        if (auto e = literal("null")) return e;
      } else {
        return invalid("looking for beginning of value");
      }
      // A value ended: what may follow depends on what encloses it.
      for (;;) {
        if (open.empty()) {
          // True means that a non-space byte is left after the complete value.
          if (skipSpace()) return invalid("after top-level value");
          if (overflow_) return fmt::format("json: number {} overflows float64", *overflow_);
          return std::nullopt;
        }
        if (!skipSpace()) return eof();
        const char next = s_[i_];
        const bool array = open.back() == In::Array;
        if (next == ',') {
          ++i_;
          // A comma in an object must be followed by a key, so {"a":1,} is refused at the closing
          // brace.
          if (!array) {
            if (!skipSpace()) return eof();
            if (auto e = key()) return e;
          }
          break;
        }
        if (next == (array ? ']' : '}')) {
          ++i_;
          open.pop_back();
          continue;
        }
        return invalid(array ? "after array element" : "after object key:value pair");
      }
    }
  }

 private:
  // Reads s_[i_], so callers must have made sure that i_ is inside the text; at its end they use
  // eof().
  std::string invalid(std::string_view context) const {
    return fmt::format("invalid character {} {} at offset {}",
                       quoteChar(static_cast<unsigned char>(s_[i_])), context, i_);
  }
  std::string eof() const { return fmt::format("unexpected end of JSON input at offset {}", i_); }

  // False when the text ends.
  bool skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
    return i_ < s_.size();
  }

  // An object key and its colon, at a non-space byte.
  std::optional<std::string> key() {
    if (s_[i_] != '"') return invalid("looking for beginning of object key string");
    if (auto e = string()) return e;
    if (!skipSpace()) return eof();
    if (s_[i_] != ':') return invalid("after object key");
    ++i_;
    return std::nullopt;
  }

  std::optional<std::string> string() {
    // Enters on the opening quote and leaves i_ just past the closing one. Bytes from 0x80 up pass
    // unchecked, since bad UTF-8 is repaired later and is no syntax error.
    for (++i_; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (static_cast<unsigned char>(c) < 0x20) return invalid("in string literal");
      if (c != '\\') continue;
      if (++i_ == s_.size()) return eof();
      // Only the form of the escape is checked; unpaired surrogates pass and are replaced in
      // withReplacementCharacters().
      if (s_[i_] == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i_ == s_.size()) return eof();
          if (!isHex(s_[i_])) return invalid("in \\u hexadecimal character escape");
        }
      } else if (std::string_view(R"("\/bfnrt)").find(s_[i_]) == std::string_view::npos) {
        return invalid("in string escape code");
      }
    }
    return eof();
  }

  // Enters on a digit or '-' and stops at the first byte that cannot continue the number, which
  // run() then judges.
  std::optional<std::string> number() {
    const size_t start = i_;
    auto digits = [&] {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    };
    if (s_[i_] == '-') {
      if (++i_ == s_.size()) return eof();
      if (!isDigit(s_[i_])) return invalid("in numeric literal");
    }
    // A leading zero stands alone. For 01 the number ends after the 0, and the 1 is refused as a
    // character after the top-level value.
    if (s_[i_++] != '0') digits();
    if (i_ < s_.size() && s_[i_] == '.') {
      if (++i_ == s_.size()) return eof();
      if (!isDigit(s_[i_])) return invalid("after decimal point in numeric literal");
      digits();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      if (++i_ == s_.size()) return eof();
      if (s_[i_] == '+' || s_[i_] == '-') {
        if (++i_ == s_.size()) return eof();
      }
      if (!isDigit(s_[i_])) return invalid("in exponent of numeric literal");
      digits();
    }
    if (!overflow_) {
      const std::string text(s_.substr(start, i_ - start));
      // strtod needs a terminated string, hence the copy. It returns infinity for 1e400; a number
      // too small for a double is not infinite and is accepted.
      if (std::isinf(std::strtod(text.c_str(), nullptr))) overflow_ = text;
    }
    return std::nullopt;
  }

  std::optional<std::string> literal(std::string_view word) {
    // Starts at 1 because run() chose the word by its first letter. "nul" ends early at offset 3;
    // "trux" is refused at its 'x' with 'e' expected.
    for (size_t k = 1; k < word.size(); ++k) {
      if (++i_ == s_.size()) return eof();
      if (s_[i_] != word[k]) {
        return invalid(fmt::format("in literal {} (expecting {})", word,
                                   quoteChar(static_cast<unsigned char>(word[k]))));
      }
    }
    ++i_;
    return std::nullopt;
  }

  // A view, so the text must outlive the check.
  std::string_view s_;
  // Offset of the next unread byte; the error messages print it.
  size_t i_ = 0;
  std::optional<std::string> overflow_;  // the first number beyond float64
};

// nlohmann's tree, built from its parser's events (the parser itself keeps
// its nesting on the heap), except that an array or object deeper than
// kMaxDepth stops the parse: the tree never gets deeper than the code that
// copies and walks it may recurse.
class TreeBuilder {
 public:
  explicit TreeBuilder(Json& root) : root_(root) {}
  bool tooDeep() const { return tooDeep_; }

  // The parser's event interface.
  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Json(v)); }
  bool string(Json::string_t& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(Json::string_t& k) {
    // operator[] finds a key given twice: the last value wins.
    member_ = &(*open_.back())[k];
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  // Places `v` where the text has it: the root, the next element of the
  // innermost array, or the member whose key came last.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool add(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    if (open_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    // Only the innermost container grows, so the pointers to the outer
    // ones stay valid.
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;  // the arrays and objects not yet closed, outermost first
  Json* member_ = nullptr;   // where the value of the last key goes
  bool tooDeep_ = false;
};

enum class Built : uint8_t { Tree, Refused, TooDeep };

Built build(std::string_view text, Json& out) {
  TreeBuilder builder(out);
  if (Json::sax_parse(text.begin(), text.end(), &builder)) return Built::Tree;
  return builder.tooDeep() ? Built::TooDeep : Built::Refused;
}

// A valid text whose strings hold what the platform reads as U+FFFD, and
// nlohmann refuses: bytes that are not UTF-8, and \u escapes of unpaired
// surrogates. Each becomes U+FFFD, one per byte as the platform reads them.
std::string withReplacementCharacters(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto surrogateAt = [&](size_t i, char32_t lo, char32_t hi) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
    const auto v = std::strtoul(std::string(s.substr(i + 2, 4)).c_str(), nullptr, 16);
    return v >= lo && v <= hi;
  };
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const size_t len = decodeRune(s, i, cp);
      if (len == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(s, i, len);
        i += len;
      }
      continue;
    }
    // An escaped quote does not reach this line, because the branch below consumes it together
    // with its backslash.
    if (c == '"') inString = !inString;
    if (inString && c == '\\') {
      // A high half followed by a low half is copied as all 12 characters; taken singly, each half
      // would be replaced.
      if (surrogateAt(i, 0xD800, 0xDBFF) && surrogateAt(i + 6, 0xDC00, 0xDFFF)) {
        out.append(s, i, 12);
        i += 12;
      } else if (surrogateAt(i, 0xD800, 0xDFFF)) {
        out += R"(\ufffd)";
        i += 6;
      } else {
        out.append(s, i, 2);
        i += 2;
      }
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

}  // namespace

Result<Json> parse(std::string_view text) {
  Json tree;
  if (build(text, tree) == Built::Tree) return tree;
  // nlohmann's own messages name its internals; the error says what is
  // wrong and where, as the platform's decoder would. Its walk counts
  // nesting as the builder does, so a text too deep is named here too (or
  // a fault before the bracket too many, which is what stopped the build).
  if (auto refused = SyntaxCheck(text).run()) return fail(Error(std::move(*refused)));
  const std::string repaired = withReplacementCharacters(text);
  tree = Json();
  if (build(repaired, tree) == Built::Tree) return tree;
  return fail(Error("json: the text cannot be read"));
}

std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// An exact match wins. Otherwise the first key in bytewise order that matches without regard to
// ASCII case is taken: with "ID" and "Id" present, "id" finds "ID". The pointer leads into
// `object` and is valid only as long as that member is.
const Json* findKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [&](char a, char b) {
          return lower(a) == lower(b);
        })) {
      return &*it;
    }
  }
  return nullptr;
}

// Reduces a record to the fields named under the query's "project" key. {"id":7,"a":1,"b":2} with
// {"project":{"a":1}} gives {"a":1,"id":7}. Without a usable projection the record is returned
// whole, and fields it lacks are skipped, not added as null.
Json projectRecord(const Json& record, const Json& query) {
  const Json* projection = query.is_object() ? findKey(query, "project") : nullptr;
  if (projection == nullptr || !projection->is_object() || !record.is_object()) return record;
  bool any = false;
  Json out = Json::object();
  for (const auto& [field, keep] : projection->items()) {
    if (field.empty()) continue;
    any = true;
    if (record.contains(field)) out[field] = record[field];
  }
  // A projection that is empty, or names only the empty field, selects nothing and so means the
  // whole record.
  if (!any) return record;
  // The id is kept even when the projection does not name it.
  if (record.contains("id")) out["id"] = record["id"];
  return out;
}

namespace {

Error typeError(const Json& in, std::string_view type) {
  return errorf("json: cannot unmarshal {} into {}", kindName(in), type);
}

// Assigns only after the range check, so `out` keeps its value on error; null also leaves it alone
// and succeeds.
template <class I>
Result<void> decodeInteger(const Json& in, I& out, std::string_view type) {
  if (in.is_null()) return {};
  // Must come before the is_number_integer() test, which is true for unsigned numbers too: a value
  // above the int64 maximum would be read there as negative.
  if (in.is_number_unsigned()) {
    uint64_t v = in.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return fail(errorf("json: number {} overflows {}", v, type));
    }
    out = static_cast<I>(v);
    return {};
  }
  if (in.is_number_integer()) {
    int64_t v = in.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      // The sign is tested first because the cast would turn -1 into the largest uint64.
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<I>::max()) {
        return fail(errorf("json: number {} overflows {}", v, type));
      }
    } else {
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
        return fail(errorf("json: number {} overflows {}", v, type));
      }
    }
    out = static_cast<I>(v);
    return {};
  }
  if (in.is_number_float()) {
    // Any number held as a float is refused, even a whole one: nlohmann reads 1.0 and 1e3 as
    // floats.
    return fail(errorf("json: cannot unmarshal number {} into {}", in.get<double>(), type));
  }
  return fail(typeError(in, type));
}

}  // namespace

// Null counts as success and keeps the old text, so a default set beforehand survives.
Result<void> decode(const Json& in, std::string& out) {
  if (in.is_null()) return {};
  if (!in.is_string()) return fail(typeError(in, "string"));
  out = in.get<std::string>();
  return {};
}
Result<void> decode(const Json& in, bool& out) {
  if (in.is_null()) return {};
  if (!in.is_boolean()) return fail(typeError(in, "bool"));
  out = in.get<bool>();
  return {};
}
// Accepts integers as well; those beyond 2^53 may be rounded.
Result<void> decode(const Json& in, double& out) {
  if (in.is_null()) return {};
  if (!in.is_number()) return fail(typeError(in, "float64"));
  out = in.get<double>();
  return {};
}
Result<void> decode(const Json& in, float& out) {
  if (in.is_null()) return {};
  if (!in.is_number()) return fail(typeError(in, "float32"));
  double d = in.get<double>();
  // Checked before the cast, because converting a double outside the float range is undefined.
  if (std::fabs(d) > std::numeric_limits<float>::max()) {
    return fail(errorf("json: number {} overflows float32", d));
  }
  out = static_cast<float>(d);
  return {};
}
Result<void> decode(const Json& in, int64_t& out) { return decodeInteger(in, out, "int64"); }
Result<void> decode(const Json& in, uint64_t& out) { return decodeInteger(in, out, "uint64"); }
Result<void> decode(const Json& in, int32_t& out) { return decodeInteger(in, out, "int32"); }
Result<void> decode(const Json& in, uint32_t& out) { return decodeInteger(in, out, "uint32"); }
Result<void> decode(const Json& in, uint16_t& out) { return decodeInteger(in, out, "uint16"); }
// Unlike the typed overloads, this one copies null into the destination.
Result<void> decode(const Json& in, Json& out) {
  out = in;
  return {};
}

namespace {
// One pointer per thread, so a collector sees only what its own thread decodes.
thread_local UnknownKeys* tUnknownKeys = nullptr;
}  // namespace

UnknownKeys::UnknownKeys() { tUnknownKeys = this; }
UnknownKeys::~UnknownKeys() {
  // Clears the pointer only if it is still this collector's, so that a newer one on the thread
  // stays active.
  if (tUnknownKeys == this) tUnknownKeys = nullptr;
}
UnknownKeys* UnknownKeys::active() { return tUnknownKeys; }

// Keeps a pointer to `in`, which must therefore outlive the decoder. A wrong kind is only recorded
// here and reported by result(); null is no error.
ObjectDecoder::ObjectDecoder(const Json& in, std::string_view recordName)
    : recordName_(recordName), collecting_(tUnknownKeys != nullptr) {
  if (in.is_object()) {
    object_ = &in;
  } else if (!in.is_null()) {
    error_ = errorf("json: cannot unmarshal {} into {}", kindName(in), recordName);
  }
}

// Call it after the fields have been read, since each key of the object that is missing from
// asked_ is reported as unknown. Unknown keys do not make the result fail.
Result<void> ObjectDecoder::result() const {
  if (error_) return fail(*error_);
  // Needs a collector both when the decoder was built and now; one that started in between would
  // get keys from an object already partly read.
  if (UnknownKeys* sink = UnknownKeys::active(); collecting_ && sink != nullptr && object_) {
    auto lower = [](std::string_view k) {
      std::string out(k);
      for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      return out;
    };
    for (auto it = object_->begin(); it != object_->end(); ++it) {
      const std::string key = lower(it.key());
      // Both sides are lowered, so a key that differs from the asked one only in ASCII case is not
      // reported.
      const bool read = std::any_of(asked_.begin(), asked_.end(),
                                    [&](std::string_view a) { return lower(a) == key; });
      if (read) continue;
      std::vector<std::string> known(asked_.begin(), asked_.end());
      // The key goes out in its original spelling, with the names that would have been accepted.
      sink->add({recordName_, it.key(), std::move(known)});
    }
  }
  return {};
}

}  // namespace udpdrv::json
