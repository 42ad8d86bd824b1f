#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "platform/crypto.hpp"

namespace velora::platform {
namespace {

// Every OpenSSL failure becomes an error here: the call that failed and the
// reason from the thread's error queue. The queue is emptied so that a stale
// entry never explains a later failure.
Error opensslError(const char* call) {
  std::string msg = std::string("openssl: ") + call;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    msg += ": ";
    msg += reason;
  }
  ERR_clear_error();
  return Error(msg);
}

struct CipherCtxFree {
  // Also cleanses the key schedule held in the context.
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL counts bytes in int; longer inputs go through in pieces.
constexpr std::size_t kMaxPiece = INT_MAX / 2 + 1;

Result<Bytes> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) {
    return opensslError("EVP_Digest");
  }
  out.resize(n);
  return out;
}

const EVP_CIPHER* gcmCipher(std::size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    default: return EVP_aes_256_gcm();
  }
}

// A fresh GCM context keyed for one message; the default GCM nonce length is
// the 12 bytes we use.
Result<CipherCtx> gcmContext(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                             bool encrypt) {
  if (auto r = checkAesKeySize(key.size()); !r) return r.error();
  if (nonce.size() != kGcmNonceSize) return Error("invalid nonce size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return opensslError("EVP_CIPHER_CTX_new");
  if (EVP_CipherInit_ex(ctx.get(), gcmCipher(key.size()), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    return opensslError("EVP_CipherInit_ex");
  }
  return ctx;
}

// Feeds `in` through the cipher; with `out` null it is authenticated data.
// GCM is a stream mode, so each piece yields exactly as many bytes.
Result<void> update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in) {
  for (std::size_t done = 0; done < in.size();) {
    int n = static_cast<int>(std::min(in.size() - done, kMaxPiece));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &written, in.data() + done, n) != 1) {
      return opensslError("EVP_CipherUpdate");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Decrypts into `out` (sized to the ciphertext) and checks the tag last, as
// OpenSSL only knows the outcome at the final step.
Result<void> openInto(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> ciphertext,
                      std::span<const std::uint8_t> tag, std::span<const std::uint8_t> aad, Bytes& out) {
  Bytes expected(tag.begin(), tag.end());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()), expected.data()) != 1) {
    return opensslError("EVP_CTRL_GCM_SET_TAG");
  }
  if (auto r = update(ctx, nullptr, aad); !r) return r;
  if (auto r = update(ctx, out.data(), ciphertext); !r) return r;
  // GCM writes nothing at the final step; the buffer only keeps the pointer valid.
  std::uint8_t none[kGcmTagSize];
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, none, &written) != 1) {
    ERR_clear_error();
    return Error(kAuthFailedMessage);
  }
  return {};
}

}  // namespace

Result<Bytes> sha256(std::span<const std::uint8_t> data) { return digest(EVP_sha256(), data); }

Result<Bytes> sha384(std::span<const std::uint8_t> data) { return digest(EVP_sha384(), data); }

Result<void> randomBytes(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    int n = static_cast<int>(std::min(out.size() - done, kMaxPiece));
    if (RAND_bytes(out.data() + done, n) != 1) return opensslError("RAND_bytes");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Bytes> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  auto ctx = gcmContext(key, nonce, true);
  if (!ctx) return ctx.error();
  Bytes out(plaintext.size() + kGcmTagSize);
  if (auto r = update(ctx->get(), nullptr, aad); !r) return r.error();
  if (auto r = update(ctx->get(), out.data(), plaintext); !r) return r.error();
  int written = 0;
  std::uint8_t* tag = out.data() + plaintext.size();
  if (EVP_CipherFinal_ex(ctx->get(), tag, &written) != 1) return opensslError("EVP_CipherFinal_ex");
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag) != 1) {
    return opensslError("EVP_CTRL_GCM_GET_TAG");
  }
  return out;
}

Result<Bytes> aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
  auto ctx = gcmContext(key, nonce, false);
  if (!ctx) return ctx.error();
  if (sealed.size() < kGcmTagSize) return Error(kAuthFailedMessage);
  auto ciphertext = sealed.first(sealed.size() - kGcmTagSize);
  auto tag = sealed.last(kGcmTagSize);
  Bytes out(ciphertext.size());
  if (auto r = openInto(ctx->get(), ciphertext, tag, aad, out); !r) {
    // Bytes decrypted before the tag check failed are unauthenticated.
    secureZero(out.data(), out.size());
    return r.error();
  }
  return out;
}

}  // namespace velora::platform
