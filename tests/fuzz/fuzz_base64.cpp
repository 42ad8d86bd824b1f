// Base64 decoding: no crash, and what decodes re-encodes to a text that
// decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/codec.hpp"

using namespace velora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto padding : {codec::Padding::Required, codec::Padding::None}) {
    auto d = codec::base64Decode(text, padding);
    if (!d) continue;
    auto again = codec::base64Decode(codec::base64Encode(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  return 0;
}
