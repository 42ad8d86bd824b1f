// Faults injected by count: for n = 1, 2, ... the nth module call of an
// operation fails, and every time the operation must report the module's
// error (or get by without that call) and leave no session or search open.
// The loop ends when n passes the operation's last call.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "p11_test_util.hpp"

namespace velora::p11 {
namespace {

using testing::bytes;
using testing::newClient;
using testing::objectOf;
using testing::readData;

constexpr const char* kFailed = "pkcs11: 0x6: CKR_FUNCTION_FAILED";

class FaultTest : public velora::testing::FakeP11Test {
 protected:
  static void twoReadersCardInSecond() {
    fakep11::Slot empty;
    empty.id = 1;
    empty.description = "Empty";
    fakep11::Slot withCard;
    withCard.id = 2;
    withCard.description = "Card";
    withCard.token = fakep11::belgianCard("1234");
    fake().setSlots({empty, withCard});
  }
};

struct OperationCase {
  const char* name;
  // Prepares a client (after the module's reset and slot setup).
  std::function<void(Client&)> prepare;
  // The operation under test: its error, or "" on success.
  std::function<std::string(Client&)> run;
  // What the operation gives without a fault ("" for success).
  std::string clean;
  // Errors the operation may give for an injected fault, besides `clean`.
  std::set<std::string> allowed;
};

template <class R>
std::string errorText(const R& r) {
  return r.ok() ? std::string() : r.error().message();
}

fakep11::Control& fake() { return velora::testing::fakeP11(); }

std::string signMessage(Client& c) { return errorText(c.Sign(AuthKeyID, bytes("message"), "SHA384", false)); }

// The module's error, with the prefix of the step it broke.
const std::set<std::string> kSignFailures = {
    kFailed,
    std::string("find key: ") + kFailed,
    std::string("find cert: ") + kFailed,
    std::string("read key type: ") + kFailed,
    std::string("login: ") + kFailed,
};

// Evidence of an applet 1.8 card with a chip challenge: every object read
// and the chip's answer.
std::string readEvidence(Client& c) { return errorText(c.ReadEvidence(true, Bytes(kChallengeSize, 0x42))); }

std::set<std::string> evidenceFailures() {
  std::set<std::string> out = {kFailed, std::string("chip challenge: ") + kFailed};
  for (const fakep11::EvidenceFile& f : fakep11::evidenceFiles(fakep11::Generation::Applet18)) {
    out.insert(std::string(f.label) + ": " + kFailed);
  }
  return out;
}

const OperationCase kOperations[] = {
    {"Status", [](Client&) {}, [](Client& c) { return errorText(c.Status()); }, "", {kFailed}},
    {"StatusDetailed", [](Client&) {}, [](Client& c) { return errorText(c.StatusDetailed()); }, "", {kFailed}},
    {"ListReaders", [](Client&) {}, [](Client& c) { return errorText(c.ListReaders()); }, "", {kFailed}},
    // A second Close is a no-op, so the retry below succeeds too.
    {"Close", [](Client&) {}, [](Client& c) { return errorText(c.Close()); }, "", {kFailed}},
    {"read on a new card (noted on the way)", [](Client&) {},
     [](Client& c) { return errorText(readData(c, "DATA_FILE")); }, "", {kFailed}},
    {"read on a known card", [](Client& c) { ASSERT_TRUE(readData(c, "DATA_FILE").ok()); },
     [](Client& c) { return errorText(readData(c, "DATA_FILE")); }, "", {kFailed}},
    {"missing data object", [](Client&) {}, [](Client& c) { return errorText(readData(c, "NONE")); },
     "data object not found", {kFailed}},
    // A certificate whose attributes cannot be read is skipped, not an error.
    {"certificates", [](Client& c) { ASSERT_TRUE(c.ReadCertificates().ok()); },
     [](Client& c) { return errorText(c.ReadCertificates()); }, "", {kFailed}},
    {"photo", [](Client&) {}, [](Client& c) { return errorText(c.ReadPhotoBase64()); }, "", {kFailed}},
    {"sign on a new card", [](Client&) {}, signMessage, "", kSignFailures},
    {"sign on a known card", [](Client& c) { ASSERT_EQ(signMessage(c), ""); }, signMessage, "", kSignFailures},
    {"sign with the ECDSA fallback", [](Client&) { fake().setMechanisms(2, {CKM_ECDSA}); }, signMessage, "",
     kSignFailures},
    {"sign after a login", [](Client&) { fake().setSignLogin(fakep11::SignLogin::UntilLogin); }, signMessage, "",
     kSignFailures},
    {"sign with key and certificate found by label",
     [](Client&) {
       fakep11::Token t = fakep11::belgianCard("1234");
       objectOf(t, CKO_PRIVATE_KEY, "Signature").set(CKA_ID, Bytes{9});
       objectOf(t, CKO_CERTIFICATE, "Signature").set(CKA_ID, Bytes{9});
       fake().insertToken(2, t);
     },
     [](Client& c) { return errorText(c.Sign(SignKeyID, bytes("message"), "SHA256", false)); }, "", kSignFailures},
    {"evidence with a chip challenge",
     [](Client&) { fake().insertToken(2, fakep11::belgianCardWithEvidence("1234", fakep11::Generation::Applet18)); },
     readEvidence, "", evidenceFailures()},
};

TEST_F(FaultTest, EveryCallOfAnOperationFails) {
  testing::LogCapture quiet;
  for (const OperationCase& op : kOperations) {
    SCOPED_TRACE(op.name);
    unsigned n = 1;
    for (; n < 100; ++n) {
      SCOPED_TRACE(::testing::Message() << "failing call " << n);
      fake().reset();
      twoReadersCardInSecond();
      auto client = newClient();
      op.prepare(*client);
      fake().failCall("", n, CKR_FUNCTION_FAILED);
      std::string err = op.run(*client);
      const bool fired = fake().faultsFired() > 0;
      expectNoLeaks();
      if (!fired) {
        EXPECT_EQ(err, op.clean) << "n is past the operation's last call";
        break;
      }
      if (err != op.clean) {
        EXPECT_TRUE(op.allowed.count(err)) << "unexpected error: " << err;
      }
      // The client is still usable: opMu was released and nothing is stuck.
      Client::Impl& impl = ClientInternals::of(*client);
      ASSERT_TRUE(impl.opMu.try_lock()) << "operation lock still held";
      impl.opMu.unlock();
      ASSERT_TRUE(impl.mechMu.try_lock()) << "mechanism lock still held";
      impl.mechMu.unlock();
      fake().clearFaults();
      EXPECT_EQ(op.run(*client), op.clean) << "after the fault";
      expectNoLeaks();
    }
    EXPECT_GT(n, 1u) << "the operation calls the module";
    EXPECT_LT(n, 100u) << "the loop ends";
  }
}

// A list that grows between its two calls (a reader plugged in at that
// moment) answers CKR_BUFFER_TOO_SMALL: it is asked for again, both calls,
// a bounded number of times.
TEST_F(FaultTest, AListThatGrowsBetweenItsTwoCallsIsAskedForAgain) {
  struct Case {
    const char* name;
    const char* function;
    std::function<std::string(Client&)> run;
  } cases[] = {
      {"status", "C_GetSlotList", [](Client& c) { return errorText(c.Status()); }},
      {"reader list", "C_GetSlotList", [](Client& c) { return errorText(c.ListReaders()); }},
      {"working slot", "C_GetSlotList", [](Client& c) { return errorText(readData(c, "DATA_FILE")); }},
      {"mechanisms", "C_GetMechanismList", signMessage},
  };
  const std::string tooSmall = rvError(CKR_BUFFER_TOO_SMALL).message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int grown = 1; grown <= kListAttempts; ++grown) {
      SCOPED_TRACE(::testing::Message() << "grown at " << grown << " attempts");
      fake().reset();
      twoReadersCardInSecond();
      auto client = newClient();
      // The second call of each attempt finds the list longer.
      for (int i = 0; i < grown; ++i) fake().failCall(c.function, 2 + 2 * i, CKR_BUFFER_TOO_SMALL);
      const std::string err = c.run(*client);
      if (grown < kListAttempts) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(fake().callCount(c.function), 2u * (grown + 1));
      } else {
        EXPECT_EQ(err, tooSmall);
        EXPECT_EQ(fake().callCount(c.function), 2u * kListAttempts);
      }
      expectNoLeaks();
    }
  }
}

