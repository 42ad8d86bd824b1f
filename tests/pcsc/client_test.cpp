// The PC/SC client over the fake SCard: how files are read (each selected
// once, the card's largest block, the end from the card's answer), 61xx and
// 6Cxx, a card taken out, a reader held by another program, faults in every
// SCard call, and the PIN check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "pcsc/apdu.hpp"
#include "pcsc/atr.hpp"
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

// A DER SEQUENCE of `n` content bytes, as a certificate starts.
Bytes der(std::size_t n, unsigned char seed) {
  Bytes b{0x30, 0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF)};
  const Bytes body = pattern(n, seed);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A certificate file as the card holds it: the DER, then `zeros` zero bytes.
Bytes padded(const Bytes& content, std::size_t zeros) {
  Bytes b = content;
  b.resize(b.size() + zeros, 0x00);
  return b;
}

// GET CARD DATA's 28 bytes of a card of this applet byte (0x17, 0x18).
Bytes cardData(unsigned char applet) {
  Bytes b = pattern(28, 0x53);
  b[kCardDataAppletByte] = applet;
  return b;
}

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
  // An applet 1.8 card with every file of the layout (the basic key too),
  // its certificates padded as the card pads them.
  void fullCard() {
    unsigned char seed = 1;
    for (const CardFile& f : kDataFiles) card().files[path(f.path)] = pattern(100 + seed * 150, seed), ++seed;
    card().files[path(kRRNCertFile.path)] = padded(der(700, seed++), 1100);
    for (const CertFile& f : kCertFiles) card().files[path(f.path)] = padded(der(900 + seed, seed), 1100), ++seed;
    card().atr = fakescard::kApplet18ATR;
    card().cardData = cardData(0x18);
    card().challengeAnswer = pattern(96, 0x77);
  }
  // The DER a padded certificate file of the card starts with.
  Bytes derIn(const std::array<std::uint16_t, 2>& p) {
    const Bytes& f = card().files[path(p)];
    return Bytes(f.begin(), f.begin() + 4 + (f[2] << 8 | f[3]));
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
  const Case cases[] = {{1, 256},   {200, 256}, {256, 256}, {600, 256},  {3000, 256}, {248, 248},
                        {600, 248}, {496, 248}, {129, 128}, {1000, 128}, {255, 128}};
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

TEST(PcscApdu, CommandsHaveTheManualsForms) {
  const Bytes challenge = pattern(card::kChallengeSize, 0x40);
  Bytes auth{0x00, 0x88, 0x02, 0x81, 0x32, 0x94, 0x30};
  auth.insert(auth.end(), challenge.begin(), challenge.end());
  EXPECT_EQ(apdu::internalAuthenticate(challenge), auth);  // no Le: case 4 under T=0
  EXPECT_THAT(apdu::getCardData(apdu::CardDataForm::Legacy), ElementsAre(0x80, 0xE4, 0x00, 0x00, 0x1C));
  EXPECT_THAT(apdu::getCardData(apdu::CardDataForm::WithPinTries), ElementsAre(0x80, 0xE4, 0x00, 0x01, 0x1F));
  const std::uint16_t id[] = {0xDF01, 0x4031};
  EXPECT_THAT(apdu::selectPath(id), ElementsAre(0x00, 0xA4, 0x08, 0x0C, 0x04, 0xDF, 0x01, 0x40, 0x31));
}

TEST_F(PcscClient, ChallengeAnswerComesInPiecesAfterTheDocumentedCommand) {
  fullCard();
  card().responseChunk = 40;  // 61xx, then GET RESPONSE three times
  const Bytes challenge(card::kChallengeSize, 0xAB);
  auto ev = client->ReadEvidence(true, challenge);
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->ChallengeSig, card().challengeAnswer);
  EXPECT_EQ(ev->IdentityFile, card().files[path(kIdentityFile.path)]);
  EXPECT_EQ(ev->BasicKey, card().files[path(kBasicKeyFile.path)]);
  EXPECT_EQ(ev->Photo, card().files[path(kPhotoFile.path)]);
  // The RRN certificate as the module gives it: the DER, not the padding.
  EXPECT_EQ(ev->RRNCert, derIn(kRRNCertFile.path));
  // Every file selected once, in one transaction.
  EXPECT_EQ(selects(), 7u);
  const auto sent = std::find_if(fake().apdus.begin(), fake().apdus.end(), [](const Bytes& a) { return a[1] == 0x88; });
  ASSERT_NE(sent, fake().apdus.end());
  EXPECT_EQ(*sent, apdu::internalAuthenticate(challenge));
}

