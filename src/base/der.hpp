// Just enough DER to walk the few structures read here (an ECDSA signature,
// a certificate's key), one element at a time:
//
//   std::span<const unsigned char> in = der;
//   auto seq = der::next(in);                    // in now holds what follows
//   if (!seq || seq->tag != der::kSequence) ...
//   auto inner = seq->content; auto first = der::next(inner);
#pragma once

#include <optional>
#include <span>

namespace velora::der {

inline constexpr unsigned char kInteger = 0x02;
inline constexpr unsigned char kObjectId = 0x06;
inline constexpr unsigned char kSequence = 0x30;

struct Element {
  unsigned char tag = 0;
  std::span<const unsigned char> content;
};

// The element at the front of `in` (one tag byte, a definite length of at
// most four length bytes); `in` then holds what follows it. Nothing for
// anything else, a length past the end included.
std::optional<Element> next(std::span<const unsigned char>& in);

}  // namespace velora::der
