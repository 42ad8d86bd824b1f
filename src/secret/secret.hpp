// The 32-byte AES-256 key shared with the web application, and where it
// comes from: the environment variable VELORA_HELPER_AES_KEY_B64 (base64 of
// the key itself) when set and non-empty, otherwise three provisioned shares
// of a secret, combined by Lagrange interpolation at zero over GF(2^8) and
// hashed with SHA-256. The key is derived anew on every call and never kept.
//
//   // once at start, before any request:
//   if (auto r = secret::loadShares(secret::defaultSharesPath()); !r) log(r.error().message());
//   // per use:
//   auto key = secret::SharedKey();
//   if (!key) return key.error();          // e.g. "invalid AES key length"
//   cryptobox::EncryptAAD(key->span(), plaintext, aad);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/crypto.hpp"

namespace velora::secret {

using platform::SecretBytes;

inline constexpr std::size_t kKeyLen = 32;
inline constexpr const char* kKeyEnvVar = "VELORA_HELPER_AES_KEY_B64";
// How every error about missing or unusable key shares begins.
inline constexpr const char* kSharesUnavailable = "key shares unavailable";
// In the configuration folder: {"share1": "<base64>", "share2": ..., "share3": ...},
// each share 32 bytes, at x = 1, 2 and 3.
inline constexpr const char* kSharesFileName = "key-shares.json";

// The key: from the environment variable if set and non-empty (its decoding
// error, or "invalid AES key length", without falling back to the shares),
// else SHA-256 of the secret the provisioned shares determine.
Result<SecretBytes> SharedKey();

// The key the provisioned shares give, SHA-256 of their secret, whatever the
// environment variable says: what the web application must be given when the
// helper runs on the shares.
Result<SecretBytes> SharesKey();

// Reads the shares file once, at start. A missing or malformed file is
// remembered, and SharedKey then fails with "key shares unavailable: " and the
// reason; the same error is returned here for the caller to log. It is not
// fatal by itself: the environment variable may supply the key.
Result<void> loadShares(const std::string& path);

// The shares in the text of a shares file, read in place: nothing of the text
// is copied except into buffers that are wiped. Errors never quote the text:
// "invalid JSON object", "share2 missing", "share1: illegal base64 data at
// input byte 2", "share3 is 16 bytes, want 32".
Result<std::array<SecretBytes, 3>> parseSharesText(std::span<const std::uint8_t> text);

// The shares file: the user's, else the machine's (platform::configFile).
std::string defaultSharesPath();

// Installs shares at x = 1, 2, 3 as loadShares would (for tests). Lengths are
// not checked here, so that a short share can be staged; SharedKey rejects it.
void setShares(SecretBytes share1, SecretBytes share2, SecretBytes share3);

// Forgets the shares: SharedKey then reports them as not loaded (for tests).
void clearShares();

// One point (x, y[i]) per byte position i of a polynomial of degree below the
// number of shares, whose value at 0 is byte i of the secret.
struct Share {
  std::uint8_t x = 0;
  SecretBytes y;
};

// The secret from the provisioned shares, or why they cannot give it.
Result<SecretBytes> reconstructSecret();

// The secret interpolated at x = 0 from any set of shares with distinct
// non-zero x; every y must be kKeyLen bytes.
Result<SecretBytes> reconstructSecret(std::span<const Share> shares);

// Where the random coefficients of splitSecret come from.
using RandomFill = std::function<Result<void>(std::span<std::uint8_t>)>;

// Splits a secret into one share per x-coordinate in `xs` (distinct and
// non-zero): for each byte position, a polynomial of degree xs.size() - 1 whose
// value at 0 is the secret byte and whose other coefficients come from `fill`.
// All the shares together give the secret back through reconstructSecret;
// fewer determine nothing about it.
Result<std::vector<Share>> splitSecret(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> xs,
                                       const RandomFill& fill = platform::randomBytes);

// The text of a shares file for shares at x = 1, 2 and 3, in that order, as
// loadShares reads it: {"share1": "<base64>", "share2": ..., "share3": ...}
// and a line feed. In a buffer that is wiped after use.
Result<SecretBytes> sharesFileText(std::span<const Share> shares);

// The shares loadShares last read, written out again as a shares file (for
// the key tool, which checks a file the way the helper reads it before
// installing it), or why there are none.
Result<SecretBytes> provisionedSharesText();

// The Lagrange basis coefficient of shares[i] evaluated at x = 0.
std::uint8_t lagrangeAtZero(std::size_t i, std::span<const Share> shares);

// Arithmetic in GF(2^8) with the AES polynomial x^8 + x^4 + x^3 + x + 1.
std::uint8_t gfMul(std::uint8_t a, std::uint8_t b);
std::uint8_t gfPow(std::uint8_t a, unsigned n);
// The multiplicative inverse; 0 for 0.
std::uint8_t gfInv(std::uint8_t a);

}  // namespace velora::secret
