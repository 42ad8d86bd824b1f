// The PC/SC client over the fake SCard: how files are read (each selected
// once, the card's largest block, the end from the card's answer), 61xx and
// 6Cxx, a card taken out, a reader held by another program, faults in every
// SCard call, and the PIN check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "pcsc/apdu.hpp"
#include "pcsc/client.hpp"
#include "pcsc/fake_scard.hpp"
#include "pcsc/layout.hpp"

namespace velora::pcsc {
namespace {

using fakescard::Bytes;
using fakescard::fake;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

Bytes pattern(std::size_t n, unsigned char seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
  return b;
}

fakescard::Path path(const std::array<std::uint16_t, 2>& p) { return {p[0], p[1]}; }

class PcscClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    client = Client::New();
  }
  void TearDown() override {
    (void)client->Close();
    // Every handle the client took is given back on every way out.
    EXPECT_EQ(fake().connections, 0);
    EXPECT_EQ(fake().transactions, 0);
    EXPECT_EQ(fake().contexts, 0);
  }
  fakescard::Card& card() { return *fake().card; }
  // A card with every file of the layout (the 1.8 basic key too).
  void fullCard() {
    unsigned char seed = 1;
    for (const CardFile& f : kDataFiles) card().files[path(f.path)] = pattern(100 + seed * 150, seed), ++seed;
    for (const CertFile& f : kCertFiles) card().files[path(f.path)] = pattern(900 + seed, seed), ++seed;
    card().cardData = pattern(28, 0x53);
    card().challengeAnswer = pattern(96, 0x77);
  }
  std::size_t selects() const {
    return static_cast<std::size_t>(std::count_if(fake().apdus.begin(), fake().apdus.end(),
                                                  [](const Bytes& a) { return a[1] == 0xA4; }));
  }
  std::shared_ptr<Client> client;
};

// APDUs of a read once the card's block is known: one SELECT, the whole
// blocks, then a block the card shortens with 6Cxx (2) or 6B00 at the end (1).
std::size_t expectedApdus(std::size_t size, std::size_t block) {
  return 1 + size / block + (size % block ? 2 : 1);
}

TEST_F(PcscClient, ReadsFilesWholeInTheCardsLargestBlock) {
  struct Case {
    std::size_t size, maxBlock;
  };
  const Case cases[] = {{0, 256}, {1, 256},   {200, 256}, {256, 256}, {600, 256},  {3000, 256},
                        {248, 248}, {600, 248}, {496, 248}, {129, 128}, {1000, 128}, {255, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << ", card's block " << c.maxBlock);
    fake().reset();
    client = Client::New();
    card().maxBlock = c.maxBlock;
    const Bytes content = pattern(c.size, 3);
    card().files[path(kIdentityFile.path)] = content;
    card().files[path(kPhotoFile.path)] = pattern(3000, 4);
    // A fresh client may pay one APDU more: a short answer may be the end
    // of the file or the card's largest block, and the next read tells.
    // Once a longer file has shown the block, the read costs no more.
    for (int round = 0; round < 2; ++round) {
      fake().apdus.clear();
      auto r = client->ReadDataFile("DATA_FILE");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, content);
      EXPECT_EQ(selects(), 1u);
      EXPECT_EQ(client->LastApduCount(), fake().apdus.size());
      const std::size_t expected = expectedApdus(c.size, c.maxBlock);
      if (round == 1) {
        EXPECT_EQ(client->LastApduCount(), expected);
      } else {
        EXPECT_LE(client->LastApduCount(), expected + 1);
        ASSERT_TRUE(client->ReadDataFile("PHOTO_FILE"));
      }
    }
    (void)client->Close();
  }
}

TEST_F(PcscClient, ChallengeAnswerComesInPiecesAndCardDataAfterItsLength) {
  fullCard();
  card().responseChunk = 40;         // 61xx, then GET RESPONSE three times
  card().cardData = pattern(31, 9);  // a longer answer than a 1.7 card's: 6C1F
  const Bytes challenge(card::kChallengeSize, 0xAB);
  auto ev = client->ReadEvidence(true, challenge);
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->ChallengeSig, card().challengeAnswer);
  EXPECT_EQ(ev->CardData, card().cardData);
  EXPECT_EQ(ev->IdentityFile, card().files[path(kIdentityFile.path)]);
  EXPECT_EQ(ev->RRNCert, card().files[path(kRRNCertFile.path)]);
  EXPECT_EQ(ev->BasicKey, card().files[path(kBasicKeyFile.path)]);
  EXPECT_EQ(ev->Photo, card().files[path(kPhotoFile.path)]);
  // Every file selected once, in one transaction.
  EXPECT_EQ(selects(), 7u);
}

