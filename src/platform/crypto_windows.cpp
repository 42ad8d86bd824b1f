#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/crypto.hpp"

// Not in the mingw-w64 headers: the status BCryptDecrypt returns when the
// GCM tag does not match.
#ifndef STATUS_AUTH_TAG_MISMATCH
#define STATUS_AUTH_TAG_MISMATCH static_cast<NTSTATUS>(0xC000A002L)
#endif

namespace velora::platform {
namespace {

// Every failing CNG call becomes an error here, with its NTSTATUS as the code.
Error cngError(const char* call, NTSTATUS status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
  return Error::withCode(std::string("bcrypt: ") + call + ": " + hex, static_cast<std::uint32_t>(status));
}

struct AlgClose {
  void operator()(BCRYPT_ALG_HANDLE h) const { ::BCryptCloseAlgorithmProvider(h, 0); }
};
struct KeyDestroy {
  // CNG allocated the key object itself, and wipes it on destruction.
  void operator()(BCRYPT_KEY_HANDLE h) const { ::BCryptDestroyKey(h); }
};
struct HashDestroy {
  void operator()(BCRYPT_HASH_HANDLE h) const { ::BCryptDestroyHash(h); }
};
using AlgHandle = std::unique_ptr<void, AlgClose>;
using KeyHandle = std::unique_ptr<void, KeyDestroy>;
using HashHandle = std::unique_ptr<void, HashDestroy>;

// CNG's inputs are non-const; it only reads them.
PUCHAR in(const std::uint8_t* p) { return const_cast<PUCHAR>(p); }

bool fitsUlong(std::size_t n) { return n <= ULONG_MAX; }

// The mingw-w64 headers lack the pseudo-handles (BCRYPT_SHA256_ALG_HANDLE and
// the like), and Windows 7 has none, so providers are opened by name.
Result<AlgHandle> openProvider(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE h = nullptr;
  NTSTATUS st = ::BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) return cngError("BCryptOpenAlgorithmProvider", st);
  return AlgHandle(h);
}

Result<Bytes> digest(LPCWSTR algorithm, std::size_t size, std::span<const std::uint8_t> data) {
  auto alg = openProvider(algorithm);
  if (!alg) return alg.error();
  BCRYPT_HASH_HANDLE raw = nullptr;
  NTSTATUS st = ::BCryptCreateHash(alg->get(), &raw, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) return cngError("BCryptCreateHash", st);
  HashHandle hash(raw);
  for (std::size_t done = 0; done < data.size();) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, ULONG_MAX));
    st = ::BCryptHashData(hash.get(), in(data.data() + done), n, 0);
    if (!BCRYPT_SUCCESS(st)) return cngError("BCryptHashData", st);
    done += n;
  }
  Bytes out(size);
  st = ::BCryptFinishHash(hash.get(), out.data(), static_cast<ULONG>(out.size()), 0);
  if (!BCRYPT_SUCCESS(st)) return cngError("BCryptFinishHash", st);
  return out;
}

// One AES-GCM key. The provider must outlive the key made from it, so it is
// declared first and destroyed last.
struct GcmKey {
  AlgHandle alg;
  KeyHandle key;
};

Result<GcmKey> gcmKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  if (auto r = checkAesKeySize(key.size()); !r) return r.error();
  if (nonce.size() != kGcmNonceSize) return Error("invalid nonce size");
  auto alg = openProvider(BCRYPT_AES_ALGORITHM);
  if (!alg) return alg.error();
  NTSTATUS st = ::BCryptSetProperty(alg->get(), BCRYPT_CHAINING_MODE,
                                    reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                    sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
  if (!BCRYPT_SUCCESS(st)) return cngError("BCryptSetProperty", st);
  BCRYPT_KEY_HANDLE raw = nullptr;
  st = ::BCryptGenerateSymmetricKey(alg->get(), &raw, nullptr, 0, in(key.data()), static_cast<ULONG>(key.size()), 0);
  if (!BCRYPT_SUCCESS(st)) return cngError("BCryptGenerateSymmetricKey", st);
  return GcmKey{std::move(*alg), KeyHandle(raw)};
}

// GCM parameters for one call. An empty input is still passed as a valid
// pointer with a zero length: CNG reads a null output as a size query.
struct GcmCall {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  std::uint8_t empty = 0;

  GcmCall(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad, std::uint8_t* tag) {
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = in(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = aad.empty() ? nullptr : in(aad.data());
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = tag;
    info.cbTag = static_cast<ULONG>(kGcmTagSize);
  }
  PUCHAR buffer(std::uint8_t* p, std::size_t n) { return n == 0 ? &empty : p; }
  PUCHAR buffer(const std::uint8_t* p, std::size_t n) { return n == 0 ? &empty : in(p); }
};

}  // namespace

Result<Bytes> sha256(std::span<const std::uint8_t> data) {
  return digest(BCRYPT_SHA256_ALGORITHM, kSha256Size, data);
}

Result<Bytes> sha384(std::span<const std::uint8_t> data) {
  return digest(BCRYPT_SHA384_ALGORITHM, kSha384Size, data);
}

Result<void> randomBytes(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, ULONG_MAX));
    NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return cngError("BCryptGenRandom", st);
    done += n;
  }
  return {};
}

Result<Bytes> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  auto k = gcmKey(key, nonce);
  if (!k) return k.error();
  // One call seals the whole message, and CNG counts in ULONG.
  if (!fitsUlong(plaintext.size()) || !fitsUlong(aad.size())) return Error("crypto: input too large");
  Bytes out(plaintext.size() + kGcmTagSize);
  GcmCall call(nonce, aad, out.data() + plaintext.size());
  ULONG written = 0;
  NTSTATUS st = ::BCryptEncrypt(k->key.get(), call.buffer(plaintext.data(), plaintext.size()),
                                static_cast<ULONG>(plaintext.size()), &call.info, nullptr, 0,
                                call.buffer(out.data(), plaintext.size()), static_cast<ULONG>(plaintext.size()),
                                &written, 0);
  if (!BCRYPT_SUCCESS(st)) return cngError("BCryptEncrypt", st);
  return out;
}

Result<Bytes> aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
  auto k = gcmKey(key, nonce);
  if (!k) return k.error();
  if (sealed.size() < kGcmTagSize) return Error(kAuthFailedMessage);
  if (!fitsUlong(sealed.size()) || !fitsUlong(aad.size())) return Error("crypto: input too large");
  auto ciphertext = sealed.first(sealed.size() - kGcmTagSize);
  Bytes tag(sealed.end() - kGcmTagSize, sealed.end());
  Bytes out(ciphertext.size());
  GcmCall call(nonce, aad, tag.data());
  ULONG written = 0;
  NTSTATUS st = ::BCryptDecrypt(k->key.get(), call.buffer(ciphertext.data(), ciphertext.size()),
                                static_cast<ULONG>(ciphertext.size()), &call.info, nullptr, 0,
                                call.buffer(out.data(), out.size()), static_cast<ULONG>(out.size()), &written, 0);
  if (!BCRYPT_SUCCESS(st)) {
    // Whatever CNG left in the buffer is unauthenticated.
    secureZero(out.data(), out.size());
    if (st == STATUS_AUTH_TAG_MISMATCH) return Error(kAuthFailedMessage);
    return cngError("BCryptDecrypt", st);
  }
  return out;
}

}  // namespace velora::platform
