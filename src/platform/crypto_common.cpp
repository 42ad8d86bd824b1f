#include <string>

#include "platform/crypto.hpp"

namespace velora::platform {

Result<void> checkAesKeySize(std::size_t keySize) {
  if (keySize == 16 || keySize == 24 || keySize == 32) return {};
  // Both backends report this one text, so callers see the same error on
  // every system.
  return Error("crypto/aes: invalid key size " + std::to_string(keySize));
}

}  // namespace velora::platform
