// The card's simplified TLV form: one tag byte, a length (0xFF bytes each
// adding 255, closed by one byte that is not 0xFF), then the value.
//
//   auto recs = tlv::ParseSimplified(fileBytes);
//   if (!recs) return recs.error();      // "truncated TLV", ...
//   for (const tlv::TLV& r : *recs) use(r.Tag, r.Value);
//
// Values are views into the input: copy what must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace velora::tlv {

struct TLV {
  std::uint8_t Tag = 0;
  std::span<const std::uint8_t> Value;
};

// Records in input order. A run of zero bytes reaching the end is padding.
// On error no partial list is returned.
Result<std::vector<TLV>> ParseSimplified(std::span<const std::uint8_t> data);

struct Length {
  std::size_t length = 0;
  std::size_t fieldSize = 0;
};

// Reads a length field starting at its first byte.
Result<Length> readLength(std::span<const std::uint8_t> data);

}  // namespace velora::tlv
