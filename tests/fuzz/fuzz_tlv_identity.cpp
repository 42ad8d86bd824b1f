// Card files: the TLV reader and the record mapping must take any bytes.
#include <cstddef>
#include <cstdint>

#include "identity/identity.hpp"
#include "tlv/tlv.hpp"

using namespace velora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto recs = tlv::ParseSimplified({data, size});
  if (!recs) return 0;
  for (const auto& r : *recs) {
    // Every value must lie inside the input.
    if (r.Value.data() < data || r.Value.data() + r.Value.size() > data + size) __builtin_trap();
  }
  auto tags = identity::MapTags(*recs);
  auto id = identity::ParseIdentity(tags);
  auto addr = identity::ParseAddress(tags);
  (void)identity::normalizeBirthDate(id.BirthDate);
  (void)addr;
  return 0;
}
