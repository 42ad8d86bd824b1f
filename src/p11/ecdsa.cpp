// Raw ECDSA signatures (r || s, as PKCS#11 returns them) to the DER form that
// X.509 and TLS verifiers expect (Ecdsa-Sig-Value of RFC 3279), and back for
// the formats that want them raw (JOSE, Web eID tokens).

#include <cstddef>

#include "base/der.hpp"
#include "p11/client_internal.hpp"

namespace velora::p11 {

namespace {

// The two halves of a signature, unsigned big-endian integers of any size.
struct ecdsaSignature {
  std::span<const unsigned char> R;
  std::span<const unsigned char> S;
};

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
  Bytes out{der::kInteger};
  appendLength(out, magnitude.size() + (pad ? 1 : 0));
  if (pad) out.push_back(0x00);
  out.insert(out.end(), magnitude.begin(), magnitude.end());
  return out;
}

Bytes derSequence(const Bytes& a, const Bytes& b) {
  Bytes out{der::kSequence};
  appendLength(out, a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes marshal(const ecdsaSignature& sig) { return derSequence(derUnsignedInteger(sig.R), derUnsignedInteger(sig.S)); }

}  // namespace

Result<std::vector<unsigned char>> DERECDSAToRaw(std::span<const unsigned char> sig, std::size_t half) {
  const Error bad("invalid DER ECDSA signature");
  auto seq = der::next(sig);
  if (!seq || seq->tag != der::kSequence || !sig.empty()) return bad;
  Bytes out;
  out.reserve(2 * half);
  for (int i = 0; i < 2; ++i) {
    auto n = der::next(seq->content);
    if (!n || n->tag != der::kInteger || n->content.empty() || (n->content[0] & 0x80) != 0) return bad;
    auto magnitude = n->content;
    while (!magnitude.empty() && magnitude.front() == 0) magnitude = magnitude.subspan(1);
    if (magnitude.size() > half) return bad;
    out.insert(out.end(), half - magnitude.size(), 0);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
  }
  if (!seq->content.empty()) return bad;
  return out;
}

Result<std::vector<unsigned char>> RawECDSAToDER(std::span<const unsigned char> sig) {
  if (sig.empty() || sig.size() % 2 != 0) return Error("invalid raw ECDSA signature length");
  const std::size_t half = sig.size() / 2;
  return marshal(ecdsaSignature{sig.first(half), sig.subspan(half)});
}

}  // namespace velora::p11
