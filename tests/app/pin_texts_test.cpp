// The words of the PIN prompt, as the person reads them: per key and origin,
// and the retry's error with the card's count and its plural.

#include <gtest/gtest.h>

#include "app/pin_prompt.hpp"
#include "app/pin_texts.hpp"

namespace velora::app {
namespace {

TEST(PinTexts, DialogPerQuestion) {
  struct Case {
    p11::PinKey key;
    std::string origin;
    bool wrong;
    std::optional<int> tries;
    const char* description;
    const char* error;
  };
  const Case cases[] = {
      {p11::PinKey::Authentication, "https://app.example.be", false, std::nullopt,
       "https://app.example.be asks to use your eID card's authentication key. Enter the card's PIN to allow it.",
       ""},
      {p11::PinKey::Signature, "https://app.example.be", true, 2,
       "https://app.example.be asks to sign with your eID card's signature key. Enter the card's PIN to allow it.",
       "Wrong PIN: 2 tries left"},
      {p11::PinKey::Authentication, "", true, 1,
       "A program on this computer asks to use your eID card's authentication key. Enter the card's PIN to allow "
       "it.",
       "Wrong PIN: 1 try left"},
      {p11::PinKey::Signature, "", true, std::nullopt,
       "A program on this computer asks to sign with your eID card's signature key. Enter the card's PIN to allow "
       "it.",
       "Wrong PIN"},
      // An origin with braces is text, not a placeholder.
      {p11::PinKey::Authentication, "https://{n}.example", false, std::nullopt,
       "https://{n}.example asks to use your eID card's authentication key. Enter the card's PIN to allow it.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    p11::PinQuestion q;
    q.key = c.key;
    q.origin = c.origin;
    q.afterWrongPin = c.wrong;
    q.triesLeft = c.tries;
    const platform::PinDialog d = pinDialog(q);
    EXPECT_EQ(d.title, "Velora Helper");
    EXPECT_EQ(d.description, c.description);
    EXPECT_EQ(d.prompt, "PIN:");
    EXPECT_EQ(d.ok, "OK");
    EXPECT_EQ(d.cancel, "Cancel");
    EXPECT_EQ(d.error, c.error);
  }
}

// The platform's answer becomes the card client's: a cancel its sentinel,
// a failure (no pinentry) itself, a PIN the PIN.
TEST(PinTexts, PromptAdapter) {
  platform::PinDialog seen;
  auto prompt = pinPromptOf([&](const platform::PinDialog& d) -> Result<platform::PinAnswer> {
    seen = d;
    if (d.error == "Wrong PIN") return Error("PIN prompt: cannot start pinentry: No such file or directory");
    platform::PinAnswer a;
    a.cancelled = d.description.rfind("https://c", 0) == 0;
    if (!a.cancelled) (void)a.pin.append("1234");
    return a;
  });
  p11::PinQuestion q;
  q.origin = "https://a.example";
  auto pin = prompt(q);
  ASSERT_TRUE(pin.ok());
  EXPECT_EQ(pin->view(), "1234");
  q.origin = "https://c.example";
  auto cancelled = prompt(q);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(p11::ErrPinCancelled()));
  q.afterWrongPin = true;
  auto failed = prompt(q);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "PIN prompt: cannot start pinentry: No such file or directory");
  EXPECT_EQ(seen.error, "Wrong PIN");
}

}  // namespace
}  // namespace velora::app