TEST_F(PcscClient, EvidenceOfA17CardHasNoBasicKeyAndAsksNoChallenge) {
  fullCard();
  card().files.erase(path(kBasicKeyFile.path));
  auto ev = client->ReadEvidence(false, Bytes(card::kChallengeSize, 1));
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_FALSE(ev->BasicKey);
  EXPECT_FALSE(ev->ChallengeSig);
  EXPECT_FALSE(ev->Photo);
  for (const Bytes& a : fake().apdus) EXPECT_NE(a[1], 0x88) << "INTERNAL AUTHENTICATE sent";
}

TEST_F(PcscClient, CertificatesHaveTheModulesLabelsAndIDs) {
  fullCard();
  card().files.erase(path(kCertFiles[1].path));  // no signature certificate
  auto certs = client->ReadCertificates();
  ASSERT_TRUE(certs) << certs.error().message();
  std::vector<std::string> seen;
  for (const auto& c : *certs) seen.push_back(c.Label + "/" + c.IDHex);
  EXPECT_THAT(seen, ElementsAre("Authentication/0200000000000000", "CA/0400000000000000", "Root/0600000000000000"));
  EXPECT_EQ((*certs)[0].DER, card().files[path(kCertFiles[0].path)]);
  EXPECT_EQ((*certs)[0].Fingerprint.size(), 64u);
}

TEST_F(PcscClient, MissingFileAndUnknownLabelAreNamed) {
  fullCard();
  card().files.erase(path(kAddressFile.path));
  EXPECT_EQ(client->ReadDataFile("ADDRESS_FILE").error().message(), "ADDRESS_FILE: data object not found");
  EXPECT_EQ(client->ReadDataFile("carddata_appl_version").error().message(),
            "carddata_appl_version: data object not found");
  EXPECT_EQ(client->ReadEvidence(false, {}).error().message(), "ADDRESS_FILE: data object not found");
}

TEST_F(PcscClient, CardTakenOutMidReadIsAnErrorAndTheNextReadAfterInsertionWorks) {
  fullCard();
  const fakescard::Card inserted = card();
  fake().removeAtTransmit = 3;
  auto r = client->ReadDataFile("PHOTO_FILE");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCardRemoved())) << r.error().message();
  EXPECT_EQ(fake().connections, 0);
  EXPECT_EQ(fake().transactions, 0);
  EXPECT_TRUE(client->ReadDataFile("PHOTO_FILE").error().is(ErrNoCard()));
  fake().card = inserted;
  fake().removeAtTransmit = 0;
  auto again = client->ReadDataFile("PHOTO_FILE");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, inserted.files.at(path(kPhotoFile.path)));
}

TEST_F(PcscClient, ReaderHeldByAnotherProgramIsTriedAgainUntilTheDeadline) {
  fullCard();
  fake().sharingViolations = 3;
  auto r = client->ReadDataFile("DATA_FILE", std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().message();

  fake().heldForGood = true;
  auto held = client->ReadDataFile("DATA_FILE", std::chrono::steady_clock::now() + std::chrono::milliseconds(120));
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is(ErrReaderHeld()));
  EXPECT_EQ(held.error().message(), "pcsc: the reader is held by another program");
}

TEST_F(PcscClient, StatusShowsTheReaderAndTheBelgianCard) {
  auto st = client->StatusDetailed();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->readerPresent);
  EXPECT_TRUE(st->tokenPresent);
  EXPECT_EQ(st->slot->description, "Fake Reader 0");
  EXPECT_EQ(st->token->label, "BELPIC");
  EXPECT_EQ(fake().apdus.size(), 0u) << "a status costs no APDU";

  card().atr = {0x3B, 0x8F, 0x80, 0x01};  // another card
  st = client->StatusDetailed();
  EXPECT_FALSE(st->tokenPresent);
  // Another ATR and no identity file: not a card of ours.
  EXPECT_TRUE(client->ReadDataFile("DATA_FILE").error().is(ErrNoCard()));
  // Another ATR, yet the identity file: read.
  card().files[path(kIdentityFile.path)] = pattern(10, 1);
  EXPECT_TRUE(client->ReadDataFile("DATA_FILE"));

  fake().readers.clear();
  fake().card.reset();
  st = client->StatusDetailed();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->readerPresent);
  EXPECT_FALSE(st->tokenPresent);
}

TEST_F(PcscClient, NoPcscServiceIsAMachineWithoutReaders) {
  // Windows stops its smart-card service while no reader is plugged in.
  fake().failCall(1, 0x8010001D);  // SCARD_E_NO_SERVICE, from SCardEstablishContext
  auto st = client->StatusDetailed();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->readerPresent);
  // The service is back: the next call establishes the context and finds the card.
  st = client->StatusDetailed();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->tokenPresent);
}

