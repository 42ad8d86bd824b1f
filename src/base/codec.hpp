// Base64 (RFC 4648 standard alphabet) and hexadecimal.
//
//   std::string b = codec::base64Encode(bytes);            // padded
//   auto d = codec::base64Decode(text);                    // padding required
//   if (!d) d.error().message();   // "illegal base64 data at input byte 5"
//
// Decoding skips carriage returns and line feeds anywhere in the text; error
// offsets count from the start of the text, skipped bytes included.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velora::codec {

using Bytes = std::vector<std::uint8_t>;

std::string base64Encode(std::span<const std::uint8_t> data);

enum class Padding { Required, None };

// Padding::Required: '=' padding where the length needs it.
// Padding::None: no '=' at all (an '=' is an illegal character).
Result<Bytes> base64Decode(std::string_view text, Padding padding = Padding::Required);

// Lower-case, two digits per byte.
std::string hexEncode(std::span<const std::uint8_t> data);
Result<Bytes> hexDecode(std::string_view text);

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace velora::codec
