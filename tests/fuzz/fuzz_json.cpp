// Request bodies and payloads: the object reader must take any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/jsonread.hpp"

using namespace velora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string op, tbs, key, mech, digest, reqID;
  bool prehashed = false;
  std::int64_t iat = 0;
  const json::Field fields[] = {{"op", &op},         {"tbs_b64", &tbs},      {"key", &key},
                                {"mechanism", &mech}, {"digest_alg", &digest}, {"prehashed", &prehashed},
                                {"request_id", &reqID}, {"iat", &iat}};
  (void)json::readObject(text, fields, json::Trailing::Forbidden);
  (void)json::readObject(text, fields, json::Trailing::Ignored);
  // Whatever was read is valid UTF-8.
  if (json::toValidUTF8(op) != op) __builtin_trap();
  return 0;
}
