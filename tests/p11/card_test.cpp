// Card noting, the facts logged about a card, and the object lookups.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p11_test_util.hpp"

namespace velora::p11 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::bytes;
using testing::LogCapture;
using testing::newClient;
using testing::readData;
using testing::runOperation;

// Puts one card in one reader of the fake module and lets a test run code inside a real client
// operation.
class CardTest : public velora::testing::FakeP11Test {
 protected:
  // The token is taken by value, so a test must finish editing its card before this call; later
  // edits to its own copy do not reach the reader.
  void useCard(fakep11::Token token) {
    fakep11::Slot s;
    s.id = 1;
    s.description = "Reader";
    s.token = std::move(token);
    fake().setSlots({s});
  }

  // Runs `fn` with the session and module of one operation.
  template <class Fn>
  auto inSession(Client& client, Fn fn) {
    // The function list is handed to fn along with the session, so the lookup helpers can be
    // called directly rather than through a public client method.
    CK_FUNCTION_LIST* ctx = ClientInternals::of(client).ctx;
    return runOperation(client, [&](CK_SESSION_HANDLE s) { return fn(s, ctx); });
  }
};

// Returns the first object whose label and class both match, or null when there is none. The
// pointer goes into t.objects, so adding objects to the token can invalidate it.
fakep11::Object* findObject(fakep11::Token& t, const std::string& label, CK_OBJECT_CLASS cls) {
  for (auto& o : t.objects) {
    const Bytes* l = o.get(CKA_LABEL);
    const Bytes* c = o.get(CKA_CLASS);
    // The wanted class is encoded by the fake's own setUlong and compared as bytes, so both sides
    // have the same width and byte order. An object that lacks either attribute is passed over.
    if (l && *l == bytes(label) && c && *c == fakep11::Object().setUlong(CKA_CLASS, cls).attributes[0].value) {
      return &o;
    }
  }
  return nullptr;
}

// ---- The card line in the log --------------------------------------------------------

TEST_F(CardTest, LogsEachCardOnceAndAgainAfterAChange) {
  LogCapture log;
  useCard(fakep11::belgianCard("592000000001"));
  auto client = newClient();
  Client::Impl& impl = ClientInternals::of(*client);

  // Two reads of one card must give a single log line: the second finds the serial already noted.
  ASSERT_TRUE(readData(*client, "DATA_FILE").ok());
  ASSERT_TRUE(readData(*client, "ADDRESS_FILE").ok());
  EXPECT_THAT(log.matching("card:"), ElementsAre("[info] card: serial=592000000001 applet=1.7 keytype=EC"));

  // The mechanism cache belongs to the card: a new card clears it.
  impl.mechReady = true;
  // The client is not told of the swap. It finds out on the next read, when the serial differs
  // from the one it noted. mechReady is set by hand beforehand, so a false value afterwards can
  // only mean that it was cleared.
  fake().insertToken(1, fakep11::belgianCard("592000000002", CKK_RSA));
  ASSERT_TRUE(readData(*client, "DATA_FILE").ok());
  EXPECT_FALSE(impl.mechReady);
  impl.mechReady = true;
  ASSERT_TRUE(readData(*client, "DATA_FILE").ok());
  EXPECT_TRUE(impl.mechReady) << "same card: the cache stays";

  // The first card returns and is logged a third time, because the comparison is with the last
  // serial and not with every serial seen so far.
  fake().insertToken(1, fakep11::belgianCard("592000000001"));
  ASSERT_TRUE(readData(*client, "DATA_FILE").ok());
  EXPECT_FALSE(impl.mechReady);
  EXPECT_THAT(log.matching("card:"), ElementsAre("[info] card: serial=592000000001 applet=1.7 keytype=EC",
                                                 "[info] card: serial=592000000002 applet=1.7 keytype=RSA",
                                                 "[info] card: serial=592000000001 applet=1.7 keytype=EC"));
  EXPECT_EQ(impl.lastSerial, "592000000001");
  expectNoLeaks();
}

TEST_F(CardTest, SerialIsTrimmed) {
  LogCapture log;
  // The blanks on both sides go, both in the stored serial and in the log line: "  1234 " becomes
  // "1234".
  useCard(fakep11::belgianCard("  1234 "));
  auto client = newClient();
  ASSERT_TRUE(readData(*client, "DATA_FILE").ok());
  EXPECT_EQ(ClientInternals::of(*client).lastSerial, "1234");
  EXPECT_THAT(log.matching("card:"), ElementsAre("[info] card: serial=1234 applet=1.7 keytype=EC"));
}

