// Raw ECDSA signatures (r || s, as PKCS#11 returns them) to the DER form that
// X.509 and TLS verifiers expect (Ecdsa-Sig-Value of RFC 3279), and back for
// the formats that want them raw (JOSE, Web eID tokens).

#include <cstddef>
#include <optional>

#include "p11/client_internal.hpp"

namespace velora::p11 {

namespace {

// The two halves of a signature, unsigned big-endian integers of any size.
struct ecdsaSignature {
  std::span<const unsigned char> R;
  std::span<const unsigned char> S;
};

constexpr unsigned char kTagInteger = 0x02;
constexpr unsigned char kTagSequence = 0x30;

// Definite-length form: short below 128, else 0x80 | byte count, big-endian.
void appendLength(Bytes& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<unsigned char>(len));
    return;
  }
  unsigned char digits[sizeof len];
  std::size_t n = 0;
  for (; len > 0; len >>= 8) digits[n++] = static_cast<unsigned char>(len & 0xFF);
  out.push_back(static_cast<unsigned char>(0x80 | n));
  while (n > 0) out.push_back(digits[--n]);
}

// A non-negative INTEGER in its one DER form: no leading zero bytes except a
// single 00 that keeps a set high bit from reading as a sign, and 00 for zero.
Bytes derUnsignedInteger(std::span<const unsigned char> magnitude) {
  while (!magnitude.empty() && magnitude.front() == 0) magnitude = magnitude.subspan(1);
  const bool pad = magnitude.empty() || (magnitude.front() & 0x80) != 0;
  Bytes out{kTagInteger};
  appendLength(out, magnitude.size() + (pad ? 1 : 0));
  if (pad) out.push_back(0x00);
  out.insert(out.end(), magnitude.begin(), magnitude.end());
  return out;
}

Bytes derSequence(const Bytes& a, const Bytes& b) {
  Bytes out{kTagSequence};
  appendLength(out, a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes marshal(const ecdsaSignature& sig) { return derSequence(derUnsignedInteger(sig.R), derUnsignedInteger(sig.S)); }

// One element of tag `tag` at the front of `in`, in DER's definite form (a
// length of at most two bytes: nothing in an ECDSA signature is longer);
// what follows it is left in `in`.
std::optional<std::span<const unsigned char>> takeElement(std::span<const unsigned char>& in, unsigned char tag) {
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  std::size_t len = in[1], at = 2;
  if (len == 0x81 || len == 0x82) {
    const std::size_t n = len & 0x7F;
    if (in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    at += n;
  } else if (len >= 0x80) {
    return std::nullopt;
  }
  if (in.size() - at < len) return std::nullopt;
  auto content = in.subspan(at, len);
  in = in.subspan(at + len);
  return content;
}

}  // namespace

Result<std::vector<unsigned char>> DERECDSAToRaw(std::span<const unsigned char> der, std::size_t half) {
  const Error bad("invalid DER ECDSA signature");
  auto seq = takeElement(der, kTagSequence);
  if (!seq || !der.empty()) return bad;
  Bytes out;
  out.reserve(2 * half);
  for (int i = 0; i < 2; ++i) {
    auto n = takeElement(*seq, kTagInteger);
    if (!n || n->empty() || ((*n)[0] & 0x80) != 0) return bad;
    auto magnitude = *n;
    while (!magnitude.empty() && magnitude.front() == 0) magnitude = magnitude.subspan(1);
    if (magnitude.size() > half) return bad;
    out.insert(out.end(), half - magnitude.size(), 0);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
  }
  if (!seq->empty()) return bad;
  return out;
}

Result<std::vector<unsigned char>> RawECDSAToDER(std::span<const unsigned char> sig) {
  if (sig.empty() || sig.size() % 2 != 0) return Error("invalid raw ECDSA signature length");
  const std::size_t half = sig.size() / 2;
  return marshal(ecdsaSignature{sig.first(half), sig.subspan(half)});
}

}  // namespace velora::p11
