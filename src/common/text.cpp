/*
 * Trims white space by decoding UTF-8 from both ends, so a multi-byte space is removed whole or
 * not at all. The result is a view into the caller's text and lives no longer than that text.
 */
#include "common/text.h"

namespace udpdrv {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence that starts at s[i]; 0 when it is not valid.
size_t runeAt(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned char c = b(0);
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes C0 and C1 are left out, as they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Refuses overlong forms and surrogates: E0 80 80 would otherwise decode to 0.
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    size_t n = runeAt(s, begin, cp);
    if (n == 0 || !isSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Back up to the lead byte of the last sequence (at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp = 0;
    size_t n = runeAt(s.substr(0, end), start, cp);
    // The sequence must fill exactly the bytes backed over. U+3000 (E3 80 80) gives 3 of 3 and is
    // trimmed; "a" followed by a stray 80 gives 1 of 2 and stops.
    if (n != end - start || !isSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace udpdrv
