// The card client's life, status and reader queries and session runner,
// against the fake module.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "p11_test_util.hpp"

namespace velora::p11 {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using testing::newClient;
using testing::readData;
using testing::runOperation;

// Builds readers and cards for the fake module, so that each test can lay out its slots in one
// line.
class ClientTest : public velora::testing::FakeP11Test {
 protected:
  // Without a token the reader is empty. The order in which readers are passed to setSlots matters
  // to the tests, and the id need not follow it.
  static fakep11::Slot reader(CK_SLOT_ID id, std::string description,
                              std::optional<fakep11::Token> token = std::nullopt) {
    fakep11::Slot s;
    s.id = id;
    s.description = std::move(description);
    s.token = std::move(token);
    return s;
  }

  // The serial tells cards apart when a session is opened, and the label does so in status
  // answers.
  static fakep11::Token card(const std::string& serial, const std::string& label = "BELPIC") {
    fakep11::Token t = fakep11::belgianCard(serial);
    t.label = label;
    return t;
  }
};

// ---- Error texts ------------------------------------------------------------------

TEST(RvError, NamesAndCodes) {
  // Covers named codes, gaps between them and the vendor range. An unknown code keeps its number
  // and the trailing "0x4: ", so it can still be looked up.
  struct Case {
    CK_RV rv;
    const char* text;
  };
  const Case cases[] = {
      {CKR_OK, "pkcs11: 0x0: CKR_OK"},
      {CKR_FUNCTION_FAILED, "pkcs11: 0x6: CKR_FUNCTION_FAILED"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "pkcs11: 0x12: CKR_ATTRIBUTE_TYPE_INVALID"},
      {CKR_DEVICE_REMOVED, "pkcs11: 0x32: CKR_DEVICE_REMOVED"},
      {CKR_TOKEN_NOT_PRESENT, "pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT"},
      {CKR_USER_ALREADY_LOGGED_IN, "pkcs11: 0x100: CKR_USER_ALREADY_LOGGED_IN"},
      {CKR_USER_NOT_LOGGED_IN, "pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "pkcs11: 0x190: CKR_CRYPTOKI_NOT_INITIALIZED"},
      {0x1B5, "pkcs11: 0x1B5: CKR_EXCEEDED_MAX_ITERATIONS"},
      {0x1B9, "pkcs11: 0x1B9: CKR_PUBLIC_KEY_INVALID"},
      {CKR_FUNCTION_REJECTED, "pkcs11: 0x200: CKR_FUNCTION_REJECTED"},
      {0x209, "pkcs11: 0x209: CKR_PARAMETER_SET_NOT_SUPPORTED"},
      {CKR_VENDOR_DEFINED, "pkcs11: 0x80000000: CKR_VENDOR_DEFINED"},
      // Not a standard code: the name is left empty.
      {0x4, "pkcs11: 0x4: "},
      {0x1C0, "pkcs11: 0x1C0: "},
      {0x80000001, "pkcs11: 0x80000001: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = rvError(c.rv);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.code(), c.rv);
    // Adding context to an error must not lose the module's code.
    EXPECT_EQ(Error::wrap("login: ", e).code(), c.rv);
  }
}

// The IDs are eight bytes long with the key number first, so a one-byte ID would not compare equal
// to them.
TEST(KeyIDs, Values) {
  EXPECT_EQ(AuthKeyID, (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(SignKeyID, (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ErrClosed().message(), "pkcs11: client closed");
  EXPECT_EQ(ErrPrivateKeyNotFound().message(), "private key not found");
}

// ---- New and Close ---------------------------------------------------------------

TEST_F(ClientTest, NewInitialisesWithOsLocking) {
  auto c = newClient();
  EXPECT_TRUE(fake().initialized());
  // The flag has to reach the module through a real argument structure. A null argument would tell
  // a PKCS#11 module that it will not be used from several threads at once.
  EXPECT_FALSE(fake().initializeArgsNull());
  EXPECT_EQ(fake().initializeFlags(), CKF_OS_LOCKING_OK);
  // Loading makes no other call: slots and sessions are left alone until a query needs them.
  EXPECT_THAT(fake().calls(), ElementsAre("C_GetFunctionList", "C_Initialize"));
}

TEST_F(ClientTest, NewOnSomethingThatIsNotAModule) {
  // The file exists and can be read but is no library, so the failure comes from the loader and
  // not from a missing path.
  std::string path = ::testing::TempDir() + "not-a-module.so";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("just text\n", f);
  std::fclose(f);

  // The caller's error stays the same; the person at the machine is told why.
  struct Case {
    std::string path;
    std::string problem;  // how the reason begins
  } cases[] = {
      {path, ""},  // the loader's own words, which differ between systems
      {::testing::TempDir() + "missing/nothing.so", "no such file"},
      {"", "no module path given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = Client::New(c.path);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), "pkcs11: failed to load module");
    // Every load failure gives the same error value, and the reason has to be asked for separately
    // with moduleLoadProblem.
    EXPECT_TRUE(client.error().is(ErrModuleLoad()));
    const std::string problem = moduleLoadProblem(c.path);
    EXPECT_FALSE(problem.empty());
    // rfind with position 0 tests whether the text starts with the prefix. The empty prefix of the
    // first case matches anything, so there only the checks around this line count.
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    EXPECT_NE(problem, "it loads now");
    // The advice is the quoted path, the reason and a fixed hint, put together exactly, so a
    // change in any part shows here.
    EXPECT_EQ(moduleLoadAdvice(c.path), "Could not load the PKCS#11 module \"" + c.path + "\": " + problem +
                                            ". Install the eID middleware, or pass -module-path.");
  }
  std::remove(path.c_str());
}

TEST_F(ClientTest, NewWhenTheFunctionListIsRefused) {
  fake().failCall("C_GetFunctionList", 1, CKR_GENERAL_ERROR);
  auto c = Client::New(velora::testing::fakeModulePath());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "pkcs11: failed to load module");
  // Without a function list there is nothing to call, so initialisation must not be tried.
  EXPECT_EQ(fake().callCount("C_Initialize"), 0u);
  // moduleLoadProblem asks the module again by itself. The first armed failure was used up by
  // Client::New, so a second one is needed to see the reason.
  fake().failCall("C_GetFunctionList", 1, CKR_GENERAL_ERROR);
  EXPECT_EQ(moduleLoadProblem(velora::testing::fakeModulePath()), "its C_GetFunctionList failed");
}

TEST_F(ClientTest, NewWhenInitializeFails) {
  // The failure applies to one call only, which lets the last line of this test initialise the
  // module without disarming anything.
  fake().failCall("C_Initialize", 1, CKR_FUNCTION_FAILED);
  auto c = Client::New(velora::testing::fakeModulePath());
  ASSERT_FALSE(c.ok());
  // Both the step and the module's own text are in the message, and the code stays 6.
  EXPECT_EQ(c.error().message(), "pkcs11 initialize: pkcs11: 0x6: CKR_FUNCTION_FAILED");
  EXPECT_EQ(c.error().code(), 6u);
  // Neither finalised nor unloaded: a later client can still initialise it.
  EXPECT_EQ(fake().callCount("C_Finalize"), 0u);
  EXPECT_TRUE(Client::New(velora::testing::fakeModulePath()).ok());
}

TEST_F(ClientTest, CloseFinalisesOnceAndThenRefusesEverything) {
  fake().setSlots({reader(1, "Reader", card("1111"))});
  auto c = newClient();
  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(fake().callCount("C_Finalize"), 1u);
  EXPECT_FALSE(fake().initialized());

  // Clears the record so that the total at the end counts only calls made after the first Close.
  fake().clearCalls();
  EXPECT_TRUE(c->Close().ok());  // a second Close is a no-op

  auto st = c->Status();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrClosed()));
  EXPECT_EQ(st.error().message(), "pkcs11: client closed");
  auto detailed = c->StatusDetailed();
  ASSERT_FALSE(detailed.ok());
  EXPECT_TRUE(detailed.error().is(ErrClosed()));
  auto readers = c->ListReaders();
  ASSERT_FALSE(readers.ok());
  EXPECT_TRUE(readers.error().is(ErrClosed()));
  auto data = readData(*c, "DATA_FILE");
  ASSERT_FALSE(data.ok());
  EXPECT_TRUE(data.error().is(ErrClosed()));

  // The closed state has to be checked before anything else. A call into a finalised module would
  // fail with CKR_CRYPTOKI_NOT_INITIALIZED instead of ErrClosed.
  EXPECT_EQ(fake().totalCalls(), 0u) << "no module call after Close";
}

TEST_F(ClientTest, CloseReportsFinalizeErrorAndStaysClosed) {
  auto c = newClient();
  // Armed after the client exists, so it hits the C_Finalize made by Close.
  fake().failCall("C_Finalize", 1, CKR_GENERAL_ERROR);
  auto r = c->Close();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "pkcs11: 0x5: CKR_GENERAL_ERROR");
  // The error is reported once. The client counts as closed even so, and a second Close succeeds
  // without calling C_Finalize again.
  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(fake().callCount("C_Finalize"), 1u);
  EXPECT_TRUE(c->Status().error().is(ErrClosed()));
}

TEST_F(ClientTest, DroppingAnOpenClientFinalisesTheModule) {
  { auto c = newClient(); }
  // The inner scope has ended, so the client was destroyed without Close and its destructor had to
  // finalise the module.
  EXPECT_EQ(fake().callCount("C_Finalize"), 1u);
  // A new client can start only because the old one left the module finalised.
  EXPECT_TRUE(Client::New(velora::testing::fakeModulePath()).ok());
}

// ---- Status -------------------------------------------------------------------------

TEST_F(ClientTest, StatusCases) {
  // Describes the slots, which of them fail, and the answer expected from StatusDetailed. Two
  // rules decide the answer: the first listed slot that holds a card wins, and if there is none,
  // the first slot that answers is reported.
  struct Case {
    const char* name;
    std::vector<fakep11::Slot> slots;
    // Slot ids for which the module refuses slot information. Such a slot is treated as if it were
    // not there, even when it holds a card.
    std::vector<CK_SLOT_ID> slotInfoFails;
    // Slot ids for which only the token information fails. The card still counts as present, but
    // the token part of the answer stays empty.
    std::vector<CK_SLOT_ID> tokenInfoFails;
    bool readerPresent;
    bool tokenPresent;
    std::optional<std::string> slotDescription;  // nullopt: no slot information
    std::optional<std::string> tokenLabel;       // nullopt: no token information
  };
  // Order in the list decides, not the id: with slots 9 and 3 both holding a card, slot 9 is
  // reported. When slot 1 with a card does not answer, slot 2 is reported and tokenPresent is
  // false.
  const Case cases[] = {
      {"no slots at all", {}, {}, {}, false, false, std::nullopt, std::nullopt},
      {"one reader without a card", {reader(1, "Empty Reader")}, {}, {}, true, false, "Empty Reader", std::nullopt},
      {"two readers, card in the second",
       {reader(1, "First"), reader(2, "Second", card("2222", "CARD2"))}, {}, {}, true, true, "Second", "CARD2"},
      {"two empty readers: the first is reported", {reader(5, "Five"), reader(6, "Six")}, {}, {}, true, false,
       "Five", std::nullopt},
      {"a card in each: the first listed wins",
       {reader(9, "Nine", card("9999", "NINE")), reader(3, "Three", card("3333", "THREE"))}, {}, {}, true, true,
       "Nine", "NINE"},
      {"an unanswering slot is no reader", {reader(1, "Broken")}, {1}, {}, false, false, std::nullopt, std::nullopt},
      {"an unanswering slot is skipped",
       {reader(1, "Broken", card("1111")), reader(2, "Good")}, {1}, {}, true, false, "Good", std::nullopt},
      {"card whose token information fails", {reader(1, "Reader", card("1111"))}, {}, {1}, true, true, "Reader",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the slots and forced errors of the previous case, which would otherwise carry over.
    fake().reset();
    fake().setSlots(c.slots);
    for (CK_SLOT_ID id : c.slotInfoFails) fake().setSlotInfoRv(id, CKR_DEVICE_ERROR);
    for (CK_SLOT_ID id : c.tokenInfoFails) fake().setTokenInfoRv(id, CKR_DEVICE_ERROR);
    auto client = newClient();

    auto st = client->StatusDetailed();
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->readerPresent, c.readerPresent);
    EXPECT_EQ(st->tokenPresent, c.tokenPresent);
    // This has to stop the test on a mismatch, since the next lines dereference both optionals
    // when the slot is set.
    ASSERT_EQ(st->slot.has_value(), c.slotDescription.has_value());
    if (st->slot) {
      EXPECT_EQ(st->slot->description, *c.slotDescription);
    }
    ASSERT_EQ(st->token.has_value(), c.tokenLabel.has_value());
    if (st->token) {
      EXPECT_EQ(st->token->label, *c.tokenLabel);
    }

    // Status finds the same slot and token as StatusDetailed and differs only in readerPresent.
    auto plain = client->Status();
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->readerPresent) << "Status leaves readerPresent false";
    EXPECT_EQ(plain->tokenPresent, c.tokenPresent);
    EXPECT_EQ(plain->slot.has_value(), c.slotDescription.has_value());
    EXPECT_EQ(plain->token.has_value(), c.tokenLabel.has_value());
    expectNoLeaks();
  }
}

TEST_F(ClientTest, StatusCarriesSlotAndTokenFields) {
  fakep11::Slot s = reader(4, "ACS ACR38U   ", card("5921 2345 6789", "BELPIC"));
  s.manufacturer = "Advanced Card Systems";
  s.hardware = {2, 1};
  s.firmware = {3, 14};
  // The token can be edited through the arrow because this reader was made with a card.
  s.token->manufacturer = "Zetes";
  s.token->model = "eID model";
  fake().setSlots({s});
  auto client = newClient();
  auto st = client->Status();
  ASSERT_TRUE(st.ok());
  // Both parts are read below without further checks, so the test ends here if one is missing.
  ASSERT_TRUE(st->slot && st->token);
  EXPECT_EQ(st->slot->description, "ACS ACR38U");  // trailing blanks dropped
  EXPECT_EQ(st->slot->manufacturerID, "Advanced Card Systems");
  EXPECT_TRUE(st->slot->flags & CKF_TOKEN_PRESENT);
  EXPECT_EQ(st->slot->hardwareMajor, 2u);
  EXPECT_EQ(st->slot->hardwareMinor, 1u);
  EXPECT_EQ(st->slot->firmwareMajor, 3u);
  // Major and minor stay separate numbers, so 3.14 has the minor version 14.
  EXPECT_EQ(st->slot->firmwareMinor, 14u);
  EXPECT_EQ(st->token->label, "BELPIC");
  EXPECT_EQ(st->token->manufacturerID, "Zetes");
  EXPECT_EQ(st->token->model, "eID model");
  // Blanks inside the serial are kept: only those at the ends are padding.
  EXPECT_EQ(st->token->serialNumber, "5921 2345 6789");
}

TEST_F(ClientTest, StatusPassesTheSlotListError) {
  fake().setSlots({reader(1, "Reader", card("1111"))});
  auto client = newClient();
  // Set after the client is made, so the next slot listing fails. A failing slot is skipped, but a
  // failing list leaves nothing to report, so the error goes to the caller.
  fake().failCall("C_GetSlotList", 1, CKR_DEVICE_ERROR);
  auto st = client->StatusDetailed();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "pkcs11: 0x30: CKR_DEVICE_ERROR");
  EXPECT_EQ(st.error().code(), CKR_DEVICE_ERROR);
}

// ---- ListReaders ----------------------------------------------------------------------

TEST_F(ClientTest, ListReadersNoSlots) {
  auto client = newClient();
  auto readers = client->ListReaders();
  ASSERT_TRUE(readers.ok());
  // Having no readers is a normal answer with an empty list, not an error.
  EXPECT_TRUE(readers->empty());
}

// Four slots give three records. The broken one sits between good ones to show that the order is
// kept and the later records move up, so index 1 is slot 9.
TEST_F(ClientTest, ListReadersRecords) {
  fakep11::Slot a = reader(7, "  Reader With Blanks   ");
  a.manufacturer = " Maker  ";
  // Joined with a dot and without padding: {2, 1} becomes "2.1", and {0, 12} further down becomes
  // "0.12".
  a.hardware = {2, 1};
  a.firmware = {1, 0};
  fakep11::Slot broken = reader(8, "Broken");
  // A label padded with a no-break space as well: trimmed like any blank.
  fakep11::Slot b = reader(9, "Card Reader", card("1111", "\xC2\xA0 BELPIC\xC2\xA0 "));
  b.hardware = {0, 12};
  fakep11::Slot c = reader(10, "No Token Info", card("2222"));
  fake().setSlots({a, broken, b, c});
  fake().setSlotInfoRv(8, CKR_DEVICE_ERROR);
  // Slot 10 keeps its record, with TokenPresent true and an empty label, because the card is known
  // to be there even though it cannot be described.
  fake().setTokenInfoRv(10, CKR_DEVICE_ERROR);
  auto client = newClient();

  auto readers = client->ListReaders();
  ASSERT_TRUE(readers.ok()) << readers.error().message();
  ASSERT_EQ(readers->size(), 3u);  // the unanswering slot is left out

  const ReaderInfo& r0 = (*readers)[0];
  EXPECT_EQ(r0.SlotDescription, "Reader With Blanks");
  EXPECT_EQ(r0.Manufacturer, "Maker");
  EXPECT_EQ(r0.HardwareVersion, "2.1");
  EXPECT_EQ(r0.FirmwareVersion, "1.0");
  EXPECT_FALSE(r0.TokenPresent);
  EXPECT_EQ(r0.TokenLabel, "");

  const ReaderInfo& r1 = (*readers)[1];
  EXPECT_EQ(r1.SlotDescription, "Card Reader");
  EXPECT_EQ(r1.HardwareVersion, "0.12");
  EXPECT_TRUE(r1.TokenPresent);
  EXPECT_EQ(r1.TokenLabel, "BELPIC");

  const ReaderInfo& r2 = (*readers)[2];
  EXPECT_EQ(r2.SlotDescription, "No Token Info");
  EXPECT_TRUE(r2.TokenPresent);
  EXPECT_EQ(r2.TokenLabel, "");
  expectNoLeaks();
}

TEST_F(ClientTest, ListReadersCallsTheModuleAsAgreed) {
  fake().setSlots({reader(1, "Reader", card("1111"))});
  auto client = newClient();
  fake().clearCalls();
  ASSERT_TRUE(client->ListReaders().ok());
  // The list is fetched twice, as is usual in PKCS#11: once for the number of slots and once for
  // their ids. No session is opened, so listing readers does not touch the objects on a card.
  EXPECT_THAT(fake().calls(), ElementsAre("C_GetSlotList", "C_GetSlotList", "C_GetSlotInfo", "C_GetTokenInfo"));
}

TEST_F(ClientTest, ListReadersPassesTheSlotListError) {
  auto client = newClient();
  // Fails the second of the two listing calls, the one that fetches the ids after the count has
  // succeeded.
  fake().failCall("C_GetSlotList", 2, CKR_HOST_MEMORY);
  fake().setSlots({reader(1, "Reader")});
  auto readers = client->ListReaders();
  ASSERT_FALSE(readers.ok());
  EXPECT_EQ(readers.error().message(), "pkcs11: 0x2: CKR_HOST_MEMORY");
}

// ---- Session runner ---------------------------------------------------------------------

TEST_F(ClientTest, WithSessionWithoutCard) {
  // A machine without readers and a reader without a card must give the same error, and neither
  // may get as far as opening a session.
  for (auto slots : {std::vector<fakep11::Slot>{}, std::vector<fakep11::Slot>{reader(1, "Empty")}}) {
    fake().reset();
    fake().setSlots(slots);
    auto client = newClient();
    // Shows that the operation's body was not entered, which the returned error alone would not
    // prove.
    bool ran = false;
    auto r = runOperation(*client, [&](CK_SESSION_HANDLE) -> Result<void> {
      ran = true;
      return {};
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no token present");
    EXPECT_FALSE(ran);
    EXPECT_EQ(fake().callCount("C_OpenSession"), 0u);
  }
}

TEST_F(ClientTest, WithSessionOpensAReadOnlySessionOnTheFirstCardAndClosesIt) {
  // The first slot is empty and two others hold cards, so the session must skip slot 1 and settle
  // on slot 2, leaving slot 3 alone.
  fake().setSlots({reader(1, "Empty"), reader(2, "Card A", card("AAAA")), reader(3, "Card B", card("BBBB"))});
  auto client = newClient();
  CK_FUNCTION_LIST* ctx = ClientInternals::of(*client).ctx;
  auto r = runOperation(*client, [&](CK_SESSION_HANDLE s) -> Result<std::string> {
    // Counted inside the operation, where its own session must be the only one open.
    EXPECT_EQ(fake().openSessions(), 1u);
    CK_SESSION_INFO info{};
    EXPECT_EQ(ctx->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 2u);
    // This state means a read-only session in which nobody has logged in, so reading data needs no
    // PIN.
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));
    return ClientInternals::of(*client).tokenSerial(2);
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "AAAA");
  // PKCS#11 requires the serial flag. Leaving out CKF_RW_SESSION is what makes the session
  // read-only.
  EXPECT_EQ(fake().lastOpenSessionFlags(), CKF_SERIAL_SESSION);
  // Running an operation also notes the card it used, even when no data object is read.
  EXPECT_EQ(ClientInternals::of(*client).lastSerial, "AAAA");
  expectNoLeaks();
  EXPECT_EQ(fake().callCount("C_CloseSession"), 1u);
}

TEST_F(ClientTest, WithSessionClosesTheSessionWhenFnFails) {
  fake().setSlots({reader(1, "Reader", card("1111"))});
  auto client = newClient();
  // The error of the operation comes back unchanged, with no prefix, and the session is closed all
  // the same.
  auto r = runOperation(*client, [&](CK_SESSION_HANDLE) -> Result<void> { return Error("fn failed"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fn failed");
  expectNoLeaks();
}

// An exception skips the normal return path, so closing the session and releasing the lock must
// both happen during unwinding.
TEST_F(ClientTest, WithSessionClosesTheSessionWhenFnThrows) {
  fake().setSlots({reader(1, "Reader", card("1111"))});
  auto client = newClient();
  EXPECT_THROW((void)runOperation(*client, [&](CK_SESSION_HANDLE) -> Result<void> { throw std::runtime_error("x"); }),
               std::runtime_error);
  expectNoLeaks();
  // Status takes the same lock and here waits without a limit, so it could not give a normal
  // answer if the lock were still held.
  EXPECT_TRUE(client->Status().ok()) << "opMu is free again";
}

TEST_F(ClientTest, WithSessionPassesOpenSessionErrors) {
  fake().setSlots({reader(1, "Reader", card("1111"))});
  auto client = newClient();
  // The card is present and only opening the session fails, so the module's own code is passed on
  // rather than "no token present".
  fake().failCall("C_OpenSession", 1, CKR_SESSION_COUNT);
  auto r = readData(*client, "DATA_FILE");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "pkcs11: 0xB1: CKR_SESSION_COUNT");
  // No session came into being, so there is no handle to close.
  EXPECT_EQ(fake().callCount("C_CloseSession"), 0u);
}

TEST_F(ClientTest, ReadsADataObject) {
  fake().setSlots({reader(1, "Reader", card("1111"))});
  auto client = newClient();
  auto r = readData(*client, "DATA_FILE");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (Bytes{0x01, 0x02, 'i', 'd'}));
  // A missing object is an ordinary error, made after a search that itself succeeded. It carries a
  // plain text and no module code.
  auto missing = readData(*client, "NO_SUCH_FILE");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "data object not found");
  expectNoLeaks();
}

// ---- Locking ----------------------------------------------------------------------------

TEST_F(ClientTest, CloseAndStatusWaitForTheOperationInProgress) {
  fake().setSlots({reader(1, "Reader", card("1111"))});
  auto client = newClient();
  CK_FUNCTION_LIST* ctx = ClientInternals::of(*client).ctx;
  // Armed before the thread starts, or C_Sign could run through before anything blocks it.
  fake().blockNextSign();

  // An operation that sits in C_Sign, as one waiting for the PIN does.
  auto signing = std::async(std::launch::async, [&] {
    return runOperation(*client, [&](CK_SESSION_HANDLE s) -> Result<void> {
      auto key = findPrivateKey(s, ctx, AuthKeyID);
      if (!key) return key.error();
      CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
      // CKR_OK is zero, so any other value enters the branch and is returned as an error.
      if (CK_RV rv = ctx->C_SignInit(s, &mech, *key)) return rvError(rv);
      CK_BYTE data[32] = {};
      CK_ULONG len = 0;
      // A null buffer asks only for the signature length. That is enough here, because the test
      // needs the thread to be inside C_Sign and not a real signature.
      if (CK_RV rv = ctx->C_Sign(s, data, sizeof data, nullptr, &len)) return rvError(rv);
      return {};
    });
  });
  // From here on the operation surely holds the client's lock. Starting the other two threads
  // earlier could let one of them go first.
  ASSERT_TRUE(fake().waitSignEntered(5s));

  auto status = std::async(std::launch::async, [&] { return client->Status(); });
  auto closing = std::async(std::launch::async, [&] { return client->Close(); });
  // Close gets 200 ms in which it could wrongly finish. Status was started before it, so a look
  // without waiting is enough for that one.
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(status.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(fake().callCount("C_Finalize"), 0u);

  // Ends the signature, after which the operation closes its session and releases the lock to the
  // waiting threads.
  fake().releaseSign();
  EXPECT_TRUE(signing.get().ok());
  EXPECT_TRUE(closing.get().ok());
  (void)status.get();  // ran before or after Close: either answer is right

  auto calls = fake().calls();
  ASSERT_FALSE(calls.empty());
  // C_Finalize must come last, after the session was closed. If Status runs after Close it is
  // refused without a module call, so this holds in either order.
  EXPECT_EQ(calls.back(), "C_Finalize");
  EXPECT_EQ(fake().callCount("C_CloseSession"), 1u);
}

// Each bounded wait ends with ErrCardBusy() while a signature waits for its
// PIN; the status seen before stays at hand, and the client stays open.
TEST_F(ClientTest, BoundedWaitsEndWhileASignatureHoldsTheCard) {
  fake().setSlots({reader(1, "Reader", card("1111", "BUSY CARD"))});
  auto client = newClient();
  EXPECT_FALSE(client->LastStatus()) << "nothing seen yet";
  // Fills the stored status that is read further down, while the card is still free.
  ASSERT_TRUE(client->Status().ok());

  fake().blockNextSign();
  auto signing = std::async(std::launch::async,
                            [&] { return client->Sign(AuthKeyID, testing::bytes("m"), "SHA384", false); });
  ASSERT_TRUE(fake().waitSignEntered(5s));

  // Works out a new deadline for each call. A single one made up front would have passed after the
  // first wait, and the later calls would no longer show that they wait and then give up.
  const auto soon = [] { return std::chrono::steady_clock::now() + 10ms; };
  const auto busy = [](const auto& r) { return !r.ok() && r.error().is(ErrCardBusy()); };
  EXPECT_TRUE(busy(client->Status(10ms)));
  EXPECT_TRUE(busy(client->StatusDetailed(soon())));
  EXPECT_TRUE(busy(client->ReadDataFile("DATA_FILE", soon())));
  EXPECT_TRUE(busy(client->ReadPhotoBase64(soon())));
  EXPECT_TRUE(busy(client->ReadCertificates(soon())));
  // A Close that runs out of time must leave the client usable, which the successful calls at the
  // end confirm.
  EXPECT_TRUE(busy(client->Close(soon())));
  EXPECT_EQ(client->Status(10ms).error().message(), "pkcs11: card busy");

  // Returns at once although the card is busy, so callers still have something to show while a PIN
  // is awaited.
  auto last = client->LastStatus();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->tokenPresent);
  ASSERT_TRUE(last->token);
  EXPECT_EQ(last->token->label, "BUSY CARD");

  fake().releaseSign();
  // Waits for the signature to finish, so the short waits below meet a free lock.
  EXPECT_TRUE(signing.get().ok());
  EXPECT_TRUE(client->Status(10ms).ok());
  EXPECT_TRUE(client->ReadDataFile("DATA_FILE", soon()).ok());
  expectNoLeaks();
}

// What a status query last read is kept, whichever query read it: the
// card taken out shows there once a query has seen it gone.
TEST_F(ClientTest, LastStatusFollowsTheQueries) {
  fake().setSlots({reader(1, "Reader", card("1111"))});
  auto client = newClient();
  ASSERT_TRUE(client->StatusDetailed().ok());
  EXPECT_TRUE(client->LastStatus()->readerPresent);
  EXPECT_TRUE(client->LastStatus()->tokenPresent);
  // Takes the card out of the fake only. The client gets no notice, so its stored status stays as
  // it was until the next query.
  fake().removeToken(1);
  EXPECT_TRUE(client->LastStatus()->tokenPresent) << "not read again yet";
  ASSERT_TRUE(client->Status(10ms).ok());
  EXPECT_FALSE(client->LastStatus()->tokenPresent);
  // A failed query leaves the last good one.
  fake().failCall("C_GetSlotList", 1, CKR_FUNCTION_FAILED);
  // The slot list fails, so this query has nothing new to store.
  EXPECT_FALSE(client->Status().ok());
  // The stored status has readerPresent true even though the last good query was Status, whose own
  // answer leaves that field false.
  EXPECT_TRUE(client->LastStatus()->readerPresent);
}

}  // namespace
}  // namespace velora::p11
