// Signing with real keys: a SoftHSM card (tools/softhsm) stands in for the
// eID card and OpenSSL checks every signature against the certificate Sign
// returns. ctest runs this binary once per card (RSA-2048, EC P-256, EC
// P-384) with SOFTHSM2_CONF naming that card's softhsm2.conf; the card's
// folder, with its certificate files, is the folder of that file. The card is
// only read, so the fixture folder is used in place.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/codec.hpp"
#include "p11/client_internal.hpp"
#include "platform/crypto.hpp"

namespace velora::p11 {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<X509, X509Free> parseCert(const Bytes& der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

const EVP_MD* digestOf(const std::string& alg) { return alg == "SHA256" ? EVP_sha256() : EVP_sha384(); }

// A signature over the whole message, hashed by OpenSSL.
bool verifyMessage(EVP_PKEY* pub, const std::string& alg, const Bytes& msg, const Bytes& sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digestOf(alg), nullptr, pub) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// A signature over a ready digest: PKCS #1 v1.5 with the DigestInfo of `alg`
// for RSA, plain ECDSA for EC.
bool verifyDigest(EVP_PKEY* pub, const std::string& alg, const Bytes& digest, const Bytes& sig) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(pub, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), digestOf(alg)) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

struct CardKey {
  const char* name;
  const std::vector<unsigned char>* id;
  const char* certFile;
};

TEST(SoftHsmSign, BothKeysBothDigestsMessageAndDigest) {
  const char* conf = std::getenv("SOFTHSM2_CONF");
  ASSERT_NE(conf, nullptr) << "SOFTHSM2_CONF must name a card's softhsm2.conf (ctest sets it per card)";
  const std::string confPath = conf;
  const std::string dir = confPath.substr(0, confPath.find_last_of('/'));

  auto client = Client::New(VELORA_SOFTHSM_MODULE);
  ASSERT_TRUE(client) << client.error().message();

  const CardKey keys[] = {{"authentication", &AuthKeyID, "auth-cert.der"}, {"signature", &SignKeyID, "sign-cert.der"}};
  Bytes certs[2];
  std::unique_ptr<X509, X509Free> parsed[2];
  for (int k = 0; k < 2; ++k) {
    certs[k] = readFile(dir + "/" + keys[k].certFile);
    parsed[k] = parseCert(certs[k]);
    ASSERT_TRUE(parsed[k]) << dir << "/" << keys[k].certFile << " is not a DER certificate";
  }

  const Bytes message = [] {
    Bytes m;
    for (int i = 0; i < 300; ++i) m.push_back(static_cast<unsigned char>(i * 7));
    return m;
  }();

  for (int k = 0; k < 2; ++k) {
    EVP_PKEY* pub = X509_get0_pubkey(parsed[k].get());
    EVP_PKEY* otherPub = X509_get0_pubkey(parsed[1 - k].get());
    ASSERT_NE(pub, nullptr);
    const bool rsa = EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA;
    ASSERT_TRUE(rsa || EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC);

    for (const std::string alg : {"SHA256", "SHA384"}) {
      for (const bool prehashed : {false, true}) {
        SCOPED_TRACE(::testing::Message() << keys[k].name << " key, " << alg << (prehashed ? ", digest" : ", message"));
        const Bytes digest = *(alg == "SHA256" ? platform::sha256(message) : platform::sha384(message));
        const Bytes& tbs = prehashed ? digest : message;

        auto r = (*client)->Sign(*keys[k].id, tbs, alg, prehashed);
        ASSERT_TRUE(r) << r.error().message();

        EXPECT_EQ(r->CertDER, certs[k]);
        EXPECT_EQ(r->CertFP, codec::hexEncode(*platform::sha256(certs[k])));
        EXPECT_EQ(r->LogicalMech, (rsa ? "RSA-" : "ECDSA-") + alg);
        EXPECT_EQ(r->SigFormat, rsa ? "pkcs1" : "der");
        // SoftHSM has no CKM_ECDSA_SHA384: ECDSA always runs raw, over a
        // digest made by the client when it gets the message.
        const std::string mech = !rsa ? "CKM_ECDSA" : prehashed ? "CKM_RSA_PKCS" : "CKM_" + alg + "_RSA_PKCS";
        EXPECT_EQ(r->P11Mech, mech);

        EXPECT_TRUE(prehashed ? verifyDigest(pub, alg, digest, r->Sig) : verifyMessage(pub, alg, message, r->Sig))
            << "the signature does not verify with the returned certificate";
        EXPECT_FALSE(verifyDigest(otherPub, alg, digest, r->Sig)) << "signed with the other key";
      }
      // The empty message is a message like any other.
      SCOPED_TRACE(::testing::Message() << keys[k].name << " key, " << alg << ", empty message");
      const Bytes empty;
      auto r = (*client)->Sign(*keys[k].id, empty, alg, false);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(verifyMessage(pub, alg, empty, r->Sig));
    }
  }

  const Client::Impl& impl = ClientInternals::of(**client);
  EXPECT_FALSE(impl.supportsEcdsaSha384) << "SoftHSM lists CKM_ECDSA_SHA384 now: the fallback is no longer exercised";
  EXPECT_TRUE(impl.supportsEcdsa);
}

}  // namespace
}  // namespace velora::p11