TEST_F(CardTest, UnreadableFirstSerialLogsNothing) {
  LogCapture log;
  useCard(fakep11::belgianCard("1234"));
  // Only the token information fails here. Noting the card is a side task, so the data read itself
  // must still succeed.
  fake().setTokenInfoRv(1, CKR_DEVICE_ERROR);
  auto client = newClient();
  ASSERT_TRUE(readData(*client, "DATA_FILE").ok());
  EXPECT_THAT(log.matching("card:"), IsEmpty());
  EXPECT_EQ(ClientInternals::of(*client).lastSerial, "");

  // Readable again: that is a change from "".
  fake().setTokenInfoRv(1, CKR_OK);
  ASSERT_TRUE(readData(*client, "DATA_FILE").ok());
  EXPECT_THAT(log.matching("card:"), ElementsAre("[info] card: serial=1234 applet=1.7 keytype=EC"));
}

// Each fact falls back on its own: a bad applet version leaves the key type in the line, and the
// other way round.
TEST_F(CardTest, UnknownFactsAreQuestionMarks) {
  struct Case {
    const char* name;
    // Changes a normal card before it goes into the reader, so each case differs from the good
    // card in one respect.
    std::function<void(fakep11::Token&)> edit;
    const char* line;
  };
  const Case cases[] = {
      {"two-byte applet version",
       [](fakep11::Token& t) {
         // The version must be exactly one byte. Two bytes, 01 07, are not read as 1.7.
         findObject(t, "carddata_appl_version", CKO_DATA)->set(CKA_VALUE, Bytes{0x01, 0x07});
       },
       "[info] card: serial=77 applet=? keytype=EC"},
      {"no applet version object",
       [](fakep11::Token& t) { findObject(t, "carddata_appl_version", CKO_DATA)->set(CKA_LABEL, "other"); },
       "[info] card: serial=77 applet=? keytype=EC"},
      {"applet version without value",
       [](fakep11::Token& t) { findObject(t, "carddata_appl_version", CKO_DATA)->remove(CKA_VALUE); },
       "[info] card: serial=77 applet=? keytype=EC"},
      {"applet 0x2A",
       [](fakep11::Token& t) { findObject(t, "carddata_appl_version", CKO_DATA)->set(CKA_VALUE, Bytes{0x2A}); },
       "[info] card: serial=77 applet=2.10 keytype=EC"},
      {"no authentication key",
       [](fakep11::Token& t) { findObject(t, "Authentication", CKO_PRIVATE_KEY)->set(CKA_ID, Bytes{9}); },
       "[info] card: serial=77 applet=1.7 keytype=?"},
      {"key type 16",
       [](fakep11::Token& t) {
         // Key type 16 has no name in the log, so it is written in hexadecimal as 0x10.
         findObject(t, "Authentication", CKO_PRIVATE_KEY)->set(CKA_KEY_TYPE, fakep11::keyTypeBytes(16));
       },
       "[info] card: serial=77 applet=1.7 keytype=0x10"},
      {"key type 00 00 00 00",
       [](fakep11::Token& t) {
         // CKK_RSA is zero, so four zero bytes are a valid key type and must not be confused with
         // the empty value in the next case.
         findObject(t, "Authentication", CKO_PRIVATE_KEY)->set(CKA_KEY_TYPE, Bytes{0, 0, 0, 0});
       },
       "[info] card: serial=77 applet=1.7 keytype=RSA"},
      {"empty key type",
       [](fakep11::Token& t) { findObject(t, "Authentication", CKO_PRIVATE_KEY)->set(CKA_KEY_TYPE, Bytes{}); },
       "[info] card: serial=77 applet=1.7 keytype=?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's state outlives a loop pass, so it is reset before the next card goes in. The
    // client and the log capture are local to the pass and start afresh.
    fake().reset();
    LogCapture log;
    fakep11::Token t = fakep11::belgianCard("77");
    c.edit(t);
    useCard(t);
    auto client = newClient();
    ASSERT_TRUE(readData(*client, "DATA_FILE").ok());
    EXPECT_THAT(log.matching("card:"), ElementsAre(c.line));
    // Checked while the client is still open, so a leaked session cannot be hidden by the client's
    // own shutdown.
    expectNoLeaks();
  }
}

// ---- Values ----------------------------------------------------------------------------

TEST(FormatAppletVersion, Cases) {
  // The high four bits are the major number and the low four the minor, both printed in decimal:
  // 0x17 gives 1.7 and 0xFF gives 15.15.
  EXPECT_EQ(formatAppletVersion(Bytes{0x17}), "1.7");
  EXPECT_EQ(formatAppletVersion(Bytes{0x00}), "0.0");
  EXPECT_EQ(formatAppletVersion(Bytes{0xFF}), "15.15");
  EXPECT_EQ(formatAppletVersion(Bytes{0x01, 0x07}), "?");
  EXPECT_EQ(formatAppletVersion(Bytes{}), "?");
}

// The attribute is read as a little-endian number of whatever length the card gives, up to eight
// bytes. For 01 02 that is 1 + 2 * 256 = 0x0201. No bytes at all is an error, not zero.
TEST_F(CardTest, KeyTypeOf) {
  struct Case {
    const char* name;
    std::optional<Bytes> value;  // nullopt: the attribute is missing
    std::optional<CK_KEY_TYPE> type;
    const char* error;
  };
  const Case cases[] = {
      {"03 00 00 00", Bytes{3, 0, 0, 0}, CKK_EC, nullptr},
      {"00 00 00 00", Bytes{0, 0, 0, 0}, CKK_RSA, nullptr},
      {"one byte 0x10", Bytes{0x10}, 16, nullptr},
      {"eight bytes", Bytes{0x10, 0, 0, 0, 0, 0, 0, 0}, 16, nullptr},
      {"two bytes little-endian", Bytes{0x01, 0x02}, 0x0201, nullptr},
      {"bytes past the eighth are ignored", Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0xFF}, CKK_EC, nullptr},
      {"empty", Bytes{}, std::nullopt, "empty CKA_KEY_TYPE"},
      {"missing", std::nullopt, std::nullopt, "read key type: pkcs11: 0x12: CKR_ATTRIBUTE_TYPE_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    fakep11::Token t = fakep11::belgianCard("1");
    // Points into t, so the edits below have to come before useCard copies the token.
    fakep11::Object* key = findObject(t, "Authentication", CKO_PRIVATE_KEY);
    if (c.value) {
      key->set(CKA_KEY_TYPE, *c.value);
    } else {
      // A removed attribute makes the module itself report an error, while an empty one is read
      // successfully and then refused by keyTypeOf. The two messages differ for that reason.
      key->remove(CKA_KEY_TYPE);
    }
    useCard(t);
    auto client = newClient();
    auto r = inSession(*client, [](CK_SESSION_HANDLE s, CK_FUNCTION_LIST* ctx) -> Result<CK_KEY_TYPE> {
      auto k = findPrivateKey(s, ctx, AuthKeyID);
      // A failed lookup is returned as it is, so it would show up as a wrong message rather than
      // pass for a key type error.
      if (!k) return k.error();
      return keyTypeOf(s, ctx, *k);
    });
    if (c.type) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.type);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(CardTest, KeyTypeReadErrorKeepsTheModuleCode) {
  useCard(fakep11::belgianCard("1"));
  auto client = newClient();
  ASSERT_TRUE(readData(*client, "DATA_FILE").ok());  // card noted: no more lookups
  auto r = inSession(*client, [](CK_SESSION_HANDLE s, CK_FUNCTION_LIST* ctx) -> Result<CK_KEY_TYPE> {
    auto k = findPrivateKey(s, ctx, AuthKeyID);
    if (!k) return k.error();
    // Armed only after the key is found, so that the next attribute read, the one inside
    // keyTypeOf, is the call that fails.
    fake().failCall("C_GetAttributeValue", 1, CKR_DEVICE_ERROR);
    return keyTypeOf(s, ctx, *k);
  });
  ASSERT_FALSE(r.ok());
  // The prefix changes the text only: the numeric code of the module is still there for callers
  // that act on it.
  EXPECT_EQ(r.error().message(), "read key type: pkcs11: 0x30: CKR_DEVICE_ERROR");
  EXPECT_EQ(r.error().code(), CKR_DEVICE_ERROR);
}

// ---- Lookups ---------------------------------------------------------------------------

TEST_F(CardTest, FindPrivateKey) {
  fakep11::Token t = fakep11::belgianCard("1");
  // A second key with the same ID comes later and is ignored.
  t.objects.push_back(fakep11::privateKey(AuthKeyID, "Duplicate", fakep11::keyTypeBytes(CKK_RSA)));
  useCard(t);
  auto client = newClient();
  // Notes the card first, so the searches recorded below come from findPrivateKey alone.
  ASSERT_TRUE(readData(*client, "DATA_FILE").ok());

  auto found = inSession(*client, [](CK_SESSION_HANDLE s, CK_FUNCTION_LIST* ctx) -> Result<Bytes> {
    auto k = findPrivateKey(s, ctx, AuthKeyID);
    if (!k) return k.error();
    return getAttrValue(s, ctx, *k, CKA_LABEL);
  });
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, bytes("Authentication"));
  // The search asks for up to two handles and uses the first, which is why the label is that of
  // the original key and not "Duplicate".
  EXPECT_EQ(fake().lastFindMax(), 2u);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // The expected bytes are copied from a CK_OBJECT_CLASS in memory, since its width differs
  // between platforms: four bytes on Windows, eight on 64-bit Linux.
  Bytes clsBytes(reinterpret_cast<unsigned char*>(&cls), reinterpret_cast<unsigned char*>(&cls) + sizeof cls);
  auto tmpl = fake().lastFindTemplate();
  ASSERT_EQ(tmpl.size(), 2u);
  EXPECT_EQ(tmpl[0].type, CKA_CLASS);
  EXPECT_EQ(tmpl[0].value, clsBytes);
  EXPECT_EQ(tmpl[1].type, CKA_ID);
  EXPECT_EQ(tmpl[1].value, AuthKeyID);

  auto missing = inSession(*client, [](CK_SESSION_HANDLE s, CK_FUNCTION_LIST* ctx) {
    // Same length as AuthKeyID but with 4 in place of 2 as the first byte, so no key on the card
    // matches.
    return findPrivateKey(s, ctx, Bytes{4, 0, 0, 0, 0, 0, 0, 0});
  });
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrPrivateKeyNotFound()));
  // A caller can still recognise the error after a prefix has been added, so it need not compare
  // texts.
  EXPECT_TRUE(Error::wrap("find key: ", missing.error()).is(ErrPrivateKeyNotFound()));
  EXPECT_EQ(missing.error().message(), "private key not found");
  expectNoLeaks();
}

