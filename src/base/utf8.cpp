/*
 * Decodes UTF-8 one rune at a time and, on top of that, trims and splits text at white space. Both
 * walks advance by the length decodeRune reports, which is at least 1, so they also end on
 * malformed input. The results are views into the caller's text, which must outlive them.
 */
#include "base/utf8.hpp"

namespace velora::utf8 {

// `i` must be below s.size(): the first byte is read without a check.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + n > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest value for each length catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, n] = decodeRune(s, begin);
    if (!isSpace(c)) break;
    begin += n;
  }
  std::size_t end = begin;  // end of the last rune that is not a space
  // Scans forward, since a step backwards could land inside a sequence. Inner spaces survive
  // because a later rune moves `end` past them.
  for (std::size_t i = begin; i < s.size();) {
    auto [c, n] = decodeRune(s, i);
    i += n;
    if (!isSpace(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = decodeRune(s, i);
    if (isSpace(c)) {
      if (in) out.push_back(s.substr(start, i - start));
      in = false;
    } else if (!in) {
      in = true;
      start = i;
    }
    i += n;
  }
  if (in) out.push_back(s.substr(start));
  return out;
}

}  // namespace velora::utf8
