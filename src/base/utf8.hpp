// UTF-8 helpers for text from cards and requests, which need not be valid.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace velora::utf8 {

// The code point at s[i] and the length of its sequence; a byte that does
// not start a valid sequence (overlong, surrogate, truncated, out of range)
// decodes as U+FFFD of length 1.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i);

// Unicode white space: the ASCII spaces, U+0085, U+00A0 and the Zs category.
bool isSpace(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// `s` split at runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace velora::utf8
