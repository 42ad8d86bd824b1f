#include "cryptobox/cryptobox.hpp"

#include "platform/crypto.hpp"

namespace velora::cryptobox {

Result<Envelope> EncryptAAD(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> aad) {
  if (auto r = platform::checkAesKeySize(key.size()); !r) return r.error();
  // A nonce must never repeat under one key; 96 random bits make that safe
  // for far more messages than this key will ever seal.
  std::uint8_t nonce[platform::kGcmNonceSize];
  if (auto r = platform::randomBytes(nonce); !r) return r.error();
  auto sealed = platform::aesGcmSeal(key, nonce, plaintext, aad);
  if (!sealed) return sealed.error();
  return Envelope{codec::base64Encode(nonce), codec::base64Encode(*sealed)};
}

Result<Bytes> DecryptAAD(std::span<const std::uint8_t> key, const Envelope* env,
                         std::span<const std::uint8_t> aad) {
  if (env == nullptr) return Error("missing envelope");
  // Both fields are decoded before anything is judged, so an envelope with
  // two bad fields reports the nonce's decoding error.
  auto nonce = codec::base64Decode(env->NonceB64);
  if (!nonce) return nonce.error();
  auto sealed = codec::base64Decode(env->CiphertextB64);
  if (!sealed) return sealed.error();
  if (auto r = platform::checkAesKeySize(key.size()); !r) return r.error();
  if (nonce->size() != platform::kGcmNonceSize) return Error("invalid nonce size");
  return platform::aesGcmOpen(key, *nonce, *sealed, aad);
}

}  // namespace velora::cryptobox
