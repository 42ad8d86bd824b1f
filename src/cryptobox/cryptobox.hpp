// Sealed envelopes: AES-GCM under a caller's key with additional
// authenticated data, a fresh random 12-byte nonce for every sealing, and both
// nonce and sealed bytes carried as padded standard base64 so that an envelope
// travels as a small JSON object ({"nonce_b64": ..., "ciphertext_b64": ...}).
// The AAD is not carried: both sides must know it. No state is kept; every
// call sets up its own cipher, so any number of threads may call at once.
//
//   auto env = cryptobox::EncryptAAD(key, codec::asBytes(json), codec::asBytes(aad));
//   if (!env) return env.error();
//   auto plain = cryptobox::DecryptAAD(key, &*env, codec::asBytes(aad));
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/codec.hpp"
#include "base/result.hpp"

namespace velora::cryptobox {

using codec::Bytes;

struct Envelope {
  std::string NonceB64;       // "nonce_b64": 12 bytes, 16 characters when written here
  std::string CiphertextB64;  // "ciphertext_b64": ciphertext with the 16-byte tag appended
};

// Seals `plaintext`. Fails only on a key length AES does not take or a failing
// random source.
Result<Envelope> EncryptAAD(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> aad);

// Opens `env` (nullptr when the caller has none). The checks run in a fixed
// order, so that the error tells what was wrong first:
//   "missing envelope"; the base64 error of the nonce, then of the ciphertext;
//   the key's error; "invalid nonce size"; "cipher: message authentication failed".
// Never returns part of a plaintext with an error.
Result<Bytes> DecryptAAD(std::span<const std::uint8_t> key, const Envelope* env,
                         std::span<const std::uint8_t> aad);

}  // namespace velora::cryptobox