TEST_F(FaultTest, NewFailsAtEachOfItsCalls) {
  const char* expected[] = {"pkcs11: failed to load module", "pkcs11 initialize: pkcs11: 0x6: CKR_FUNCTION_FAILED"};
  unsigned n = 1;
  for (; n < 10; ++n) {
    SCOPED_TRACE(::testing::Message() << "failing call " << n);
    fake().reset();
    fake().failCall("", n, CKR_FUNCTION_FAILED);
    auto c = Client::New(velora::testing::fakeModulePath());
    if (fake().faultsFired() == 0) {
      EXPECT_TRUE(c.ok());
      break;
    }
    ASSERT_FALSE(c.ok());
    ASSERT_LE(n, 2u);
    EXPECT_EQ(c.error().message(), expected[n - 1]);
  }
  EXPECT_EQ(n, 3u);
}

// The card leaves after k more calls, for every k along a read.
TEST_F(FaultTest, CardRemovedMidOperation) {
  testing::LogCapture quiet;
  const std::set<std::string> allowed = {
      "no token present",
      "pkcs11: 0x32: CKR_DEVICE_REMOVED",
      "pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT",
  };
  unsigned k = 0;
  for (; k < 100; ++k) {
    SCOPED_TRACE(::testing::Message() << "card gone after " << k << " calls");
    fake().reset();
    twoReadersCardInSecond();
    auto client = newClient();
    fake().clearCalls();
    fake().removeTokenAfter(2, k);
    auto r = readData(*client, "DATA_FILE");
    const unsigned callsMade = fake().totalCalls();
    expectNoLeaks();
    if (r.ok()) {
      // Only C_CloseSession, whose answer is ignored, may find the card gone.
      EXPECT_LE(callsMade, k + 1) << "the read succeeded though the card left";
      break;
    }
    EXPECT_TRUE(allowed.count(r.error().message())) << r.error().message();
  }
  EXPECT_GT(k, 0u);
  EXPECT_LT(k, 100u);
}

}  // namespace
}  // namespace velora::p11
