// The card's evidence: every data object by label in one session, the photo
// only when asked, optional objects only when present, the chip's challenge
// signed only when asked and the chip key is there, and failures that name
// the object.
#include <gmock/gmock.h>

#include "p11_test_util.hpp"

namespace velora::p11 {
namespace {

using fakep11::Generation;
using testing::newClient;
using testing::removeObject;

const Bytes kChallenge = [] {
  Bytes c(kChallengeSize);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<unsigned char>(0xC0 ^ i);
  return c;
}();

class EvidenceTest : public velora::testing::FakeP11Test {
 protected:
  static void insert(fakep11::Token t) {
    fakep11::Slot s;
    s.id = 1;
    s.token = std::move(t);
    fake().setSlots({s});
  }
  static fakep11::Token card(Generation g) { return fakep11::belgianCardWithEvidence("592123456789", g); }
};

TEST_F(EvidenceTest, EveryObjectAsTheCardHoldsIt) {
  struct Case {
    const char* name;
    Generation gen;
    bool withPhoto;
    bool challenge;
    bool chipAnswers;  // a chip key is on the card and a challenge was sent
  } cases[] = {
      {"1.7", Generation::Applet17, true, false, false},
      {"1.7 with a challenge: no chip key, no answer, no error", Generation::Applet17, true, true, false},
      {"1.8 without a challenge: the chip is not asked", Generation::Applet18, true, false, false},
      {"1.8 with a challenge", Generation::Applet18, true, true, true},
      {"1.8 without the photo", Generation::Applet18, false, true, true},
  };
  const Bytes chipAnswer(96, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    insert(card(c.gen));
    fake().setSignature(chipAnswer);
    auto client = newClient();
    fake().clearCalls();

    auto ev = client->ReadEvidence(c.withPhoto, c.challenge ? kChallenge : Bytes{});
    ASSERT_TRUE(ev) << ev.error().message();
    const auto file = [&](const char* label) { return fakep11::evidenceFile(c.gen, label); };
    EXPECT_EQ(ev->IdentityFile, file("DATA_FILE"));
    EXPECT_EQ(ev->IdentitySig, file("SIGN_DATA_FILE"));
    EXPECT_EQ(ev->AddressFile, file("ADDRESS_FILE"));
    EXPECT_EQ(ev->AddressSig, file("SIGN_ADDRESS_FILE"));
    EXPECT_EQ(ev->RRNCert, file("CERT_RN_FILE"));
    EXPECT_EQ(ev->Photo, c.withPhoto ? std::optional<Bytes>(file("PHOTO_FILE")) : std::nullopt);
    EXPECT_EQ(ev->CardData, std::optional<Bytes>(file("CARD_DATA")));
    EXPECT_EQ(ev->BasicKey,
              c.gen == Generation::Applet18 ? std::optional<Bytes>(file("BASIC_KEY_FILE")) : std::nullopt);

    if (c.chipAnswers) {
      EXPECT_EQ(ev->ChallengeSig, std::optional<Bytes>(chipAnswer));
      // Raw ECDSA over exactly the challenge, no parameter, no hashing here.
      EXPECT_EQ(fake().lastSignMechanism(), CKM_ECDSA);
      EXPECT_FALSE(fake().lastSignHadParameter());
      EXPECT_EQ(fake().lastSignInput(), kChallenge);
    } else {
      EXPECT_FALSE(ev->ChallengeSig);
      EXPECT_EQ(fake().callCount("C_SignInit"), 0u);
    }
    EXPECT_EQ(fake().callCount("C_OpenSession"), 1u) << "one card session";
    EXPECT_EQ(fake().callCount("C_Login"), 0u);
    expectNoLeaks();
  }
}

TEST_F(EvidenceTest, OptionalObjectsMayBeMissing) {
  fakep11::Token t = card(Generation::Applet18);
  removeObject(t, CKO_DATA, "CARD_DATA");
  removeObject(t, CKO_DATA, "BASIC_KEY_FILE");
  insert(std::move(t));
  auto ev = newClient()->ReadEvidence(true, {});
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_FALSE(ev->CardData);
  EXPECT_FALSE(ev->BasicKey);
  EXPECT_EQ(ev->IdentitySig, fakep11::evidenceFile(Generation::Applet18, "SIGN_DATA_FILE"));
}

// A missing required object fails the read, and the error says which.
TEST_F(EvidenceTest, MissingRequiredObjectIsNamed) {
  for (const char* label : {"DATA_FILE", "SIGN_DATA_FILE", "ADDRESS_FILE", "SIGN_ADDRESS_FILE", "CERT_RN_FILE",
                            "PHOTO_FILE"}) {
    SCOPED_TRACE(label);
    fakep11::Token t = card(Generation::Applet18);
    removeObject(t, CKO_DATA, label);
    insert(std::move(t));
    auto client = newClient();
    auto ev = client->ReadEvidence(true, kChallenge);
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().message(), std::string(label) + ": data object not found");
    EXPECT_EQ(fake().callCount("C_Sign"), 0u) << "no challenge spent on a failed read";
    expectNoLeaks();
  }
  // Without the photo asked for, a card without one is fine.
  fakep11::Token t = card(Generation::Applet18);
  removeObject(t, CKO_DATA, "PHOTO_FILE");
  insert(std::move(t));
  EXPECT_TRUE(newClient()->ReadEvidence(false, {}));
}

// A chip that wants a PIN (past its allowance of challenges) fails the read:
// no PIN is asked for in a read.
TEST_F(EvidenceTest, ChipRefusalIsAnErrorWithoutLogin) {
  insert(card(Generation::Applet18));
  fake().setSignLogin(fakep11::SignLogin::Always);
  auto ev = newClient()->ReadEvidence(true, kChallenge);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), "chip challenge: pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN");
  EXPECT_EQ(fake().callCount("C_Login"), 0u);
  expectNoLeaks();
}

TEST_F(EvidenceTest, NoCardAndClosedClient) {
  fakep11::Slot reader;
  reader.id = 1;
  fake().setSlots({reader});
  auto client = newClient();
  EXPECT_EQ(client->ReadEvidence(true, {}).error().message(), "no token present");
  ASSERT_TRUE(client->Close());
  const unsigned calls = fake().totalCalls();
  EXPECT_TRUE(client->ReadEvidence(true, {}).error().is(ErrClosed()));
  EXPECT_EQ(fake().totalCalls(), calls);
}

}  // namespace
}  // namespace velora::p11
