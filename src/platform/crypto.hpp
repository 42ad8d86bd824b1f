// Cryptographic primitives from the operating system's library: OpenSSL 3 on
// POSIX (crypto_posix.cpp), CNG on Windows (crypto_windows.cpp). Each call
// sets up its own cipher or hash, so every function may run on any number of
// threads at once.
//
//   auto sealed = platform::aesGcmSeal(key, nonce, plaintext, aad);  // ciphertext || tag
//   auto plain = platform::aesGcmOpen(key, nonce, *sealed, aad);
//   if (!plain) plain.error().message();   // "cipher: message authentication failed"
//
//   platform::SecretBytes k(32);            // wiped when it goes out of scope
//   if (auto r = platform::randomBytes(k.span()); !r) return r.error();
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/codec.hpp"
#include "base/result.hpp"
#include "base/wipe.hpp"

namespace velora::platform {

using Bytes = codec::Bytes;

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kSha384Size = 48;

Result<Bytes> sha256(std::span<const std::uint8_t> data);
Result<Bytes> sha384(std::span<const std::uint8_t> data);

// Fills every byte from the system's secure random source, or fails; a partly
// filled buffer is never reported as success.
Result<void> randomBytes(std::span<std::uint8_t> out);

// AES accepts 16-, 24- and 32-byte keys (the variant follows the length);
// anything else is "crypto/aes: invalid key size N".
Result<void> checkAesKeySize(std::size_t keySize);

// AES-GCM with a 12-byte nonce; returns the ciphertext (as long as the
// plaintext) with the 16-byte tag appended. A nonce of another size is
// "invalid nonce size".
Result<Bytes> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);

// The inverse of aesGcmSeal. Every authentication failure, input shorter than
// the tag included, is the one kAuthFailedMessage, so callers cannot tell a
// wrong key from altered data; no part of the plaintext is returned then.
Result<Bytes> aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad);

inline constexpr const char* kAuthFailedMessage = "cipher: message authentication failed";

// Overwrites memory in a way the compiler may not drop as a dead store.
using wipe::secureZero;

// Key material that is wiped when it is destroyed or replaced. Move-only, so
// that no copy outlives the owner unnoticed. The buffer is allocated once and
// never grows, so no reallocation leaves an unwiped copy behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  // Takes over the buffer itself, without copying it.
  explicit SecretBytes(Bytes&& bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes() { wipe(); }

  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }

 private:
  void wipe() {
    secureZero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  Bytes bytes_;
};

}  // namespace velora::platform