TEST_F(CardTest, FindDataObjectTemplate) {
  useCard(fakep11::belgianCard("1"));
  auto client = newClient();
  // This first read also notes the card, with searches of its own. They come before the search for
  // the file, so the last template recorded is the one for PHOTO_FILE.
  ASSERT_TRUE(readData(*client, "PHOTO_FILE").ok());
  auto tmpl = fake().lastFindTemplate();
  ASSERT_EQ(tmpl.size(), 2u);
  EXPECT_EQ(tmpl[0].type, CKA_CLASS);
  EXPECT_EQ(tmpl[1].type, CKA_LABEL);
  EXPECT_EQ(tmpl[1].value, bytes("PHOTO_FILE"));  // no terminator
}

TEST_F(CardTest, LookupErrorsStillFinishTheSearch) {
  useCard(fakep11::belgianCard("1"));
  auto client = newClient();
  // Without this first read, the failure armed below would hit a search made for noting the card
  // instead of the search for the data object.
  ASSERT_TRUE(readData(*client, "DATA_FILE").ok());
  fake().clearCalls();
  fake().failCall("C_FindObjects", 1, CKR_DEVICE_ERROR);
  auto r = readData(*client, "DATA_FILE");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "pkcs11: 0x30: CKR_DEVICE_ERROR");
  // PKCS#11 allows one active search per session, so a search that fails halfway must still be
  // ended or the next one in that session is refused.
  EXPECT_EQ(fake().callCount("C_FindObjectsFinal"), 1u);
  expectNoLeaks();
}