TEST_F(PcscClient, SigningNeedsAModule) {
  auto r = client->Sign(Bytes{2}, Bytes(32), "SHA256", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(card::ErrSigningNeedsModule()));
  EXPECT_EQ(r.error().message(), "signing needs the eID middleware or OpenSC");
}

TEST_F(PcscClient, AFaultInAnySCardCallIsAnErrorAndLeavesNothingOpen) {
  fullCard();
  const Bytes challenge(card::kChallengeSize, 5);
  // Fail the n-th SCard call for n = 1, 2, ... until the read needs fewer.
  for (unsigned n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "call " << n);
    fake().failCall(n, 0x80100013);  // SCARD_F_COMM_ERROR
    auto ev = client->ReadEvidence(true, challenge);
    EXPECT_EQ(fake().connections, 0);
    EXPECT_EQ(fake().transactions, 0);
    if (ev) {
      EXPECT_GT(n, 10u);
      break;
    }
    EXPECT_THAT(ev.error().message(), ::testing::HasSubstr("0x80100013: SCARD_F_COMM_ERROR"));
    ASSERT_LT(n, 200u);
  }
}

TEST_F(PcscClient, ClosedClientAnswersClosed) {
  (void)client->Close();
  EXPECT_TRUE(client->ReadDataFile("DATA_FILE").error().is(card::ErrClosed()));
  EXPECT_TRUE(client->Status().error().is(card::ErrClosed()));
}

TEST(PinBlock, IsFormat2) {
  EXPECT_THAT(*pinBlock("1234"), ElementsAre(0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_THAT(*pinBlock("12345"), ElementsAre(0x25, 0x12, 0x34, 0x5F, 0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_THAT(*pinBlock("123456789012"), ElementsAre(0x2C, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0xFF));
  for (const char* bad : {"", "123", "1234567890123", "12a4", "12 34"}) EXPECT_FALSE(pinBlock(bad)) << bad;
}

TEST_F(PcscClient, VerifyPinGivesTheCardsOwnAnswer) {
  using O = PinCheck::Outcome;
  struct Step {
    const char* pin;
    O outcome;
    int tries;
  };
  // Right, then wrong down to blocked; a right PIN then no longer helps.
  const Step steps[] = {{"1234", O::Verified, -1}, {"1111", O::Wrong, 2}, {"1234", O::Verified, -1},
                        {"0000", O::Wrong, 2},     {"0001", O::Wrong, 1}, {"0002", O::Blocked, 0},
                        {"1234", O::Blocked, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pin);
    auto r = client->VerifyPin(s.pin);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->outcome, s.outcome);
    EXPECT_EQ(r->triesLeft, s.tries);
  }
  EXPECT_THAT(fake().apdus.front(), ElementsAre(0x00, 0x20, 0x00, 0x01, 0x08, 0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF));
  EXPECT_FALSE(client->VerifyPin("12"));
}

// Every reader with its card, for the card events.
TEST_F(PcscClient, ReadersShowEachReaderWithItsCardAndTheStatus) {
  fake().addReader("Fake Reader 1");
  auto v = client->Readers(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->readers.size(), 2u);
  EXPECT_EQ(v->readers[0].name, "Fake Reader 0");
  EXPECT_TRUE(v->readers[0].cardPresent);
  ASSERT_TRUE(v->readers[0].token);
  EXPECT_EQ(v->readers[0].token->label, "BELPIC");
  EXPECT_EQ(v->readers[0].cardId, "3b9813400aa503010101ad1311") << "the ATR";
  EXPECT_FALSE(v->readers[1].cardPresent);
  EXPECT_TRUE(v->status.tokenPresent);
  EXPECT_EQ(v->status.slot->description, "Fake Reader 0");
  EXPECT_TRUE(client->LastStatus()->tokenPresent);

  // Another kind of card: a card, but nothing /status shows.
  fakescard::Card other;
  other.atr = {0x3B, 0x00};
  fake().insert(other);
  v = client->Readers(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->readers[0].cardPresent);
  EXPECT_FALSE(v->readers[0].token);
  EXPECT_FALSE(v->status.tokenPresent);
}

TEST_F(PcscClient, ReadersAskAServiceThatCameBackAgainAtOnce) {
  ASSERT_TRUE(client->Readers(std::chrono::steady_clock::now() + 1s));
  fake().setService(false);
  fake().setService(true);
  // The client's context died with the service; the view is of now.
  auto v = client->Readers(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->status.tokenPresent);
  fake().setService(false);
  v = client->Readers(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(v) << "no service: no readers, no error";
  EXPECT_TRUE(v->readers.empty());
}

}  // namespace
}  // namespace velora::pcsc
