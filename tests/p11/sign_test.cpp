// Signing against the fake module: the plan, the mechanism scan and the
// ECDSA-SHA384 fallback, key and certificate lookups, the login rule, the
// locks, and the raw-to-DER conversion of ECDSA signatures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "base/codec.hpp"
#include "p11_test_util.hpp"
#include "platform/crypto.hpp"

namespace velora::p11 {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using testing::bytes;
using testing::LogCapture;
using testing::newClient;
using testing::objectOf;
using testing::removeObject;

// The result is dereferenced without a check, so the argument must be well-formed hex; callers
// here pass literals only.
Bytes hex(std::string_view h) { return *codec::hexDecode(h); }
// Takes the first part by value and appends to that copy, so constants such as kInfo256 can be
// passed again and again without growing.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Written out from RFC 8017, 9.2 note 1, not taken from the code.
const Bytes kInfo256 = hex("3031300d060960864801650304020105000420");
// Each prefix is 19 bytes long and ends in the digest length: 0x20 is 32, 0x30 is 48. The outer
// length counts the 17 prefix bytes behind it plus the digest: 0x41 is 65, which is 17 + 48.
const Bytes kInfo384 = hex("3041300d060960864801650304020205000430");

// The constants below are built from this one while the program starts. Within one source file
// that happens in order of definition, so kMessage has to stay above the two hashes made from it.
const Bytes kMessage = bytes("message to be signed");
// Filler, not the hash of any message here. A prehashed input is only checked for its length, so
// 32 and 48 bytes are enough, and the repeated byte is easy to spot in a failed comparison.
const Bytes kDigest32(32, 0xAB);
const Bytes kDigest48(48, 0xCD);
const Bytes kSha256Msg = *platform::sha256(kMessage);
const Bytes kSha384Msg = *platform::sha384(kMessage);

// The complete set that the client looks for in a token's list. Tests that need a token lacking
// something pass a shorter list to card() instead.
const std::vector<CK_MECHANISM_TYPE> kAllMechs = {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                                                  CKM_ECDSA, CKM_ECDSA_SHA384};

// The certificates of fakep11::belgianCard.
const Bytes kAuthCert = {0x30, 0x03, 0x02, 0x01, 0x02};
// A DER SEQUENCE around the single INTEGER 3, where the authentication one holds 2. The last byte
// is the only difference, and it is what shows which certificate Sign picked.
const Bytes kSignCert = {0x30, 0x03, 0x02, 0x01, 0x03};

// The helpers are static because they keep nothing in the fixture: the state is in the fake module
// behind fake(). Tests that loop over cases therefore begin each round with fake().reset(), then
// insert a card, then make a new client, so that neither old faults nor an old mechanism scan
// reach the next case.
class SignTest : public velora::testing::FakeP11Test {
 protected:
  // Replaces the whole slot list by one slot. Its id is 1, and the tests that later change the
  // card in place, through setMechanisms or insertToken, rely on that number.
  static void useCard(fakep11::Token t) {
    fakep11::Slot s;
    s.id = 1;
    s.token = std::move(t);
    fake().setSlots({s});
  }
  // The key type applies to both private keys; a test that wants them to differ overwrites
  // CKA_KEY_TYPE on one of them afterwards. The serial matters only where cards are swapped, since
  // a card with another serial has to be scanned again.
  static fakep11::Token card(CK_KEY_TYPE keyType, std::vector<CK_MECHANISM_TYPE> mechs = kAllMechs,
                             const std::string& serial = "1") {
    fakep11::Token t = fakep11::belgianCard(serial, keyType);
    t.mechanisms = std::move(mechs);
    return t;
  }
  // The calls of the signing exchange, in order.
  static std::vector<std::string> signCalls() {
    // Everything else the client calls, such as searches and attribute reads, is dropped, so the
    // expected lists stay short. A complete signature shows C_Sign twice, first for the length and
    // then for the bytes.
    std::vector<std::string> out;
    for (const std::string& c : fake().calls()) {
      if (c == "C_SignInit" || c == "C_Sign" || c == "C_Login") out.push_back(c);
    }
    return out;
  }
  // What Sign must return for the signature the fake makes over `input`.
  static Bytes expectedSig(CK_MECHANISM_TYPE mech, const Bytes& input) {
    // The input is what C_Sign received, which is not always the message: for ECDSA with SHA-256
    // it is the 32-byte hash. RSA signatures come back as the token made them, while the ECDSA
    // ones are two joined halves that Sign turns into DER.
    Bytes raw = fakep11::fakeSignature(mech, input);
    if (mech == CKM_RSA_PKCS || mech == CKM_SHA256_RSA_PKCS || mech == CKM_SHA384_RSA_PKCS) return raw;
    return *RawECDSAToDER(raw);
  }
  // `error` as the answer, or (nullptr) the EC card's signature over kMessage.
  static void expectEcOutcome(const Result<SignResult>& r, const char* error) {
    // A failing ASSERT leaves this helper only, not the calling test, so a table loop goes on with
    // its next case. The success branch fits just one setup: an EC card that lists
    // CKM_ECDSA_SHA384, asked to sign kMessage with SHA384 and not prehashed.
    if (error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Sig, expectedSig(CKM_ECDSA_SHA384, kMessage));
    }
  }

  LogCapture quiet_;
};

// ---- The plan --------------------------------------------------------------------

