// The evidence read from a SoftHSM card (tools/softhsm): the files exactly as
// make-card.sh wrote them, and on the applet 1.8 card (ec-p384) the chip
// key's real CKM_ECDSA answer, checked by OpenSSL against BASIC_KEY_FILE.
// Like sign_softhsm_test.cpp, this runs once per card with SOFTHSM2_CONF
// naming the card's softhsm2.conf in the card's folder.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "p11/client_internal.hpp"

namespace velora::p11 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Raw ECDSA (the DER form of the card's r || s) over `digest` as it is,
// with the SubjectPublicKeyInfo `spki`.
bool verifyRawECDSA(const Bytes& spki, const Bytes& digest, const Bytes& rawSig) {
  const unsigned char* p = spki.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key) return false;
  auto der = RawECDSAToDER(rawSig);
  if (!der) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der->data(), der->size(), digest.data(), digest.size()) == 1;
}

TEST(SoftHsmEvidence, FilesAsWrittenAndTheChipsAnswer) {
  const char* conf = std::getenv("SOFTHSM2_CONF");
  ASSERT_NE(conf, nullptr) << "SOFTHSM2_CONF must name a card's softhsm2.conf (ctest sets it per card)";
  const std::filesystem::path dir = std::filesystem::path(conf).parent_path();
  auto client = Client::New(VELORA_SOFTHSM_MODULE);
  ASSERT_TRUE(client) << client.error().message();

  Bytes challenge(kChallengeSize);
  for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<unsigned char>(i * 5 + 1);
  auto ev = (*client)->ReadEvidence(true, challenge);
  ASSERT_TRUE(ev) << ev.error().message();

  EXPECT_EQ(ev->IdentityFile, readFile(dir / "DATA_FILE"));
  EXPECT_EQ(ev->IdentitySig, readFile(dir / "SIGN_DATA_FILE"));
  EXPECT_EQ(ev->AddressFile, readFile(dir / "ADDRESS_FILE"));
  EXPECT_EQ(ev->AddressSig, readFile(dir / "SIGN_ADDRESS_FILE"));
  EXPECT_EQ(ev->RRNCert, readFile(dir / "CERT_RN_FILE"));
  EXPECT_EQ(ev->Photo, std::optional<Bytes>(readFile(dir / "PHOTO_FILE")));

  if (!std::filesystem::exists(dir / "BASIC_KEY_FILE")) {
    // A 1.7 card: no chip key, so no answer, and no error either.
    EXPECT_FALSE(ev->BasicKey);
    EXPECT_FALSE(ev->ChallengeSig);
    return;
  }
  const Bytes basicKey = readFile(dir / "BASIC_KEY_FILE");
  EXPECT_EQ(ev->BasicKey, std::optional<Bytes>(basicKey));
  ASSERT_TRUE(ev->ChallengeSig) << "the 1.8 card's chip key did not answer";
  EXPECT_EQ(ev->ChallengeSig->size(), 96u) << "raw r || s on P-384";
  EXPECT_TRUE(verifyRawECDSA(basicKey, challenge, *ev->ChallengeSig))
      << "the chip's answer does not verify with BASIC_KEY_FILE";
  Bytes other = challenge;
  other[0] ^= 1;
  EXPECT_FALSE(verifyRawECDSA(basicKey, other, *ev->ChallengeSig)) << "verifies over another challenge";
}

}  // namespace
}  // namespace velora::p11