TEST_F(CardTest, AttributeValues) {
  fakep11::Token t = fakep11::belgianCard("1");
  // A value of zero length is a valid answer, unlike the object below that has no value attribute
  // at all.
  t.objects.push_back(fakep11::dataObject("EMPTY", {}));
  fakep11::Object noValue = fakep11::dataObject("NO_VALUE", {1});
  noValue.remove(CKA_VALUE);
  t.objects.push_back(noValue);
  useCard(t);
  auto client = newClient();

  auto empty = readData(*client, "EMPTY");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  auto none = readData(*client, "NO_VALUE");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "pkcs11: 0x12: CKR_ATTRIBUTE_TYPE_INVALID");

  // Several attributes in one call.
  auto three = inSession(*client, [](CK_SESSION_HANDLE s, CK_FUNCTION_LIST* ctx) {
    auto obj = findDataObject(s, ctx, "DATA_FILE");
    // The values come back in the order of this list, so index 0 is the label and index 1 the
    // content.
    const CK_ATTRIBUTE_TYPE types[] = {CKA_LABEL, CKA_VALUE};
    return getAttrValues(s, ctx, *obj, types);
  });
  ASSERT_TRUE(three.ok());
  ASSERT_EQ(three->size(), 2u);
  EXPECT_EQ((*three)[0], bytes("DATA_FILE"));
  EXPECT_EQ((*three)[1], (Bytes{0x01, 0x02, 'i', 'd'}));
  expectNoLeaks();
}

}  // namespace
}  // namespace velora::p11