TEST(PlanSign, EveryRowOfThePlanTable) {
  // One request and the plan it must give. The last field is what goes to C_Sign, which may be the
  // message itself, its hash, or a digest with the DigestInfo prefix in front.
  struct Case {
    CK_KEY_TYPE keyType;
    const char* alg;
    bool prehashed;
    Bytes tbs;
    CK_MECHANISM_TYPE mech;
    const char* p11Mech;
    const char* logical;
    Bytes input;
  };
  // Three rules explain the rows. An empty algorithm means SHA384. A ready digest takes the raw
  // mechanism, and for RSA it gets the DigestInfo prefix first, because CKM_RSA_PKCS only pads
  // what it is given. ECDSA with SHA-256 has no hashing mechanism in the plan, so the message is
  // hashed before signing and CKM_ECDSA gets the 32 bytes.
  const Case cases[] = {
      {CKK_RSA, "SHA256", false, kMessage, CKM_SHA256_RSA_PKCS, "CKM_SHA256_RSA_PKCS", "RSA-SHA256", kMessage},
      {CKK_RSA, "SHA384", false, kMessage, CKM_SHA384_RSA_PKCS, "CKM_SHA384_RSA_PKCS", "RSA-SHA384", kMessage},
      {CKK_RSA, "", false, kMessage, CKM_SHA384_RSA_PKCS, "CKM_SHA384_RSA_PKCS", "RSA-SHA384", kMessage},
      {CKK_RSA, "SHA256", true, kDigest32, CKM_RSA_PKCS, "CKM_RSA_PKCS", "RSA-SHA256", cat(kInfo256, kDigest32)},
      {CKK_RSA, "SHA384", true, kDigest48, CKM_RSA_PKCS, "CKM_RSA_PKCS", "RSA-SHA384", cat(kInfo384, kDigest48)},
      {CKK_EC, "SHA256", false, kMessage, CKM_ECDSA, "CKM_ECDSA", "ECDSA-SHA256", kSha256Msg},
      {CKK_EC, "SHA384", false, kMessage, CKM_ECDSA_SHA384, "CKM_ECDSA_SHA384", "ECDSA-SHA384", kMessage},
      {CKK_EC, "", false, kMessage, CKM_ECDSA_SHA384, "CKM_ECDSA_SHA384", "ECDSA-SHA384", kMessage},
      {CKK_EC, "SHA256", true, kDigest32, CKM_ECDSA, "CKM_ECDSA", "ECDSA-SHA256", kDigest32},
      {CKK_EC, "SHA384", true, kDigest48, CKM_ECDSA, "CKM_ECDSA", "ECDSA-SHA384", kDigest48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key type " << c.keyType << " \"" << c.alg << "\" prehashed "
                                      << c.prehashed);
    // Planning needs neither a card nor a module, only the key type. What the token really offers
    // is considered later, in Sign, which may then replace the planned mechanism by the fallback.
    auto plan = planSign(c.keyType, c.alg, c.prehashed, c.tbs);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->mech, c.mech);
    EXPECT_EQ(plan->p11Mech, c.p11Mech);
    EXPECT_EQ(plan->logical, c.logical);
    EXPECT_EQ(plan->sigFormat, c.keyType == CKK_RSA ? "pkcs1" : "der");
    EXPECT_EQ(plan->ecdsaDER, c.keyType == CKK_EC);
    EXPECT_EQ(plan->signInput, c.input);
  }
  // The 19-byte prefix plus the digest: 19 + 32 = 51 and 19 + 48 = 67. Plain numbers here also
  // hold the prefix constants above to their right length.
  EXPECT_EQ(planSign(CKK_RSA, "SHA256", true, kDigest32)->signInput.size(), 51u);
  EXPECT_EQ(planSign(CKK_RSA, "SHA384", true, kDigest48)->signInput.size(), 67u);
}