TEST_F(PcscClient, CardDataIsTheMiddlewaresFormForTheApplet) {
  struct Case {
    unsigned char applet;
    int tries;
    std::size_t size;
    std::size_t commands;  // GET CARD DATA sent
  };
  // 1.7: the 28 bytes; 1.8: P2 01's 31, byte 29 the tries the card counts now.
  const Case cases[] = {{0x17, 3, 28, 1}, {0x18, 3, 31, 2}, {0x18, 1, 31, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "applet " << std::hex << int(c.applet) << ", tries " << c.tries);
    fake().reset();
    client = Client::New();
    fullCard();
    card().cardData = cardData(c.applet);
    card().tries = c.tries;
    if (c.applet == 0x17) card().files.erase(path(kBasicKeyFile.path));
    auto ev = client->ReadEvidence(false, {});
    ASSERT_TRUE(ev) << ev.error().message();
    ASSERT_TRUE(ev->CardData);
    ASSERT_EQ(ev->CardData->size(), c.size);
    EXPECT_TRUE(std::equal(card().cardData.begin(), card().cardData.end(), ev->CardData->begin()));
    if (c.size == 31) {
      EXPECT_THAT(Bytes(ev->CardData->begin() + 28, ev->CardData->end()), ElementsAre(c.tries, 0xFF, 0xFF));
    }
    EXPECT_EQ(std::count_if(fake().apdus.begin(), fake().apdus.end(), [](const Bytes& a) { return a[1] == 0xE4; }),
              static_cast<std::ptrdiff_t>(c.commands));
    (void)client->Close();
  }
}

TEST_F(PcscClient, AnEmptyAnswerToTheFirstReadIsAnError) {
  // No file of the card is empty: 6B00 at offset 0 is the card refusing the
  // read, as the middleware takes it, not a file of no bytes.
  card().files[path(kIdentityFile.path)] = {};
  auto r = client->ReadDataFile("DATA_FILE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DATA_FILE: card answered 6B00 to READ BINARY");
}

TEST_F(PcscClient, ASlowCardEndsAtTheDeadlineAndGivesTheCardBack) {
  // One byte per READ BINARY: a 3000-byte photo would take 3001 APDUs. The
  // card turns slow at its tenth answer, which comes after the deadline.
  card().maxBlock = 1;
  card().files[path(kPhotoFile.path)] = pattern(3000, 2);
  card().files[path(kIdentityFile.path)] = pattern(10, 3);
  fake().slowFromTransmit = 10;
  fake().slowUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  auto r = client->ReadDataFile("PHOTO_FILE", fake().slowUntil);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(card::ErrCardBusy())) << r.error().message();
  EXPECT_EQ(r.error().message(), "PHOTO_FILE: pcsc: the card did not answer before the request's deadline: card busy");
  EXPECT_EQ(fake().apdus.size(), 10u);
  EXPECT_EQ(fake().transactions, 0);
  EXPECT_EQ(fake().connections, 0);
  // The lock is free: the next request is served at once.
  fake().slowFromTransmit = 0;
  auto next = client->ReadDataFile("DATA_FILE", std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(next) << next.error().message();
}

TEST_F(PcscClient, EvidenceOfA17CardHasNoBasicKeyAndAsksNoChallenge) {
  fullCard();
  card().files.erase(path(kBasicKeyFile.path));
  card().atr = fakescard::kBelgianATR;
  card().cardData = cardData(0x17);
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
  EXPECT_EQ((*certs)[0].DER, derIn(kCertFiles[0].path));
  EXPECT_EQ((*certs)[0].Fingerprint.size(), 64u);
}

