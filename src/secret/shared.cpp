#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/codec.hpp"
#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace velora::secret {
namespace {

// What loadShares found: the three shares, or why there are none.
struct Provisioned {
  std::array<Share, 3> shares;
  std::optional<Error> unavailable;
};

// Published once at start and never changed in place: readers take a
// snapshot, so a request never sees a half-written set and needs no lock.
std::atomic<std::shared_ptr<const Provisioned>> gProvisioned;

const std::string kUnavailable = std::string(kSharesUnavailable) + ": ";
// Beyond any real shares file; keeps a wrong path from reading a huge file.
constexpr std::uintmax_t kMaxSharesFile = 64 * 1024;

void publish(std::shared_ptr<const Provisioned> p) { gProvisioned.store(std::move(p)); }

Result<std::array<SecretBytes, 3>> readSharesFile(const std::string& path) {
  // A UTF-8 path on every system (a plain char path means the ANSI code page
  // on Windows).
  std::filesystem::path fsPath(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(fsPath, ec);
  if (ec) return Error(path + ": " + ec.message());
  if (size > kMaxSharesFile) return Error(path + ": file too large");

  // Read in one go into a buffer that is wiped afterwards; a growing string
  // would leave copies of the shares in freed memory. The stream's own buffer
  // is one of ours too, wiped when it goes (declared first, so it outlives the
  // stream).
  SecretBytes streamBuffer(4096);
  SecretBytes text(static_cast<std::size_t>(size));
  std::ifstream in;
  in.rdbuf()->pubsetbuf(reinterpret_cast<char*>(streamBuffer.data()), static_cast<std::streamsize>(streamBuffer.size()));
  in.open(fsPath, std::ios::binary);
  if (!in || !in.read(reinterpret_cast<char*>(text.data()), static_cast<std::streamsize>(text.size()))) {
    return Error(path + ": cannot read");
  }
  in.close();

  auto shares = parseSharesText(text.span());
  if (!shares) return Error::wrap(path + ": ", shares.error());
  return shares;
}

std::shared_ptr<const Provisioned> withShares(std::array<SecretBytes, 3> ys) {
  auto p = std::make_shared<Provisioned>();
  for (std::size_t i = 0; i < ys.size(); i++) {
    p->shares[i].x = static_cast<std::uint8_t>(i + 1);
    p->shares[i].y = std::move(ys[i]);
  }
  return p;
}

}  // namespace

std::uint8_t gfMul(std::uint8_t a, std::uint8_t b) {
  // Shift-and-add with masks instead of branches: the operands are secret
  // share bytes, and the time taken must not depend on them.
  std::uint8_t p = 0;
  for (int i = 0; i < 8; i++) {
    p ^= static_cast<std::uint8_t>(a & -(b & 1));
    auto carry = static_cast<std::uint8_t>(-(a >> 7));
    a = static_cast<std::uint8_t>((a << 1) ^ (0x1B & carry));
    b >>= 1;
  }
  return p;
}

std::uint8_t gfPow(std::uint8_t a, unsigned n) {
  std::uint8_t out = 1;
  while (n > 0) {
    if (n & 1) out = gfMul(out, a);
    a = gfMul(a, a);
    n >>= 1;
  }
  return out;
}

std::uint8_t gfInv(std::uint8_t a) {
  // The non-zero elements form a group of order 255, so a^254 = a^-1; and
  // 0^254 = 0 gives the agreed inverse of 0 without a branch.
  return gfPow(a, 254);
}

std::uint8_t lagrangeAtZero(std::size_t i, std::span<const Share> shares) {
  assert(i < shares.size());
  // Subtraction is exclusive-or in this field: num is the product of (0 - xj),
  // den of (xi - xj), over every other share j.
  std::uint8_t num = 1;
  std::uint8_t den = 1;
  const std::uint8_t xi = shares[i].x;
  for (std::size_t j = 0; j < shares.size(); j++) {
    if (j == i) continue;
    num = gfMul(num, shares[j].x);
    den = gfMul(den, static_cast<std::uint8_t>(shares[j].x ^ xi));
  }
  return gfMul(num, gfInv(den));
}

Result<SecretBytes> reconstructSecret(std::span<const Share> shares) {
  if (shares.empty()) return Error("no key shares");
  // Checked up front, so the interpolation never reads past a short share.
  for (const Share& s : shares) {
    if (s.y.size() != kKeyLen) {
      return Error("share at x=" + std::to_string(s.x) + " is " + std::to_string(s.y.size()) + " bytes, want " +
                   std::to_string(kKeyLen));
    }
  }
  SecretBytes secret(kKeyLen);
  for (std::size_t j = 0; j < shares.size(); j++) {
    // The coefficient depends on the x-coordinates only, so it is the same for
    // every byte position.
    const std::uint8_t c = lagrangeAtZero(j, shares);
    for (std::size_t i = 0; i < kKeyLen; i++) secret[i] ^= gfMul(c, shares[j].y[i]);
  }
  return secret;
}

Result<SecretBytes> reconstructSecret() {
  auto p = gProvisioned.load();
  if (!p) return Error(std::string(kUnavailable) + "shares not loaded");
  if (p->unavailable) return *p->unavailable;
  auto secret = reconstructSecret(p->shares);
  if (!secret) return Error::wrap(kUnavailable, secret.error());
  return secret;
}

Result<std::vector<Share>> splitSecret(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> xs,
                                       const RandomFill& fill) {
  if (xs.empty()) return Error("no x-coordinates");
  for (std::size_t j = 0; j < xs.size(); j++) {
    if (xs[j] == 0) return Error("x=0 would be the secret itself");
    for (std::size_t k = 0; k < j; k++) {
      if (xs[k] == xs[j]) return Error("x=" + std::to_string(xs[j]) + " twice");
    }
  }
  // coefficients[d * n + i] is the coefficient of x^(d+1) for byte i.
  const std::size_t n = secret.size();
  const std::size_t degree = xs.size() - 1;
  SecretBytes coefficients(degree * n);
  if (degree > 0) {
    if (auto r = fill(coefficients.span()); !r) return Error::wrap("random coefficients: ", r.error());
  }
  std::vector<Share> shares(xs.size());
  for (std::size_t j = 0; j < xs.size(); j++) {
    shares[j].x = xs[j];
    shares[j].y = SecretBytes(n);
    for (std::size_t i = 0; i < n; i++) {
      // Horner's rule from the highest coefficient down to the secret byte.
      std::uint8_t y = 0;
      for (std::size_t d = degree; d > 0; d--) y = gfMul(y, xs[j]) ^ coefficients[(d - 1) * n + i];
      shares[j].y[i] = gfMul(y, xs[j]) ^ secret[i];
    }
  }
  return shares;
}

Result<SecretBytes> sharesFileText(std::span<const Share> shares) {
  if (shares.size() != 3) return Error("want 3 shares, have " + std::to_string(shares.size()));
  for (std::size_t j = 0; j < shares.size(); j++) {
    if (shares[j].x != j + 1) {
      return Error("share " + std::to_string(j + 1) + " is at x=" + std::to_string(shares[j].x));
    }
    if (shares[j].y.size() != kKeyLen) {
      return Error("share " + std::to_string(j + 1) + " is " + std::to_string(shares[j].y.size()) + " bytes, want " +
                   std::to_string(kKeyLen));
    }
  }
  // Built in place, reserved beyond the largest text and appended piece by
  // piece: no reallocation or temporary leaves share material in freed memory.
  std::string text;
  text.reserve(64 + shares.size() * (16 + 4 * ((kKeyLen + 2) / 3)));
  text += "{";
  for (std::size_t j = 0; j < shares.size(); j++) {
    std::string b64 = codec::base64Encode(shares[j].y.span());
    text += j ? ", \"share" : "\"share";
    text += static_cast<char>('1' + j);
    text += "\": \"";
    text += b64;
    text += "\"";
    platform::secureZero(b64.data(), b64.size());
  }
  text += "}\n";
  SecretBytes out(text.size());
  std::copy(text.begin(), text.end(), out.data());
  platform::secureZero(text.data(), text.size());
  return out;
}

Result<SecretBytes> provisionedSharesText() {
  auto p = gProvisioned.load();
  if (!p) return Error(std::string(kUnavailable) + "shares not loaded");
  if (p->unavailable) return *p->unavailable;
  return sharesFileText(p->shares);
}

Result<SecretBytes> SharesKey() {
  auto secret = reconstructSecret();
  if (!secret) return secret.error();
  // The shares determine a secret, not the key itself; the web application
  // derives the key the same way.
  auto digest = platform::sha256(secret->span());
  if (!digest) return digest.error();
  return SecretBytes(std::move(*digest));
}

Result<SecretBytes> SharedKey() {
  if (auto env = platform::getEnv(kKeyEnvVar); env && !env->empty()) {
    auto decoded = codec::base64Decode(*env);
    platform::secureZero(env->data(), env->size());
    // A bad variable is reported, never silently replaced by the shares: the
    // operator meant to set the key.
    if (!decoded) return decoded.error();
    SecretBytes key(std::move(*decoded));
    if (key.size() != kKeyLen) return Error("invalid AES key length");
    return key;
  }
  return SharesKey();
}

Result<void> loadShares(const std::string& path) {
  auto ys = readSharesFile(path);
  if (!ys) {
    auto p = std::make_shared<Provisioned>();
    p->unavailable = Error::wrap(kUnavailable, ys.error());
    Error err = *p->unavailable;
    publish(std::move(p));
    return err;
  }
  publish(withShares(std::move(*ys)));
  return {};
}

std::string defaultSharesPath() { return platform::configFile(kSharesFileName); }

void setShares(SecretBytes share1, SecretBytes share2, SecretBytes share3) {
  publish(withShares({std::move(share1), std::move(share2), std::move(share3)}));
}

void clearShares() { publish(nullptr); }

}  // namespace velora::secret