// Each row may break more than one rule, and the message shows which check came first. Key type
// 0x10 with "MD5" and a 3-byte digest breaks all three and is refused for the algorithm.
TEST(PlanSign, RefusalsInTheirOrder) {
  struct Case {
    CK_KEY_TYPE keyType;
    // A std::string and not a char pointer, because one row has a zero byte in the middle and
    // would otherwise end after "A".
    std::string alg;
    bool prehashed;
    // Only the size counts, as the content is never looked at. The value 5 in the rows that are
    // not prehashed is arbitrary, since a message may have any length.
    std::size_t tbsSize;
    const char* error;
  };
  const Case cases[] = {
      {CKK_RSA, "sha256", false, 5, R"(unsupported digest_alg "sha256")"},
      {CKK_EC, "SHA512", false, 5, R"(unsupported digest_alg "SHA512")"},
      {CKK_EC, "SHA-256", true, 32, R"(unsupported digest_alg "SHA-256")"},
      {CKK_EC, " SHA256", false, 5, R"(unsupported digest_alg " SHA256")"},
      {CKK_EC, "a\"b\\c", false, 5, R"(unsupported digest_alg "a\"b\\c")"},
      {CKK_EC, "\n\t\x01\x7f", false, 5, R"(unsupported digest_alg "\n\t\x01\x7f")"},
      {CKK_EC, "\xff\xc3", false, 5, R"(unsupported digest_alg "\xff\xc3")"},
      {CKK_EC, "\xc3\xa9\xe2\x82\xac", false, 5, "unsupported digest_alg \"\xc3\xa9\xe2\x82\xac\""},  // é€ kept
      {CKK_EC, "\xc2\x85", false, 5, R"(unsupported digest_alg "\u0085")"},
      {CKK_EC, std::string("A\0B", 3), false, 5, R"(unsupported digest_alg "A\x00B")"},
      // The algorithm is checked before the length, the length before the key type.
      {0x10, "MD5", true, 3, R"(unsupported digest_alg "MD5")"},
      {CKK_EC, "SHA384", true, 32, "prehashed SHA384 digest must be 48 bytes, got 32"},
      {CKK_RSA, "", true, 32, "prehashed SHA384 digest must be 48 bytes, got 32"},
      {CKK_RSA, "SHA256", true, 48, "prehashed SHA256 digest must be 32 bytes, got 48"},
      {0x10, "SHA256", true, 0, "prehashed SHA256 digest must be 32 bytes, got 0"},
      {0x10, "SHA256", false, 5, "unsupported key type 0x10"},
      {CKK_DSA, "SHA384", true, 48, "unsupported key type 0x1"},
      {0xABCDEF, "", false, 5, "unsupported key type 0xabcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto plan = planSign(c.keyType, c.alg, c.prehashed, Bytes(c.tbsSize, 1));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.error);
  }
}

// ---- Sign on the fake card -------------------------------------------------------

TEST_F(SignTest, MechanismInputAndResultPerCard) {
  // One card and one request. The list of mechanisms is what the token announces, and the rows
  // differ mainly in whether the planned one is on it.
  struct Case {
    const char* name;
    CK_KEY_TYPE keyType;
    std::vector<CK_MECHANISM_TYPE> mechs;
    const char* alg;
    bool prehashed;
    Bytes tbs;
    // Success: the mechanism given to C_SignInit, the bytes given to C_Sign
    // and the logical name. Failure: error only.
    CK_MECHANISM_TYPE mech;
    Bytes input;
    const char* logical;
    const char* error;
  };
  // The only substitution is from CKM_ECDSA_SHA384 to CKM_ECDSA, with the message hashed by the
  // client first. Every other missing mechanism is an error, and so is this one when raw ECDSA is
  // missing too; the error then names the planned mechanism, not the fallback. The key types in
  // the messages are 0x3 for EC and 0x0 for RSA.
  const Case cases[] = {
      {"ECDSA-SHA384 on the token", CKK_EC, {CKM_ECDSA, CKM_ECDSA_SHA384}, "SHA384", false, kMessage,
       CKM_ECDSA_SHA384, kMessage, "ECDSA-SHA384", nullptr},
      {"ECDSA-SHA384 by the fallback", CKK_EC, {CKM_ECDSA}, "SHA384", false, kMessage, CKM_ECDSA, kSha384Msg,
       "ECDSA-SHA384", nullptr},
      {"default algorithm by the fallback", CKK_EC, {CKM_ECDSA}, "", false, kMessage, CKM_ECDSA, kSha384Msg,
       "ECDSA-SHA384", nullptr},
      {"no ECDSA at all", CKK_EC, {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS}, "SHA384", false, kMessage, 0, {}, nullptr,
       "card does not support CKM_ECDSA_SHA384 for key type 0x3"},
      {"ECDSA-SHA256 hashed here", CKK_EC, kAllMechs, "SHA256", false, kMessage, CKM_ECDSA, kSha256Msg,
       "ECDSA-SHA256", nullptr},
      {"raw ECDSA missing, no fallback the other way", CKK_EC, {CKM_ECDSA_SHA384}, "SHA256", false, kMessage, 0,
       {}, nullptr, "card does not support CKM_ECDSA for key type 0x3"},
      {"prehashed ECDSA needs raw ECDSA", CKK_EC, {CKM_ECDSA_SHA384}, "SHA384", true, kDigest48, 0, {}, nullptr,
       "card does not support CKM_ECDSA for key type 0x3"},
      {"prehashed ECDSA", CKK_EC, {CKM_ECDSA}, "SHA384", true, kDigest48, CKM_ECDSA, kDigest48, "ECDSA-SHA384",
       nullptr},
      {"prehashed RSA-SHA256", CKK_RSA, kAllMechs, "SHA256", true, kDigest32, CKM_RSA_PKCS,
       cat(kInfo256, kDigest32), "RSA-SHA256", nullptr},
      {"prehashed RSA-SHA384", CKK_RSA, {CKM_RSA_PKCS}, "SHA384", true, kDigest48, CKM_RSA_PKCS,
       cat(kInfo384, kDigest48), "RSA-SHA384", nullptr},
      {"RSA-SHA384 by the token", CKK_RSA, kAllMechs, "SHA384", false, kMessage, CKM_SHA384_RSA_PKCS, kMessage,
       "RSA-SHA384", nullptr},
      {"RSA-SHA256 missing, no fallback to CKM_RSA_PKCS", CKK_RSA, {CKM_RSA_PKCS, CKM_SHA384_RSA_PKCS}, "SHA256",
       false, kMessage, 0, {}, nullptr, "card does not support CKM_SHA256_RSA_PKCS for key type 0x0"},
      {"prehashed RSA needs CKM_RSA_PKCS", CKK_RSA, {CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS}, "SHA256", true,
       kDigest32, 0, {}, nullptr, "card does not support CKM_RSA_PKCS for key type 0x0"},
      {"lower-case algorithm", CKK_RSA, kAllMechs, "sha256", false, kMessage, 0, {}, nullptr,
       R"(unsupported digest_alg "sha256")"},
      {"short digest", CKK_EC, kAllMechs, "SHA384", true, kDigest32, 0, {}, nullptr,
       "prehashed SHA384 digest must be 48 bytes, got 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    useCard(card(c.keyType, c.mechs));
    auto client = newClient();
    auto r = client->Sign(AuthKeyID, c.tbs, c.alg, c.prehashed);
    // Checked before the outcome, so that it covers the refused requests as well: the branch for
    // those leaves the round early.
    expectNoLeaks();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // An unsuitable request must be turned down before a signing operation is opened on the
      // token.
      EXPECT_EQ(fake().callCount("C_SignInit"), 0u) << "refused before signing";
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fake().lastSignMechanism(), c.mech);
    EXPECT_FALSE(fake().lastSignHadParameter());
    EXPECT_EQ(fake().lastSignInput(), c.input);
    // This is the mechanism really used, while the logical name below keeps to what was asked.
    // With the fallback they differ: CKM_ECDSA here and ECDSA-SHA384 there.
    EXPECT_EQ(r->P11Mech, mechName(c.mech));
    EXPECT_EQ(r->LogicalMech, c.logical);
    EXPECT_EQ(r->SigFormat, c.keyType == CKK_RSA ? "pkcs1" : "der");
    EXPECT_EQ(r->Sig, expectedSig(c.mech, c.input));
    EXPECT_EQ(r->CertDER, kAuthCert);
    EXPECT_EQ(r->CertFP, codec::hexEncode(*platform::sha256(kAuthCert)));
  }
}

TEST_F(SignTest, OddRawECDSASignatureFromTheCard) {
  useCard(card(CKK_EC));
  // Three bytes cannot be split into two equal halves r and s, so the conversion to DER fails and
  // Sign passes that error on.
  fake().setSignature({1, 2, 3});
  auto r = newClient()->Sign(AuthKeyID, kMessage, "SHA256", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid raw ECDSA signature length");
  expectNoLeaks();
}

TEST_F(SignTest, RsaSignatureIsPassedOnUnchanged) {
  useCard(card(CKK_RSA));
  // A conversion to DER would show at once: it would drop the leading zero byte of an integer and
  // add one before 0x80.
  const Bytes fixed = {0x00, 0x80, 0x01};  // neither trimmed nor DER-wrapped
  fake().setSignature(fixed);
  auto r = newClient()->Sign(SignKeyID, kMessage, "SHA256", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Sig, fixed);
  EXPECT_EQ(r->CertDER, kSignCert);
}

// ---- Keys and certificates -------------------------------------------------------

// The authentication key is EC and the signature key RSA, so the mechanism
// shows which key's type was read.
TEST_F(SignTest, KeyAndCertificateLookups) {
  // A decoy. No row expects it, so its appearance in a result means that the wrong certificate was
  // found.
  const Bytes otherCert = {0x30, 0x01, 0x99};
  struct Case {
    const char* name;
    // Changes the token before it goes into the slot, so the client never sees the card in its
    // unedited state.
    std::function<void(fakep11::Token&)> edit;
    const std::vector<unsigned char>* keyID;
    const char* error;  // nullptr: success with `mech` and `cert`
    CK_MECHANISM_TYPE mech = 0;
    Bytes cert = {};
  };
  // The search goes by identifier first and by label second, separately for the key and for the
  // certificate. The prefix of an error tells the step that failed: "find key", "find cert" or
  // "read key type".
  const Case cases[] = {
      {"both by identifier", [](fakep11::Token&) {}, &AuthKeyID, nullptr, CKM_ECDSA, kAuthCert},
      {"signature key by identifier", [](fakep11::Token&) {}, &SignKeyID, nullptr, CKM_SHA256_RSA_PKCS, kSignCert},
      {"authentication key only by label; certificate still by the asked identifier",
       [&](fakep11::Token& t) {
         // The key moves to identifier 9, where a certificate with other content waits. If the
         // certificate were looked up by the identifier of the key that was found, and not by the
         // one asked for, the decoy would come back.
         objectOf(t, CKO_PRIVATE_KEY, "Authentication").set(CKA_ID, Bytes{9});
         t.objects.push_back(fakep11::certificate({9}, "Nine", otherCert));
       },
       &AuthKeyID, nullptr, CKM_ECDSA, kAuthCert},
      {"signature key only by label",
       [](fakep11::Token& t) { objectOf(t, CKO_PRIVATE_KEY, "Signature").set(CKA_ID, Bytes{9}); }, &SignKeyID,
       nullptr, CKM_SHA256_RSA_PKCS, kSignCert},
      {"certificate only by label",
       [](fakep11::Token& t) { objectOf(t, CKO_CERTIFICATE, "Signature").set(CKA_ID, Bytes{9}); }, &SignKeyID,
       nullptr, CKM_SHA256_RSA_PKCS, kSignCert},
      {"identifier wins over an earlier label match",
       [&](fakep11::Token& t) {
         // Placed in front of all other objects with the right label but the wrong identifier, so
         // a search that tried the label first, or took the first object matching either, would
         // return the decoy.
         t.objects.insert(t.objects.begin(), fakep11::certificate({7}, "Authentication", otherCert));
       },
       &AuthKeyID, nullptr, CKM_ECDSA, kAuthCert},
      {"no key at all", [](fakep11::Token& t) { removeObject(t, CKO_PRIVATE_KEY, "Authentication"); }, &AuthKeyID,
       "find key: private key not found"},
      {"the other key's label does not count",
       [](fakep11::Token& t) { removeObject(t, CKO_PRIVATE_KEY, "Signature"); }, &SignKeyID,
       "find key: private key not found"},
      {"no certificate", [](fakep11::Token& t) { removeObject(t, CKO_CERTIFICATE, "Authentication"); }, &AuthKeyID,
       "find cert: certificate not found"},
      {"certificate without value",
       [](fakep11::Token& t) { objectOf(t, CKO_CERTIFICATE, "Authentication").remove(CKA_VALUE); }, &AuthKeyID,
       "find cert: pkcs11: 0x12: CKR_ATTRIBUTE_TYPE_INVALID"},
      {"key without key type",
       [](fakep11::Token& t) { objectOf(t, CKO_PRIVATE_KEY, "Authentication").remove(CKA_KEY_TYPE); }, &AuthKeyID,
       "read key type: pkcs11: 0x12: CKR_ATTRIBUTE_TYPE_INVALID"},
      {"empty key type",
       [](fakep11::Token& t) { objectOf(t, CKO_PRIVATE_KEY, "Authentication").set(CKA_KEY_TYPE, Bytes{}); },
       &AuthKeyID, "empty CKA_KEY_TYPE"},
      {"secret key type",
       [](fakep11::Token& t) {
         // CKK_GENERIC_SECRET is a valid PKCS #11 key type, 0x10, but not one that can be planned
         // for. The attribute is read without trouble and planSign refuses the value.
         objectOf(t, CKO_PRIVATE_KEY, "Authentication").set(CKA_KEY_TYPE, fakep11::keyTypeBytes(CKK_GENERIC_SECRET));
       },
       &AuthKeyID, "unsupported key type 0x10"},
      {"four-byte key type",
       [](fakep11::Token& t) { objectOf(t, CKO_PRIVATE_KEY, "Signature").set(CKA_KEY_TYPE, Bytes{3, 0, 0, 0}); },
       &SignKeyID, nullptr, CKM_ECDSA, kSignCert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    fakep11::Token t = card(CKK_EC);
    // Must come before the row's edit, which may set the type again. The four-byte row does so: 3,
    // 0, 0, 0 is CKK_EC in little-endian order, and the change from RSA to CKM_ECDSA proves that
    // the short value was read.
    objectOf(t, CKO_PRIVATE_KEY, "Signature").set(CKA_KEY_TYPE, fakep11::keyTypeBytes(CKK_RSA));
    c.edit(t);
    useCard(t);
    auto client = newClient();
    auto r = client->Sign(*c.keyID, kMessage, "SHA256", false);
    expectNoLeaks();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fake().lastSignMechanism(), c.mech);
    EXPECT_EQ(r->CertDER, c.cert);
  }
}

TEST_F(SignTest, KeyNotFoundStaysRecognisable) {
  fakep11::Token t = card(CKK_EC);
  removeObject(t, CKO_PRIVATE_KEY, "Authentication");
  useCard(t);
  auto r = newClient()->Sign(AuthKeyID, kMessage, "SHA256", false);
  ASSERT_FALSE(r);
  // The message has "find key: " in front by now, yet callers can still tell this case apart
  // without comparing text.
  EXPECT_TRUE(r.error().is(ErrPrivateKeyNotFound()));
}

// Module errors on the way; the card is noted first, so that the counts
// start at Sign's own lookups.
TEST_F(SignTest, ModuleErrorsOfTheLookups) {
  struct Case {
    const char* name;
    const char* function;
    // Which call of that function fails. Reading a list or a value takes two calls, one for the
    // length and one for the content, so the third C_GetSlotList opens the second listing.
    // Likewise calls 1 and 2 of C_GetAttributeValue read the certificate, and call 3 is the first
    // for the key type.
    unsigned nth;
    const char* error;  // nullptr: the label search makes up for it
    // Gives the certificate another identifier, so that the search by identifier finds nothing and
    // the label search takes place. Without it there would be no third C_FindObjectsInit to fail.
    bool certOnlyByLabel = false;
  };
  const Case cases[] = {
      {"mechanism list", "C_GetMechanismList", 1, "pkcs11: 0x30: CKR_DEVICE_ERROR"},
      {"second slot list (the scan's)", "C_GetSlotList", 3, "pkcs11: 0x30: CKR_DEVICE_ERROR"},
      // A key search that fails is not an absent key: no label attempt.
      {"key search start", "C_FindObjectsInit", 1, "find key: pkcs11: 0x30: CKR_DEVICE_ERROR"},
      {"key search", "C_FindObjects", 1, "find key: pkcs11: 0x30: CKR_DEVICE_ERROR"},
      // A failed certificate search by identifier still gets the label.
      {"certificate search start", "C_FindObjectsInit", 2, nullptr},
      {"certificate search", "C_FindObjects", 2, nullptr},
      {"certificate label search", "C_FindObjectsInit", 3, "find cert: pkcs11: 0x30: CKR_DEVICE_ERROR", true},
      {"certificate value", "C_GetAttributeValue", 1, "find cert: pkcs11: 0x30: CKR_DEVICE_ERROR"},
      {"key type", "C_GetAttributeValue", 3, "read key type: pkcs11: 0x30: CKR_DEVICE_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    fakep11::Token t = card(CKK_EC);
    if (c.certOnlyByLabel) objectOf(t, CKO_CERTIFICATE, "Authentication").set(CKA_ID, Bytes{9});
    useCard(t);
    auto client = newClient();
    // Has to come before the fault is armed; its own slot listing and searches would otherwise use
    // up the count.
    ASSERT_TRUE(client->ReadDataFile("DATA_FILE"));
    fake().failCall(c.function, c.nth, CKR_DEVICE_ERROR);
    auto r = client->Sign(AuthKeyID, kMessage, "SHA256", false);
    // Proves that the chosen call was reached. A row that expects success would also pass if the
    // fault had never happened.
    EXPECT_EQ(fake().faultsFired(), 1u);
    expectNoLeaks();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->CertDER, kAuthCert);
    }
  }
}

// ---- The mechanism scan ----------------------------------------------------------

TEST_F(SignTest, MechanismListIsReadOncePerCard) {
  useCard(card(CKK_EC, {CKM_ECDSA}, "111"));
  auto client = newClient();
  // SHA384 on a token that has only CKM_ECDSA takes the fallback, and the next step uses that
  // choice to see which scan is in force.
  ASSERT_TRUE(client->Sign(AuthKeyID, kMessage, "SHA384", false));
  // Length and list: one scan is two calls.
  EXPECT_EQ(fake().callCount("C_GetMechanismList"), 2u);

  // The same card keeps its scan, even where the token would now say otherwise.
  fake().setMechanisms(1, {CKM_ECDSA_SHA384});
  ASSERT_TRUE(client->Sign(SignKeyID, kMessage, "SHA384", false));
  // A new scan would have found CKM_ECDSA_SHA384 and used it. The fallback mechanism shows that
  // the remembered list decided, for the other key as well, because the scan belongs to the card
  // and not to a key.
  EXPECT_EQ(fake().lastSignMechanism(), CKM_ECDSA);
  EXPECT_EQ(fake().callCount("C_GetMechanismList"), 2u);

  // Another card is scanned afresh.
  fake().insertToken(1, card(CKK_EC, {CKM_ECDSA, CKM_ECDSA_SHA384}, "222"));
  ASSERT_TRUE(client->Sign(AuthKeyID, kMessage, "SHA384", false));
  EXPECT_EQ(fake().lastSignMechanism(), CKM_ECDSA_SHA384);
  // Two scans of two calls each. The serial changed from 111 to 222, which is what makes this
  // another card although the slot is the same.
  EXPECT_EQ(fake().callCount("C_GetMechanismList"), 4u);
  ASSERT_TRUE(client->Sign(AuthKeyID, kMessage, "SHA384", false));
  EXPECT_EQ(fake().callCount("C_GetMechanismList"), 4u);
  expectNoLeaks();
}

TEST_F(SignTest, TokenWithoutKnownMechanismsIsNotRemembered) {
  // An empty list, and a list whose only entry is one the client does not use. Both count as
  // having nothing to sign with.
  for (const auto& mechs : {std::vector<CK_MECHANISM_TYPE>{}, std::vector<CK_MECHANISM_TYPE>{CKM_SHA1_RSA_PKCS}}) {
    SCOPED_TRACE(mechs.size());
    fake().reset();
    useCard(card(CKK_RSA, mechs));
    auto client = newClient();
    auto r = client->Sign(AuthKeyID, kMessage, "SHA256", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "token supports no known ECDSA or RSA signing mechanism");
    // Left false, so the next Sign scans again. Were the empty result kept, this card would be
    // refused for as long as the client lives.
    EXPECT_FALSE(ClientInternals::of(*client).mechReady);
    expectNoLeaks();

    // The same card, now listing a mechanism, is looked at again.
    fake().setMechanisms(1, kAllMechs);
    EXPECT_TRUE(client->Sign(AuthKeyID, kMessage, "SHA256", false));
  }
}

TEST_F(SignTest, MechSupportedKnowsOnlyTheFiveMechanisms) {
  useCard(card(CKK_RSA, {CKM_SHA256_RSA_PKCS, CKM_ECDSA, CKM_SHA1_RSA_PKCS}));
  auto client = newClient();
  // The answers below come from the scan, and the scan is done by the first Sign, so one signature
  // has to be made before asking.
  ASSERT_TRUE(client->Sign(AuthKeyID, kMessage, "SHA256", false));
  const Client::Impl& impl = ClientInternals::of(*client);
  EXPECT_TRUE(impl.mechSupported(CKM_SHA256_RSA_PKCS));
  EXPECT_TRUE(impl.mechSupported(CKM_ECDSA));
  EXPECT_FALSE(impl.mechSupported(CKM_SHA1_RSA_PKCS)) << "listed, but not one of ours";
  EXPECT_FALSE(impl.mechSupported(CKM_RSA_PKCS));
  EXPECT_FALSE(impl.mechSupported(CKM_SHA384_RSA_PKCS));
  EXPECT_FALSE(impl.mechSupported(CKM_ECDSA_SHA384));
}

// ---- Login -----------------------------------------------------------------------

TEST_F(SignTest, LoginRule) {
  struct Case {
    const char* name;
    fakep11::SignLogin mode;
    CK_RV loginRv;
    const char* failFunction;  // one injected fault, or nullptr
    unsigned failNth;
    CK_RV failRv;
    const char* error;  // nullptr: success
    // The whole exchange in order, which is stricter than the result alone: it also shows that no
    // login was tried where none was due.
    std::vector<std::string> calls;
  };
  // One C_SignInit, then C_Sign for the length and C_Sign for the signature.
  const std::vector<std::string> plain = {"C_SignInit", "C_Sign", "C_Sign"};
  // The refusal comes at the first C_Sign. PKCS #11 ends the signing operation when C_Sign fails,
  // so after the login the client starts over with C_SignInit and does not just repeat C_Sign.
  const std::vector<std::string> withLogin = {"C_SignInit", "C_Sign", "C_Login", "C_SignInit", "C_Sign", "C_Sign"};
  // There is one login and one retry at most. Only CKR_USER_NOT_LOGGED_IN from C_Sign leads to a
  // login; the same code from C_SignInit is returned as it is. CKR_USER_ALREADY_LOGGED_IN counts
  // as a successful login. A failed login carries the prefix "login: ", while errors of the
  // signing calls have none.
  const Case cases[] = {
      {"no login needed", fakep11::SignLogin::NotRequired, CKR_OK, nullptr, 0, 0, nullptr, plain},
      {"one login, then signed", fakep11::SignLogin::UntilLogin, CKR_OK, nullptr, 0, 0, nullptr, withLogin},
      {"already logged in still retries", fakep11::SignLogin::UntilLogin, CKR_USER_ALREADY_LOGGED_IN, nullptr, 0, 0,
       nullptr, withLogin},
      {"second refusal is the module's error", fakep11::SignLogin::Always, CKR_OK, nullptr, 0, 0,
       "pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN", {"C_SignInit", "C_Sign", "C_Login", "C_SignInit", "C_Sign"}},
      {"login refused", fakep11::SignLogin::UntilLogin, CKR_PIN_INCORRECT, nullptr, 0, 0,
       "login: pkcs11: 0xA0: CKR_PIN_INCORRECT", {"C_SignInit", "C_Sign", "C_Login"}},
      {"C_SignInit error never logs in", fakep11::SignLogin::UntilLogin, CKR_OK, "C_SignInit", 1,
       CKR_USER_NOT_LOGGED_IN, "pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN", {"C_SignInit"}},
      {"other C_Sign error", fakep11::SignLogin::UntilLogin, CKR_OK, "C_Sign", 1, CKR_DEVICE_ERROR,
       "pkcs11: 0x30: CKR_DEVICE_ERROR", {"C_SignInit", "C_Sign"}},
      {"not logged in on the second C_Sign of the pair", fakep11::SignLogin::NotRequired, CKR_OK, "C_Sign", 2,
       CKR_USER_NOT_LOGGED_IN, nullptr,
       {"C_SignInit", "C_Sign", "C_Sign", "C_Login", "C_SignInit", "C_Sign", "C_Sign"}},
      {"second C_SignInit fails", fakep11::SignLogin::UntilLogin, CKR_OK, "C_SignInit", 2, CKR_KEY_HANDLE_INVALID,
       "pkcs11: 0x60: CKR_KEY_HANDLE_INVALID", {"C_SignInit", "C_Sign", "C_Login", "C_SignInit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    useCard(card(CKK_EC));
    auto client = newClient();
    fake().setSignLogin(c.mode);
    fake().setLoginRv(c.loginRv);
    if (c.failFunction) fake().failCall(c.failFunction, c.failNth, c.failRv);
    // Forgets what creating the client called, so the list checked below holds the calls of Sign
    // alone.
    fake().clearCalls();
    auto r = client->Sign(AuthKeyID, kMessage, "SHA384", false);
    expectNoLeaks();
    EXPECT_THAT(signCalls(), ElementsAreArray(c.calls));
    if (fake().callCount("C_Login") > 0) {
      // A login as the normal user with a null PIN and length 0 leaves asking for the PIN to the
      // reader or the middleware.
      EXPECT_EQ(fake().lastLoginUser(), CKU_USER);
      EXPECT_TRUE(fake().lastLoginPinNull());
      EXPECT_EQ(fake().lastLoginPinLen(), 0u);
    }
    expectEcOutcome(r, c.error);
  }
}

// Middleware that shows private keys only after login (CKA_PRIVATE keys on a
// token with CKF_LOGIN_REQUIRED): a key not found while nobody is logged in
// is looked for again after one login. Without that flag nothing changes.
TEST_F(SignTest, KeysHiddenUntilLogin) {
  struct Case {
    const char* name;
    bool loginRequired;
    bool keysPresent;
    fakep11::SignLogin mode;
    CK_RV loginRv;
    const char* error;  // nullptr: success
    std::vector<std::string> calls;
  };
  // Here the login comes first, because the key search runs before any C_SignInit. It also takes
  // the place of the login in the sign step, so C_Login appears once.
  const std::vector<std::string> signed_ = {"C_Login", "C_SignInit", "C_Sign", "C_Sign"};
  // The second row is the one that ties both rules together: the token would refuse C_Sign until a
  // login, but the login made for the key search already satisfies it. In the last row the missing
  // flag means that an absent key is final, and nothing of the exchange is called.
  const Case cases[] = {
      {"found after the login", true, true, fakep11::SignLogin::NotRequired, CKR_OK, nullptr, signed_},
      {"the sign step asks for no second login", true, true, fakep11::SignLogin::UntilLogin, CKR_OK, nullptr,
       signed_},
      // (A login without a PIN refused as too short asks for the PIN
      // ourselves: pin_login_test.cpp.)
      {"a refused login is the answer", true, true, fakep11::SignLogin::NotRequired, CKR_PIN_INCORRECT,
       "login: pkcs11: 0xA0: CKR_PIN_INCORRECT", {"C_Login"}},
      {"no key even then", true, false, fakep11::SignLogin::NotRequired, CKR_OK,
       "find key: private key not found", {"C_Login"}},
      {"a token that needs no login is not asked", false, false, fakep11::SignLogin::NotRequired, CKR_OK,
       "find key: private key not found", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    fakep11::Token t = card(CK_KEY_TYPE{CKK_EC});
    if (c.loginRequired) t.flags |= CKF_LOGIN_REQUIRED;
    // The object list is built anew: without the private keys when the row has none, otherwise
    // with both marked private so that the fake hides them until a login.
    std::vector<fakep11::Object> kept;
    for (auto& o : t.objects) {
      const Bytes* cls = o.get(CKA_CLASS);
      // The class is compared in its stored byte form, taken from a temporary object so that the
      // encoding is the fake's own. The pointer from get() points into that temporary and may be
      // used only within this statement.
      const bool isKey = cls && *cls == *fakep11::Object().setUlong(CKA_CLASS, CKO_PRIVATE_KEY).get(CKA_CLASS);
      if (isKey && !c.keysPresent) continue;
      if (isKey) o.set(CKA_PRIVATE, Bytes{1});
      kept.push_back(o);
    }
    t.objects = kept;
    useCard(t);
    auto client = newClient();
    fake().setSignLogin(c.mode);
    fake().setLoginRv(c.loginRv);
    fake().clearCalls();
    auto r = client->Sign(AuthKeyID, kMessage, "SHA384", false);
    expectNoLeaks();
    EXPECT_THAT(signCalls(), ElementsAreArray(c.calls));
    expectEcOutcome(r, c.error);
  }
}

TEST(IsUserNotLoggedIn, ThroughWrappingByCode) {
  EXPECT_TRUE(isUserNotLoggedIn(rvError(CKR_USER_NOT_LOGGED_IN)));
  // Two layers of wrapping, since errors gain a prefix at each step they pass and the login rule
  // must still see the code underneath.
  EXPECT_TRUE(isUserNotLoggedIn(Error::wrap("a: ", Error::wrap("b: ", rvError(CKR_USER_NOT_LOGGED_IN)))));
  EXPECT_FALSE(isUserNotLoggedIn(rvError(CKR_USER_ALREADY_LOGGED_IN)));
  EXPECT_FALSE(isUserNotLoggedIn(Error("pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN"))) << "the text alone is no code";
}

// The label is the second way to find a key or certificate. Any identifier other than SignKeyID,
// the empty one included, gives "Authentication", so there is no error case for callers to handle.
TEST(LabelForKey, OnlyTheSignatureIdentifierIsSignature) {
  EXPECT_EQ(labelForKey(SignKeyID), "Signature");
  EXPECT_EQ(labelForKey(AuthKeyID), "Authentication");
  EXPECT_EQ(labelForKey(Bytes{3}), "Authentication");
  EXPECT_EQ(labelForKey(Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0}), "Authentication");
  EXPECT_EQ(labelForKey(Bytes{}), "Authentication");
}

// ---- Client state ----------------------------------------------------------------

TEST_F(SignTest, NoCardAndClosedClient) {
  fakep11::Slot reader;
  // A reader without a card: the slot exists but has no token, which is a different state from an
  // empty slot list.
  reader.id = 1;
  fake().setSlots({reader});
  auto client = newClient();
  auto noCard = client->Sign(AuthKeyID, kMessage, "SHA384", false);
  ASSERT_FALSE(noCard);
  EXPECT_EQ(noCard.error().message(), "no token present");

  ASSERT_TRUE(client->Close());
  // Counted after Close, which makes calls of its own. An equal count at the end shows that a
  // closed client answers before it touches the module.
  const unsigned calls = fake().totalCalls();
  auto closed = client->Sign(AuthKeyID, kMessage, "SHA384", false);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrClosed()));
  EXPECT_EQ(fake().totalCalls(), calls);
}

// While the card waits for the PIN (C_Sign blocked), Sign holds the operation
// lock but not the mechanism lock; both are free afterwards.
TEST_F(SignTest, HoldsTheOperationLockThroughoutTheSignature) {
  useCard(card(CKK_EC));
  auto client = newClient();
  Client::Impl& impl = ClientInternals::of(*client);
  fake().blockNextSign();
  // Sign runs in a thread of its own because it will block inside C_Sign, and because the locks
  // have to be tried from a thread that does not hold them.
  auto signing = std::async(std::launch::async, [&] { return client->Sign(AuthKeyID, kMessage, "SHA384", false); });
  // Without this wait the lock could be tried before Sign has taken it, and the check would fail
  // by chance. The limit keeps a Sign that never reaches the token from hanging the test here.
  ASSERT_TRUE(fake().waitSignEntered(10s));
  EXPECT_FALSE(impl.opMu.try_lock());
  ASSERT_TRUE(impl.mechMu.try_lock());
  // The successful try_lock made this thread the owner, so the lock has to be given back before
  // others can use it.
  impl.mechMu.unlock();
  fake().releaseSign();
  // Waits for the thread to finish, so that Sign has returned and released its locks before the
  // operation lock is tried again.
  auto r = signing.get();
  EXPECT_TRUE(r) << r.error().message();
  ASSERT_TRUE(impl.opMu.try_lock());
  impl.opMu.unlock();
  expectNoLeaks();
}

// ---- Raw ECDSA to DER ------------------------------------------------------------

TEST(RawECDSAToDER, Vectors) {
  struct Case {
    const char* name;
    Bytes raw;
    Bytes der;
  };
  // An INTEGER is signed and as short as possible: leading zeros go, and one zero byte returns
  // when the top bit is set. For 80 01 this gives 02 02 00 80 and 02 01 01, seven content bytes.
  // In the P-256 row r takes 2 + 33 bytes and s, having lost its zero, 2 + 31, together 68 or
  // 0x44. From 128 on, a length needs extra bytes: 138 is 81 8a and 408 is 82 01 98.
  const Case cases[] = {
      {"one byte each", hex("0102"), hex("3006020101020102")},
      {"high bit gets a zero byte", hex("8001"), hex("300702020080020101")},
      {"zero is 00", hex("00000000"), hex("3006020100020100")},
      {"leading zeros dropped, one kept before a high bit", hex("0000007f00000080"),
       hex("300702017f02020080")},
      {"P-256 size, r with a high bit", cat(Bytes(32, 0xFF), cat(Bytes{0x00, 0x01}, Bytes(30, 0x02))),
       cat(hex("3044022100"), cat(Bytes(32, 0xFF), cat(hex("021f01"), Bytes(30, 0x02))))},
      // 2 × (2 + 67) = 138 content bytes: a long-form length.
      {"P-521 size", Bytes(132, 0x81),
       cat(hex("30818a024300"), cat(Bytes(66, 0x81), cat(hex("024300"), Bytes(66, 0x81))))},
      // 2 × (3 + 201) = 408: two length bytes, and each INTEGER has long form too.
      {"long halves", Bytes(400, 0x80),
       cat(hex("308201980281c900"), cat(Bytes(200, 0x80), cat(hex("0281c900"), Bytes(200, 0x80))))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto der = RawECDSAToDER(c.raw);
    ASSERT_TRUE(der) << der.error().message();
    // Compared as hex text, so that a mismatch prints as readable strings.
    EXPECT_EQ(codec::hexEncode(*der), codec::hexEncode(c.der));
    // And back, each half at its own size again.
    auto raw = DERECDSAToRaw(c.der, c.raw.size() / 2);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(codec::hexEncode(*raw), codec::hexEncode(c.raw));
  }
  // Nothing at all and two odd lengths. An empty input has an even length but no r and s, so it
  // needs its own refusal.
  for (const Bytes& bad : {Bytes{}, Bytes{1, 2, 3}, Bytes{1}}) {
    auto der = RawECDSAToDER(bad);
    ASSERT_FALSE(der);
    EXPECT_EQ(der.error().message(), "invalid raw ECDSA signature length");
  }
}

// What a JOSE-style verifier needs: halves of the curve's size, short ones
// padded in front; anything but one SEQUENCE of two non-negative INTEGERs
// that fit is refused.
TEST(DERECDSAToRaw, PadsShortHalvesAndRefusesWhatDoesNotFit) {
  // The INTEGERs 1 and 2 take one byte each in DER and are widened to the four bytes asked for,
  // which gives eight bytes in all.
  auto padded = DERECDSAToRaw(hex("3006020101020102"), 4);
  ASSERT_TRUE(padded);
  EXPECT_EQ(codec::hexEncode(*padded), "0000000100000002");
  // Each row breaks one rule. In "negative r" the content 81 has its top bit set and no zero byte
  // before it. In "r longer than the half" the value 01 02 needs two bytes where one is allowed.
  // In "length past the end" the header promises eight bytes and six follow. The length byte 80
  // means an open end, which BER has and DER forbids.
  const struct {
    const char* name;
    Bytes der;
    std::size_t half;
  } bad[] = {
      {"empty", {}, 32},
      {"not a sequence", hex("3106020101020102"), 32},
      {"one integer", hex("3003020101"), 32},
      {"three integers", hex("3009020101020102020103"), 32},
      {"negative r", hex("3006020181020102"), 32},
      {"empty integer", hex("30050200020102"), 32},
      {"r longer than the half", hex("300702020102020103"), 1},
      {"bytes after the sequence", hex("300602010102010200"), 32},
      {"length past the end", hex("3008020101020102"), 32},
      {"indefinite length", hex("3080020101020102"), 32},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto raw = DERECDSAToRaw(c.der, c.half);
    ASSERT_FALSE(raw);
    // One text for all of them: the caller learns that the signature is unusable, not which rule
    // it broke.
    EXPECT_EQ(raw.error().message(), "invalid DER ECDSA signature");
  }
}

}  // namespace
}  // namespace velora::p11
