// Our own PIN prompt for modules that cannot ask (OpenSC without a pinpad),
// against the fake module's PIN with its try counter: what is asked, what
// reaches C_Login, which error comes back, and that no PIN is logged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "p11_test_util.hpp"

namespace velora::p11 {
namespace {

using ::testing::ElementsAreArray;
using testing::bytes;
using testing::LogCapture;
using testing::newClient;

const Bytes kMessage = bytes("message to be signed");

// What the prompt was asked, as a comparable record.
struct Asked {
  bool afterWrongPin;
  std::optional<int> triesLeft;
  bool operator==(const Asked&) const = default;
};
void PrintTo(const Asked& a, std::ostream* os) {
  *os << "{wrong=" << a.afterWrongPin << " tries=" << (a.triesLeft ? std::to_string(*a.triesLeft) : "?") << "}";
}

// A scripted person: each answer is a PIN, or "" to cancel.
struct ScriptedPrompt {
  std::vector<std::string> answers;
  std::vector<Asked> asked;
  std::vector<PinQuestion> questions;

  PinPrompt callback() {
    return [this](const PinQuestion& q) -> Result<SecretString> {
      asked.push_back({q.afterWrongPin, q.triesLeft});
      questions.push_back(q);
      if (asked.size() > answers.size()) return Error("script ran out");
      const std::string& a = answers[asked.size() - 1];
      if (a.empty()) return ErrPinCancelled();
      SecretString pin;
      (void)pin.append(a);
      return pin;
    };
  }
};

// A card check of our own: the PIN "1234" with a counter, as the card's
// VERIFY answers it (63Cx, 6983).
struct FakeCardCheck {
  int tries = 3;
  std::vector<std::string> seen;
  PinCheckHook callback() {
    return [this](std::string_view pin) -> Result<PinCheck> {
      seen.emplace_back(pin);
      if (tries == 0) return PinCheck::blocked();
      if (pin == "1234") {
        tries = 3;
        return PinCheck::verified();
      }
      --tries;
      return tries == 0 ? PinCheck::blocked() : PinCheck::wrong(tries);
    };
  }
};

class PinLoginTest : public velora::testing::FakeP11Test {};

TEST_F(PinLoginTest, AsksWhenTheModuleCannot) {
  enum class Prompt { Person, None };
  struct Case {
    const char* name;
    int triesLeft;          // on the card before the request
    bool pinFlags;          // the module reports CKF_USER_PIN_* flags
    bool protectedPath;     // a pinpad reader
    bool cardCheck;         // a PinCheckHook is set
    Prompt prompt;
    std::vector<std::string> answers;
    const Error* sentinel;  // nullptr: signed
    std::string error;      // the whole message when it fails
    std::vector<Asked> asked;
    std::vector<std::string> loginPins;  // what reached C_Login ("" = no PIN)
    int triesAfter;  // the module's count afterwards
  };
  const Asked first{false, std::nullopt};
  const Case cases[] = {
      {"right PIN", 3, true, false, false, Prompt::Person, {"1234"}, nullptr, "", {first}, {"", "1234"}, 3},
      // A count low flag is no number: the retry only says the PIN was wrong.
      {"wrong then right, count unknown", 3, true, false, false, Prompt::Person, {"9999", "1234"}, nullptr, "",
       {first, {true, std::nullopt}}, {"", "9999", "1234"}, 3},
      {"wrong then right on the final try", 2, true, false, false, Prompt::Person, {"9999", "1234"}, nullptr, "",
       {first, {true, 1}}, {"", "9999", "1234"}, 3},
      // The card's own count from the check; the wrong PIN never reaches C_Login.
      {"wrong then right, the card counts", 3, false, false, true, Prompt::Person, {"9999", "1234"}, nullptr, "",
       {first, {true, 2}}, {"", "1234"}, 3},
      {"cancel", 3, true, false, false, Prompt::Person, {""}, &ErrPinCancelled(), "login: PIN entry cancelled",
       {first}, {""}, 3},
      {"cancel on the retry", 3, true, false, false, Prompt::Person, {"9999", ""}, &ErrPinCancelled(),
       "login: PIN entry cancelled", {first, {true, std::nullopt}}, {"", "9999"}, 2},
      {"last try wrong blocks", 1, true, false, false, Prompt::Person, {"9999"}, &ErrPinBlocked(),
       "login: PIN blocked", {first}, {"", "9999"}, 0},
      {"blocked without flags", 1, false, false, false, Prompt::Person, {"9999"}, &ErrPinBlocked(),
       "login: PIN blocked", {first}, {"", "9999"}, 0},
      {"blocked before asking", 0, true, false, false, Prompt::Person, {}, &ErrPinBlocked(), "login: PIN blocked",
       {}, {""}, 0},
      {"the card check says blocked", 1, false, false, true, Prompt::Person, {"9999"}, &ErrPinBlocked(),
       "login: PIN blocked", {first}, {""}, 1},
      {"service: nobody to ask", 3, true, false, false, Prompt::None, {}, &ErrPinNotAskable(),
       "login: a PIN is needed and this service cannot ask for it", {}, {""}, 3},
      // The pad took the PIN: the module's login without a PIN is all.
      {"pinpad reader", 3, true, true, false, Prompt::Person, {}, nullptr, "", {}, {""}, 3},
      {"prompt fails", 3, true, false, false, Prompt::Person, {}, nullptr, "login: script ran out", {first}, {""},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    fakep11::Token t = fakep11::belgianCard("1", CKK_EC);
    t.pin = "1234";
    t.pinTries = c.triesLeft;
    t.pinFlags = c.pinFlags;
    if (c.triesLeft == 0 && c.pinFlags) t.flags |= CKF_USER_PIN_LOCKED;
    if (c.protectedPath) t.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    fake().setSlots({fakep11::Slot{1, "Reader", "Fake Readers Inc", t}});
    fake().setSignLogin(fakep11::SignLogin::UntilLogin);

    auto client = newClient();
    ScriptedPrompt person{c.answers, {}, {}};
    FakeCardCheck card{c.triesLeft, {}};
    PinEntry entry;
    if (c.prompt == Prompt::Person) entry.prompt = person.callback();
    if (c.cardCheck) entry.check = card.callback();
    client->SetPinEntry(std::move(entry));

    LogCapture log;
    auto r = client->Sign(AuthKeyID, kMessage, "SHA384", false, SignContext{"https://app.example.be"});
    expectNoLeaks();
    if (c.sentinel == nullptr && c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      if (c.sentinel) {
        EXPECT_TRUE(r.error().is(*c.sentinel)) << "the sentinel is lost in the wrapping";
      }
    }
    EXPECT_THAT(person.asked, ElementsAreArray(c.asked));
    for (const PinQuestion& q : person.questions) {
      EXPECT_EQ(q.origin, "https://app.example.be");
      EXPECT_EQ(q.key, PinKey::Authentication);
    }
    EXPECT_THAT(fake().loginPins(), ElementsAreArray(c.loginPins));
    EXPECT_EQ(fake().pinTriesLeft(1), c.triesAfter) << "the module's count";
    for (const std::string& line : log.matching("")) {
      for (const char* pin : {"1234", "9999"}) EXPECT_EQ(line.find(pin), std::string::npos) << line;
    }
  }
}

// The words of the prompt follow the key and who asks: the signature key
// says so, and a local program has no origin.
TEST_F(PinLoginTest, QuestionNamesTheKeyAndTheOrigin) {
  struct Case {
    const char* name;
    const std::vector<unsigned char>* keyID;
    std::string origin;
    PinKey key;
  };
  const Case cases[] = {
      {"page, authentication", &AuthKeyID, "https://a.example", PinKey::Authentication},
      {"local program, signature", &SignKeyID, "", PinKey::Signature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    fakep11::Token t = fakep11::belgianCard("1", CKK_EC);
    t.pin = "1234";
    fake().setSlots({fakep11::Slot{1, "Reader", "Fake Readers Inc", t}});
    fake().setSignLogin(fakep11::SignLogin::UntilLogin);
    auto client = newClient();
    ScriptedPrompt person{{"1234"}, {}, {}};
    client->SetPinEntry(PinEntry{person.callback(), {}});
    auto r = client->Sign(*c.keyID, kMessage, "SHA384", false, SignContext{c.origin});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(person.questions.size(), 1u);
    EXPECT_EQ(person.questions[0].origin, c.origin);
    EXPECT_EQ(person.questions[0].key, c.key);
  }
}

// Who asks is told once a signature holds the card and before anything can
// ask for the PIN: our prompt, the module's own dialog or the reader's pad
// (C_Login without a PIN), whichever it is; a signature that never gets
// the card tells nobody.
TEST_F(PinLoginTest, WhoAsksIsToldBeforeAnyPin) {
  enum class Pin { OurPrompt, ThePad, NotNeeded };
  const struct {
    const char* name;
    Pin pin;
    std::vector<std::string> events;
  } cases[] = {
      {"our prompt", Pin::OurPrompt, {"announce https://a.example sign-in", "prompt"}},
      {"the module's dialog or the pad", Pin::ThePad, {"announce https://a.example sign-in"}},
      {"no PIN needed", Pin::NotNeeded, {"announce https://a.example sign-in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    fakep11::Token t = fakep11::belgianCard("1", CKK_EC);
    if (c.pin == Pin::OurPrompt) t.pin = "1234";
    if (c.pin == Pin::ThePad) t.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    fake().setSlots({fakep11::Slot{1, "Reader", "Fake Readers Inc", t}});
    fake().setSignLogin(c.pin == Pin::NotNeeded ? fakep11::SignLogin::NotRequired : fakep11::SignLogin::UntilLogin);
    auto client = newClient();
    std::vector<std::string> events;
    std::size_t callsBefore = 0;  // module calls made when the announcer heard
    PinEntry entry;
    if (c.pin == Pin::OurPrompt) {
      entry.prompt = [&](const PinQuestion&) -> Result<SecretString> {
        events.emplace_back("prompt");
        SecretString pin;
        (void)pin.append("1234");
        return pin;
      };
    }
    entry.announce = [&](const SignContext& ctx) {
      events.push_back("announce " + ctx.origin + (ctx.purpose == card::SignPurpose::SignIn ? " sign-in" : " signature"));
      callsBefore = fake().calls().size();
    };
    client->SetPinEntry(std::move(entry));
    auto r = client->Sign(AuthKeyID, kMessage, "SHA384", false,
                          SignContext{"https://a.example", card::SignPurpose::SignIn, std::nullopt});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(events, c.events);
    const auto calls = fake().calls();
    ASSERT_LE(callsBefore, calls.size());
    EXPECT_EQ(std::count(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), "C_Login"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Login") > 0, c.pin != Pin::NotNeeded);
  }

  // A signature holds the card (its PIN not yet entered, say): another
  // waits until its deadline, gets "card busy", and nobody is told of it.
  fake().reset();
  fake().setSlots({fakep11::Slot{1, "Reader", "Fake Readers Inc", fakep11::belgianCard("1", CKK_EC)}});
  auto client = newClient();
  std::vector<std::string> origins;
  PinEntry entry;
  entry.announce = [&](const SignContext& ctx) { origins.push_back(ctx.origin); };
  client->SetPinEntry(std::move(entry));
  fake().blockNextSign();
  auto holding = std::async(std::launch::async, [&] {
    return client->Sign(AuthKeyID, kMessage, "SHA384", false, SignContext{"https://first.example"});
  });
  ASSERT_TRUE(fake().waitSignEntered(std::chrono::seconds(20)));
  auto busy = client->Sign(AuthKeyID, kMessage, "SHA384", false,
                           SignContext{"https://second.example", card::SignPurpose::Signature,
                                       std::chrono::steady_clock::now() + std::chrono::milliseconds(20)});
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().is(card::ErrCardBusy())) << busy.error().message();
  fake().releaseSign();
  EXPECT_TRUE(holding.get().ok());
  EXPECT_EQ(origins, std::vector<std::string>{"https://first.example"});
}

}  // namespace
}  // namespace velora::p11
