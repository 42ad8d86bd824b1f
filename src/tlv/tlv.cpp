/*
 * Walks one-byte tags, each followed by a length field and a value, and returns no entries at all
 * if one is malformed.
 */
#include "tlv/tlv.hpp"

#include <algorithm>

namespace velora::tlv {

Result<Length> readLength(std::span<const std::uint8_t> data) {
  if (data.empty()) return Error("missing length");
  Length out;
  // Each 0xFF adds 255 and continues; the first other byte ends the field, so FF 05 gives 260 and
  // 255 needs FF 00.
  for (std::uint8_t b : data) {
    out.fieldSize++;
    out.length += b;
    if (b != 0xFF) return out;
  }
  return Error("invalid length encoding");
}

Result<std::vector<TLV>> ParseSimplified(std::span<const std::uint8_t> data) {
  std::vector<TLV> out;
  std::size_t i = 0;
  while (i < data.size()) {
    std::uint8_t tag = data[i];
    if (tag == 0) {
      auto rest = data.subspan(i);
      // An all-zero tail ends parsing as padding; otherwise tag 0 is an ordinary entry.
      if (std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; })) break;
    }
    if (data.size() - i < 2) return Error("truncated TLV");
    auto len = readLength(data.subspan(i + 1));
    if (!len) return len.error();
    std::size_t start = i + 1 + len->fieldSize;
    // start <= size here; compare lengths rather than ends to avoid overflow.
    if (len->length > data.size() - start) return Error("length exceeds data");
    out.push_back(TLV{tag, data.subspan(start, len->length)});
    i = start + len->length;
  }
  return out;
}

}  // namespace velora::tlv