TEST_F(PcscClient, CertificatesAreTheDERWithoutTheCardsPadding) {
  // Content v4.01 and v5.4, 8: 50 (1.7) or 1,100 (1.8) zero bytes after the
  // DER; a file where no certificate was written is 1,300 or 2,500 zeros.
  struct Case {
    const char* what;
    Bytes file;
    std::optional<Bytes> der;  // none: not listed
  };
  const Bytes small = {0x30, 0x03, 0x02, 0x01, 0x07};
  const Case cases[] = {
      {"1.7 padding", padded(der(1200, 1), 50), der(1200, 1)},
      {"1.8 padding", padded(der(700, 2), 1100), der(700, 2)},
      {"no padding", der(300, 3), der(300, 3)},
      {"short-form length", padded(small, 50), small},
      {"1.7 file without a certificate", Bytes(1300, 0x00), std::nullopt},
      {"1.8 file without a certificate", Bytes(2500, 0x00), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake().reset();
    client = Client::New();
    fullCard();
    card().files[path(kCertFiles[0].path)] = c.file;
    auto certs = client->ReadCertificates();
    ASSERT_TRUE(certs) << certs.error().message();
    const auto auth =
        std::find_if(certs->begin(), certs->end(), [](const auto& x) { return x.Label == "Authentication"; });
    if (!c.der) {
      EXPECT_EQ(auth, certs->end());
      EXPECT_EQ(certs->size(), 3u);
    } else {
      ASSERT_NE(auth, certs->end());
      EXPECT_EQ(auth->DER, *c.der);
      // The fingerprint is the DER's, as the module path's.
      EXPECT_EQ(auth->Fingerprint.size(), 64u);
      EXPECT_NE(auth->Fingerprint, (*certs)[1].Fingerprint);
    }
    (void)client->Close();
  }
}

TEST_F(PcscClient, AFileThatHoldsNoCertificateIsAnError) {
  const Bytes cases[] = {pattern(400, 9), {0x30, 0x82, 0x10, 0x00, 0x01}, {0x30, 0x84, 0, 0, 0, 1, 0}};
  for (const Bytes& file : cases) {
    fake().reset();
    client = Client::New();
    fullCard();
    card().files[path(kCertFiles[2].path)] = file;
    auto certs = client->ReadCertificates();
    ASSERT_FALSE(certs);
    EXPECT_THAT(certs.error().message(), ::testing::StartsWith("CA certificate: the file holds no certificate"));
    (void)client->Close();
  }
}

TEST_F(PcscClient, TheRRNCertificateIsTheDERAlone) {
  fullCard();
  auto r = client->ReadDataFile("CERT_RN_FILE");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, derIn(kRRNCertFile.path));
  card().files[path(kRRNCertFile.path)] = Bytes(2500, 0x00);
  EXPECT_EQ(client->ReadDataFile("CERT_RN_FILE").error().message(), "CERT_RN_FILE: data object not found");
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

TEST(BelgianATR, BothGenerationsAndNoOther) {
  struct Case {
    const char* what;
    Bytes atr;
    AtrGeneration generation;
  };
  const Case cases[] = {
      {"1.7, end of 2004", fakescard::kBelgianATR, AtrGeneration::Applet17},
      {"2004", {0x3B, 0x98, 0x94, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x10}, AtrGeneration::Applet17},
      {"pilot", {0x3B, 0x98, 0x94, 0x40, 0xFF, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x10},
       AtrGeneration::Applet17},
      {"1.8", fakescard::kApplet18ATR, AtrGeneration::Applet18},
      // The same first bytes, another Gemalto card.
      {"IDPrime 940", {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x59, 0x56, 0xFB, 0x12, 0x0F,
                       0xFE, 0x82, 0x90, 0x00}, AtrGeneration::None},
      {"1.8, cut short", Bytes(fakescard::kApplet18ATR.begin(), fakescard::kApplet18ATR.end() - 1),
       AtrGeneration::None},
      {"1.7, cut short", Bytes(fakescard::kBelgianATR.begin(), fakescard::kBelgianATR.end() - 1), AtrGeneration::None},
      {"none", {}, AtrGeneration::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(atrGeneration(c.atr), c.generation);
    EXPECT_EQ(isBelgianATR(c.atr), c.generation != AtrGeneration::None);
  }
}

TEST_F(PcscClient, StatusShowsTheReaderAndTheBelgianCard) {
  auto st = client->StatusDetailed();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->readerPresent);
  EXPECT_TRUE(st->tokenPresent);
  EXPECT_EQ(st->slot->description, "Fake Reader 0");
  EXPECT_EQ(st->token->label, "BELPIC");
  EXPECT_EQ(fake().apdus.size(), 0u) << "a status costs no APDU";
  card().atr = fakescard::kApplet18ATR;  // every card issued since 2020
  st = client->StatusDetailed();
  EXPECT_TRUE(st->tokenPresent);
  EXPECT_EQ(st->token->label, "BELPIC");
  EXPECT_EQ(fake().apdus.size(), 0u);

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
