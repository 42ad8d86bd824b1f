// The sign plan: which mechanism and which bytes a signature needs, and what
// the caller is told about it.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "p11/client_internal.hpp"
#include "platform/crypto.hpp"

namespace velora::p11 {

// DigestInfo ::= SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING digest },
// everything but the digest itself.
const std::array<unsigned char, 19> digestInfoSHA256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                        0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                        0x01, 0x05, 0x00, 0x04, 0x20};
const std::array<unsigned char, 19> digestInfoSHA384 = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                        0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                        0x02, 0x05, 0x00, 0x04, 0x30};

namespace {

// The two digest algorithms a caller may name.
struct DigestAlg {
  std::string_view name;
  std::size_t size;
  const std::array<unsigned char, 19>* digestInfo;  // for CKM_RSA_PKCS over a ready digest
  CK_MECHANISM_TYPE rsaMech;                        // the token hashes the message itself
  Result<Bytes> (*hash)(std::span<const std::uint8_t>);
};

const DigestAlg kDigestAlgs[] = {
    {"SHA256", platform::kSha256Size, &digestInfoSHA256, CKM_SHA256_RSA_PKCS, platform::sha256},
    {"SHA384", platform::kSha384Size, &digestInfoSHA384, CKM_SHA384_RSA_PKCS, platform::sha384},
};

}  // namespace

Result<signPlan> planSign(CK_KEY_TYPE keyType, std::string_view digestAlg, bool prehashed,
                          std::span<const unsigned char> tbs) {
  if (digestAlg.empty()) digestAlg = "SHA384";
  const auto alg = std::find_if(std::begin(kDigestAlgs), std::end(kDigestAlgs),
                                [&](const DigestAlg& a) { return a.name == digestAlg; });
  if (alg == std::end(kDigestAlgs)) return Error("unsupported digest_alg " + quoteText(digestAlg));
  if (prehashed && tbs.size() != alg->size) {
    return Error(fmt::format("prehashed {} digest must be {} bytes, got {}", alg->name, alg->size, tbs.size()));
  }

  signPlan plan;
  switch (keyType) {
    case CKK_RSA:
      plan.logical = fmt::format("RSA-{}", alg->name);
      plan.sigFormat = "pkcs1";
      if (prehashed) {
        // CKM_RSA_PKCS pads what it gets; the DigestInfo makes it PKCS #1 v1.5.
        plan.mech = CKM_RSA_PKCS;
        plan.signInput.assign(alg->digestInfo->begin(), alg->digestInfo->end());
        plan.signInput.insert(plan.signInput.end(), tbs.begin(), tbs.end());
      } else {
        plan.mech = alg->rsaMech;
        plan.signInput.assign(tbs.begin(), tbs.end());
      }
      break;
    case CKK_EC:
      plan.logical = fmt::format("ECDSA-{}", alg->name);
      plan.sigFormat = "der";
      plan.ecdsaDER = true;
      if (!prehashed && alg->name == "SHA384") {
        plan.mech = CKM_ECDSA_SHA384;
        plan.signInput.assign(tbs.begin(), tbs.end());
      } else if (!prehashed) {
        // No token mechanism is relied on for ECDSA with SHA-256: the digest
        // is made here and signed raw.
        auto digest = alg->hash(tbs);
        if (!digest) return digest.error();
        plan.mech = CKM_ECDSA;
        plan.signInput = std::move(*digest);
      } else {
        plan.mech = CKM_ECDSA;
        plan.signInput.assign(tbs.begin(), tbs.end());
      }
      break;
    default:
      return Error(fmt::format("unsupported key type 0x{:x}", keyType));
  }
  plan.p11Mech = std::string(mechName(plan.mech));
  return plan;
}

}  // namespace velora::p11
