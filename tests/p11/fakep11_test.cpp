// The fake module itself, called through its function list: the behaviour
// the client's tests (and those of reads and signing) rely on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "p11_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using velora::p11::Bytes;

// Tests call the module the way a client would, through the raw function list `f`, while `fake()`
// is the control side that changes cards, plants faults and reads back what the module saw. SetUp
// leaves the module uninitialised, with one card in slot 1, so a test must call initialize()
// before open(), and needs a session before authKey(), signInit() or sign().
class FakeModuleTest : public velora::testing::FakeP11Test {
 protected:
  void SetUp() override {
    FakeP11Test::SetUp();
    auto lib = velora::platform::Library::open(velora::testing::fakeModulePath());
    ASSERT_TRUE(lib.ok());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(lib->symbol("C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    ASSERT_EQ(getList(&f), CKR_OK);
    fakep11::Slot s;
    s.id = 1;
    // Serial "42" comes back blank-padded from C_GetTokenInfo in FaultsByFunctionAndByCount.
    s.token = fakep11::belgianCard("42");
    fake().setSlots({s});
  }

  // An ASSERT in a helper leaves only the helper, so a test goes on after a failure here. OS
  // locking is requested because some tests call the module from two threads.
  void initialize() {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
  }

  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The session is read-only, as CKF_RW_SESSION is not given.
  CK_SESSION_HANDLE open() {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    return s;
  }

  // Both attributes must match, which leaves exactly one object. The search is ended before
  // returning, since a session holds one search at a time and the next C_FindObjectsInit would be
  // refused.
  CK_OBJECT_HANDLE authKey(CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    // A copy, because CK_ATTRIBUTE takes a non-const pointer.
    Bytes id = velora::p11::AuthKeyID;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
    EXPECT_EQ(f->C_FindObjectsInit(s, tmpl, 2), CKR_OK);
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjects(s, &h, 1, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    return h;
  }

  // C_Sign's two calls; the rv of the first that fails.
  CK_RV sign(CK_SESSION_HANDLE s, Bytes data, Bytes* sig) {
    CK_ULONG len = 0;
    // With no buffer, C_Sign only reports the length and keeps the operation active, so the second
    // call can still sign. An error such as a missing operation already shows up here.
    if (CK_RV rv = f->C_Sign(s, data.data(), data.size(), nullptr, &len)) return rv;
    sig->resize(len);
    CK_RV rv = f->C_Sign(s, data.data(), data.size(), sig->data(), &len);
    // The second call may write fewer bytes than the first announced, so the buffer is cut to the
    // final length.
    sig->resize(len);
    return rv;
  }

  // Looks the key up afresh each time, even while a signature is pending: searching and signing
  // are separate operations of a session. The mechanism has no parameter, which
  // lastSignHadParameter() later confirms.
  CK_RV signInit(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE type) {
    CK_MECHANISM mech{type, nullptr, 0};
    return f->C_SignInit(s, &mech, authKey(s));
  }

  CK_FUNCTION_LIST* f = nullptr;
};

TEST_F(FakeModuleTest, NotInitialisedBeforeInitializeAndAfterFinalize) {
  CK_ULONG n = 0;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  initialize();
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  CK_SESSION_HANDLE s = open();
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(fake().openSessions(), 0u) << "C_Finalize closes every session";
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  // The handle was valid before C_Finalize, but the initialisation check comes ahead of the handle
  // check, so the answer is not an invalid session.
  EXPECT_EQ(f->C_CloseSession(s), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(FakeModuleTest, ListsAnswerTheLengthQuery) {
  initialize();
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_GetMechanismList(1, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  CK_MECHANISM_TYPE one[1];
  // `n` is the capacity going in and the needed count coming out: 1 goes in, 2 comes back with the
  // error, and that 2 is then the right capacity for the next call.
  n = 1;
  EXPECT_EQ(f->C_GetMechanismList(1, one, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);
  CK_MECHANISM_TYPE two[2];
  ASSERT_EQ(f->C_GetMechanismList(1, two, &n), CKR_OK);
  EXPECT_EQ(two[0], CKM_ECDSA);
  EXPECT_EQ(two[1], CKM_ECDSA_SHA384);

  fake().setMechanisms(1, {CKM_RSA_PKCS});
  ASSERT_EQ(f->C_GetMechanismList(1, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  fake().removeToken(1);
  EXPECT_EQ(f->C_GetMechanismList(1, nullptr, &n), CKR_TOKEN_NOT_PRESENT);
  // The slot itself is still there; CK_TRUE counts only slots holding a token, hence 0.
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
}

TEST_F(FakeModuleTest, ThreeAttributeReadOfACertificate) {
  initialize();
  CK_SESSION_HANDLE s = open();
  fakep11::Object noID = fakep11::certificate({}, "Broken", {0x30, 0x00});
  noID.remove(CKA_ID);
  fakep11::Token t = fakep11::belgianCard("42");
  t.objects.push_back(noID);
  // Inserting over a present card replaces it, which invalidates `s`. Closing that session reports
  // the removal, and a new one is needed to see the new card.
  fake().insertToken(1, t);
  EXPECT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_DEVICE_REMOVED) << "the old card's session is gone";
  EXPECT_EQ(f->C_CloseSession(s), CKR_DEVICE_REMOVED);
  s = open();

  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  ASSERT_EQ(f->C_FindObjectsInit(s, tmpl, 1), CKR_OK);
  CK_OBJECT_HANDLE h[20];
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_FindObjects(s, h, 20, &n), CKR_OK);
  // The card's own two certificates plus the one without an ID, which was appended last and is
  // therefore h[2].
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(fake().activeSearches(), 1u);
  // Starts at 9 so that the 0 must have been written by the call. An exhausted search still
  // answers CKR_OK and stays active until C_FindObjectsFinal.
  CK_ULONG none = 9;
  EXPECT_EQ(f->C_FindObjects(s, h, 20, &none), CKR_OK);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
  EXPECT_EQ(fake().activeSearches(), 0u);

  CK_ATTRIBUTE three[] = {{CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
  ASSERT_EQ(f->C_GetAttributeValue(s, h[0], three, 3), CKR_OK);
  EXPECT_EQ(three[0].ulValueLen, 14u);  // "Authentication"
  EXPECT_EQ(three[1].ulValueLen, 8u);
  // One missing attribute fails the whole call, but the template is still filled in: the missing
  // entry is marked by its length, so a caller can tell which one it was.
  EXPECT_EQ(f->C_GetAttributeValue(s, h[2], three, 3), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(three[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(f->C_CloseSession(s), CKR_OK);
}

TEST_F(FakeModuleTest, SignsDeterministicallyAndRecords) {
  initialize();
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(signInit(s, CKM_ECDSA_SHA384), CKR_OK);
  // The refused second init leaves the first operation intact, as the signature that follows
  // shows.
  EXPECT_EQ(signInit(s, CKM_ECDSA_SHA384), CKR_OPERATION_ACTIVE);
  Bytes sig;
  ASSERT_EQ(sign(s, {1, 2, 3}, &sig), CKR_OK);
  EXPECT_EQ(sig, fakep11::fakeSignature(CKM_ECDSA_SHA384, {1, 2, 3}));
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_EQ(fake().lastSignMechanism(), CKM_ECDSA_SHA384);
  EXPECT_FALSE(fake().lastSignHadParameter());
  EXPECT_EQ(fake().lastSignInput(), (Bytes{1, 2, 3}));
  Bytes again;
  EXPECT_EQ(sign(s, {1, 2, 3}, &again), CKR_OPERATION_NOT_INITIALIZED) << "the operation ended";

  fake().setSignature({0x01, 0x02});
  // The card lists only ECDSA mechanisms, yet C_SignInit accepts this one: the fake does not check
  // the mechanism against its list. The signature set above replaces the computed one.
  ASSERT_EQ(signInit(s, CKM_RSA_PKCS), CKR_OK);
  ASSERT_EQ(sign(s, {9}, &sig), CKR_OK);
  EXPECT_EQ(sig, (Bytes{0x01, 0x02}));
  EXPECT_EQ(f->C_CloseSession(s), CKR_OK);
}

TEST_F(FakeModuleTest, LoginRules) {
  initialize();
  CK_SESSION_HANDLE s = open();
  Bytes sig;

  fake().setSignLogin(fakep11::SignLogin::UntilLogin);
  // A missing login does not stop C_SignInit; it is C_Sign that reports it.
  ASSERT_EQ(signInit(s, CKM_ECDSA), CKR_OK);
  EXPECT_EQ(sign(s, {1}, &sig), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(f->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  EXPECT_EQ(fake().lastLoginUser(), CKU_USER);
  EXPECT_TRUE(fake().lastLoginPinNull());
  EXPECT_EQ(fake().lastLoginPinLen(), 0u);
  EXPECT_TRUE(fake().loggedIn(1));
  ASSERT_EQ(signInit(s, CKM_ECDSA), CKR_OK) << "the failed C_Sign ended the operation";
  EXPECT_EQ(sign(s, {1}, &sig), CKR_OK);

  // The login made above still stands, but in this mode it does not help: C_Sign asks again.
  fake().setSignLogin(fakep11::SignLogin::Always);
  ASSERT_EQ(signInit(s, CKM_ECDSA), CKR_OK);
  EXPECT_EQ(sign(s, {1}, &sig), CKR_USER_NOT_LOGGED_IN);

  fake().removeToken(1);
  fake().insertToken(1, fakep11::belgianCard("43"));
  EXPECT_FALSE(fake().loggedIn(1)) << "a new card starts logged out";
  s = open();
  // The new card was logged out, so this also shows that the "already logged in" answer leaves the
  // token counted as logged in.
  fake().setLoginRv(CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(f->C_Login(s, CKU_USER, nullptr, 0), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_TRUE(fake().loggedIn(1));
  fake().setLoginRv(CKR_PIN_INCORRECT);
  EXPECT_EQ(f->C_Login(s, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);

  fake().setSignLogin(fakep11::SignLogin::UntilLogin);
  fake().failCall("C_Sign", 1, CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(signInit(s, CKM_ECDSA), CKR_OK);
  EXPECT_EQ(sign(s, {1}, &sig), CKR_USER_NOT_LOGGED_IN);
  // Were the operation still active, this would answer CKR_OPERATION_ACTIVE.
  EXPECT_EQ(signInit(s, CKM_ECDSA), CKR_OK) << "an injected C_Sign failure ends the operation too";
}

TEST_F(FakeModuleTest, BlockedSignLetsOthersUseTheModule) {
  initialize();
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(signInit(s, CKM_ECDSA), CKR_OK);
  fake().blockNextSign();
  // Nothing has entered C_Sign yet, so the later wait can only be satisfied by the thread started
  // below.
  EXPECT_FALSE(fake().waitSignEntered(0ms));
  // std::launch::async forces a real thread; a deferred task would not start before get(), and the
  // wait for C_Sign would time out.
  auto signing = std::async(std::launch::async, [&] {
    Bytes sig;
    return sign(s, {7}, &sig);
  });
  ASSERT_TRUE(fake().waitSignEntered(5s));
  CK_ULONG n = 0;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK) << "the module's lock is free";
  EXPECT_EQ(signing.wait_for(50ms), std::future_status::timeout);
  fake().releaseSign();
  EXPECT_EQ(signing.get(), CKR_OK);
  EXPECT_EQ(f->C_CloseSession(s), CKR_OK);
}

TEST_F(FakeModuleTest, FaultsByFunctionAndByCount) {
  initialize();
  fake().clearCalls();
  // Both faults count from here, and a failed call counts too: calls 1, 3 and 5 pass, call 2 meets
  // the first fault and call 4 the second.
  fake().failCall("C_GetSlotInfo", 2, CKR_DEVICE_ERROR);
  fake().failCall("", 4, CKR_HOST_MEMORY);
  CK_SLOT_INFO info;
  EXPECT_EQ(f->C_GetSlotInfo(1, &info), CKR_OK);
  EXPECT_EQ(f->C_GetSlotInfo(1, &info), CKR_DEVICE_ERROR);
  EXPECT_EQ(f->C_GetSlotInfo(1, &info), CKR_OK);
  EXPECT_EQ(f->C_GetSlotInfo(1, &info), CKR_HOST_MEMORY);
  EXPECT_EQ(f->C_GetSlotInfo(1, &info), CKR_OK);
  EXPECT_EQ(fake().faultsFired(), 2u);
  EXPECT_EQ(fake().callCount("C_GetSlotInfo"), 5u);

  fake().failCall("C_GetTokenInfo", 1, CKR_GENERAL_ERROR, /*repeat=*/true);
  CK_TOKEN_INFO token;
  EXPECT_EQ(f->C_GetTokenInfo(1, &token), CKR_GENERAL_ERROR);
  EXPECT_EQ(f->C_GetTokenInfo(1, &token), CKR_GENERAL_ERROR);
  fake().clearFaults();
  ASSERT_EQ(f->C_GetTokenInfo(1, &token), CKR_OK);
  // The serial is a fixed 16-byte field padded with blanks and without a terminator, so the length
  // is passed explicitly.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.serialNumber), 16), "42              ");

  // Cleanup calls still clean up when they are made to fail.
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  fake().failCall("C_FindObjectsFinal", 1, CKR_DEVICE_ERROR);
  fake().failCall("C_CloseSession", 1, CKR_DEVICE_ERROR);
  EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_DEVICE_ERROR);
  EXPECT_EQ(fake().activeSearches(), 0u);
  EXPECT_EQ(f->C_CloseSession(s), CKR_DEVICE_ERROR);
  EXPECT_EQ(fake().openSessions(), 0u);
}

TEST_F(FakeModuleTest, CardRemovedAfterSomeCalls) {
  initialize();
  CK_SESSION_HANDLE s = open();
  // Keeps C_Initialize and C_OpenSession out of the call list compared at the end.
  fake().clearCalls();
  // The card stays for two more calls and is gone for the third. C_GetSlotInfo succeeds either
  // way, and only its flag changes; calls on the session fail.
  fake().removeTokenAfter(1, 2);
  CK_SLOT_INFO info;
  EXPECT_EQ(f->C_GetSlotInfo(1, &info), CKR_OK);
  EXPECT_TRUE(info.flags & CKF_TOKEN_PRESENT);
  EXPECT_EQ(f->C_GetSlotInfo(1, &info), CKR_OK);
  EXPECT_TRUE(info.flags & CKF_TOKEN_PRESENT);
  EXPECT_EQ(f->C_GetSlotInfo(1, &info), CKR_OK);
  EXPECT_FALSE(info.flags & CKF_TOKEN_PRESENT);
  EXPECT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_DEVICE_REMOVED);
  EXPECT_EQ(fake().openSessions(), 1u) << "listed until closed";
  EXPECT_EQ(f->C_CloseSession(s), CKR_DEVICE_REMOVED);
  EXPECT_EQ(fake().openSessions(), 0u);
  EXPECT_THAT(fake().calls(), ElementsAre("C_GetSlotInfo", "C_GetSlotInfo", "C_GetSlotInfo", "C_FindObjectsInit",
                                          "C_CloseSession"));
}

}  // namespace

// C_WaitForSlotEvent as PKCS#11 v2.40 has it, in each of the fake's modes.
TEST_F(FakeModuleTest, WaitForSlotEventAsTheStandardSaysInEachMode) {
  CK_SLOT_ID slot = 0;
  // By default the function is unsupported, and that answer comes even before the check for
  // C_Initialize.
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED) << "unless asked";

  struct Case {
    fakep11::SlotEvents mode;
    CK_RV blocking;  // a blocking call's answer while an event waits
  } cases[] = {
      {fakep11::SlotEvents::DontBlockOnly, CKR_FUNCTION_NOT_SUPPORTED},
      {fakep11::SlotEvents::Blocking, CKR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    fake().setSlotEvents(c.mode);
    // Holds on the second pass too, because each pass ends with C_Finalize.
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    initialize();
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT) << "none since C_Initialize";
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    int reserved = 0;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &reserved), CKR_ARGUMENTS_BAD);

    // Two changes of one slot are one event, returned once.
    fake().removeToken(1);
    fake().insertToken(1, fakep11::belgianCard("43"));
    // Cleared so that the 1 checked below must come from this call.
    slot = 0;
    ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    fake().removeToken(1);
    // An event is already waiting, so a blocking call returns at once where blocking is supported.
    // It also consumes the event, so the threads below really have to wait.
    EXPECT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), c.blocking);
    if (c.blocking == CKR_OK) {
      // Blocked without the module's lock: other calls go on, an event ends
      // the wait, and so does C_Finalize.
      auto waiting = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        CK_RV rv = f->C_WaitForSlotEvent(0, &s, nullptr);
        return std::make_pair(rv, s);
      });
      // Without this, the card could be inserted before the thread waits, and the test would not
      // show that an event wakes a blocked call.
      ASSERT_TRUE(fake().waitSlotEventWaiter(20s));
      CK_SLOT_INFO info;
      EXPECT_EQ(f->C_GetSlotInfo(1, &info), CKR_OK);
      fake().insertToken(1, fakep11::belgianCard("44"));
      EXPECT_EQ(waiting.get(), std::make_pair(CK_RV{CKR_OK}, CK_SLOT_ID{1}));
      // The future was used up by get(), so a second waiter is started, this time to be ended by
      // C_Finalize instead of an event.
      waiting = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        return std::make_pair(f->C_WaitForSlotEvent(0, &s, nullptr), s);
      });
      ASSERT_TRUE(fake().waitSlotEventWaiter(20s));
      EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
      EXPECT_EQ(waiting.get().first, CKR_CRYPTOKI_NOT_INITIALIZED);
    } else {
      EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
  }
}
