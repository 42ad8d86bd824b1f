// The words of the PIN prompt, as the person reads them: per key and origin,
// and the retry's error with the card's count and its plural.

#include <gtest/gtest.h>

#include "app/pin_prompt.hpp"
#include "app/pin_texts.hpp"
#include "i18n/i18n.hpp"

namespace velora::app {
namespace {

// Each table row is turned into text by pinDialog, displayOrigin or signNotice and compared word
// for word with what the person should read; the last test puts a lambda in the place of the
// platform's dialog and follows its answer back through pinPromptOf. None of these functions is
// given a language: they use the one last chosen with i18n::use, which outlives a test. The tests
// that switch it therefore go back to "en" at their end, because the others expect English without
// choosing it.
TEST(PinTexts, DialogPerQuestion) {
  struct Case {
    p11::PinKey key;
    std::string origin;
    bool wrong;
    // Without a count a wrong PIN is still reported, only without the number: the fourth row
    // expects plain "Wrong PIN", where 2 gives "2 tries left" and 1 the singular "1 try left".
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

// In the user's language, the plural the catalog picks, the page's origin
// as it came (braces and all) and the product's name untranslated.
TEST(PinTexts, InTheUsersLanguage) {
  struct Case {
    const char* language;
    // 1 and 2 stand on either side of the plural in these languages: "1 poging" against "2
    // pogingen", "1 essai restant" against "2 essais restants".
    int tries;
    // Null in the rows that are there for their error text only.
    const char* description;
    const char* error;
  } cases[] = {
      {"nl_BE.UTF-8", 1,
       "https://{n}.example vraagt om te ondertekenen met de handtekeningsleutel van uw eID-kaart. Voer de pincode "
       "van de kaart in om dit toe te staan.",
       "Verkeerde pincode: nog 1 poging over"},
      {"nl", 2, nullptr, "Verkeerde pincode: nog 2 pogingen over"},
      {"fr_BE", 1, nullptr, "Code PIN incorrect\u00a0: 1 essai restant"},
      {"fr", 2, nullptr, "Code PIN incorrect\u00a0: 2 essais restants"},
      {"de_BE", 2,
       "https://{n}.example m\u00f6chte mit dem Signaturschl\u00fcssel Ihrer eID-Karte unterschreiben. Geben Sie die "
       "PIN der Karte ein, um dies zu erlauben.",
       "Falsche PIN: noch 2 Versuche \u00fcbrig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // Asserted, not just expected: with no matching catalog every comparison below would be
    // against the wrong language. A full locale name and a bare code must both match, as
    // "nl_BE.UTF-8" and "nl" do here.
    ASSERT_TRUE(i18n::use(c.language).matched);
    p11::PinQuestion q;
    q.key = p11::PinKey::Signature;
    // A count is set in the same question, so this origin also shows that filling in the number
    // leaves braces in the origin alone.
    q.origin = "https://{n}.example";
    q.afterWrongPin = true;
    q.triesLeft = c.tries;
    const platform::PinDialog d = pinDialog(q);
    EXPECT_EQ(d.title, "Velora Helper");
    // The check is needed because comparing a std::string with a null char pointer is undefined
    // behaviour.
    if (c.description) EXPECT_EQ(d.description, c.description);
    // Only a label still in English fails, so a catalog may reword its translation without a
    // change here.
    EXPECT_NE(d.cancel, "Cancel");
    EXPECT_EQ(d.error, c.error);
  }
  // The next test compares an English description and chooses no language itself.
  i18n::use("en");
}

// What could hide or reorder the shown origin is written as an escape, so
// that "https://bank.be\u202E..." cannot show as another site's name; what
// an origin may hold otherwise (an IDN in Unicode, digits, '-', ':') is
// shown as it is.
TEST(PinTexts, OriginShownWithWhatHidesEscaped) {
  const struct {
    const char* name;
    std::string origin;
    std::string shown;
  } cases[] = {
      {"plain", "https://app.example.be:8443", "https://app.example.be:8443"},
      {"an IDN in Unicode", "https://b\u00fccher.example", "https://b\u00fccher.example"},
      {"an emoji", "https://\U0001F600.example", "https://\U0001F600.example"},
      {"right-to-left override", "https://login.mybank.be\u202Eelpmaxe.live", "https://login.mybank.be\\u202Eelpmaxe.live"},
      {"left-to-right embedding", "https://a\u202A.example", "https://a\\u202A.example"},
      {"first and last bidi isolate", "https://a\u2066b\u2069.example", "https://a\\u2066b\\u2069.example"},
      {"pop directional formatting", "https://a\u202C.example", "https://a\\u202C.example"},
      {"Arabic letter mark", "https://a\u061C.example", "https://a\\u061C.example"},
      {"zero-width space and joiner", "https://a\u200B\u200D.example", "https://a\\u200B\\u200D.example"},
      {"left-to-right mark", "https://a\u200E.example", "https://a\\u200E.example"},
      {"byte-order mark", "\uFEFFhttps://a.example", "\\uFEFFhttps://a.example"},
      {"no-break and ideographic space", "https://a\u00A0b\u3000.example", "https://a\\u00A0b\\u3000.example"},
      {"soft hyphen", "https://pay\u00ADpal.example", "https://pay\\u00ADpal.example"},
      {"line separator", "https://a\u2028.example", "https://a\\u2028.example"},
      {"a space", "https://bank.be evil", "https://bank.be\\u0020evil"},
      {"a line feed and a tab", "https://a.example\n\t", "https://a.example\\u000A\\u0009"},
      {"DEL and a C1 control", "https://a\x7F\u0085.example", "https://a\\u007F\\u0085.example"},
      {"a variation selector", "https://a\uFE0F.example", "https://a\\uFE0F.example"},
      {"a tag character", "https://a\U000E0041.example", "https://a\\U000E0041.example"},
      {"a byte that is not UTF-8", "https://a\xFF.example", "https://a\\xFF.example"},
      {"a backslash, so that no escape can be faked", "https://a\\u202E.example", "https://a\\u005Cu202E.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayOrigin(c.origin), c.shown);
  }
  // The PIN prompt names the origin so.
  p11::PinQuestion q;
  // The key stays at PinQuestion's default, which the expected text shows to be the authentication
  // key; another default would fail here.
  q.origin = "https://login.mybank.be\u202Eelpmaxe.live";
  EXPECT_EQ(pinDialog(q).description,
            "https://login.mybank.be\\u202Eelpmaxe.live asks to use your eID card's authentication key. Enter the "
            "card's PIN to allow it.");
}

// The tray's notice before any PIN: what for, who asks (escaped as the
// prompt shows it), in the user's language.
TEST(PinTexts, NoticePerPurposeOriginAndLanguage) {
  using card::SignPurpose;
  const struct {
    const char* language;
    SignPurpose purpose;
    const char* origin;
    const char* notice;
  } cases[] = {
      {"en", SignPurpose::SignIn, "https://example.be", "https://example.be asks you to sign in with your card"},
      {"en", SignPurpose::Signature, "https://example.be", "https://example.be asks for your signature"},
      {"en", SignPurpose::SignIn, "", "A program on this computer asks you to sign in with your card"},
      {"en", SignPurpose::Signature, "", "A program on this computer asks for your signature"},
      {"en", SignPurpose::SignIn, "https://a\u202E.example", "https://a\\u202E.example asks you to sign in with your card"},
      {"en", SignPurpose::Signature, "https://{origin}.example", "https://{origin}.example asks for your signature"},
      {"nl_BE.UTF-8", SignPurpose::SignIn, "https://example.be", "https://example.be vraagt u zich aan te melden met uw eID-kaart"},
      {"nl_BE.UTF-8", SignPurpose::Signature, "", "Een programma op deze computer vraagt om uw handtekening"},
      {"fr_BE.UTF-8", SignPurpose::SignIn, "https://example.be", "https://example.be vous demande de vous connecter avec votre carte eID"},
      {"fr_BE.UTF-8", SignPurpose::Signature, "https://example.be", "https://example.be demande votre signature"},
      {"de_BE.UTF-8", SignPurpose::SignIn, "", "Ein Programm auf diesem Computer bittet Sie, sich mit Ihrer eID-Karte anzumelden"},
      {"de_BE.UTF-8", SignPurpose::Signature, "https://example.be", "https://example.be bittet um Ihre Unterschrift"},
  };
  for (const auto& c : cases) {
    // The purpose is not in the trace, so the first two rows share one; the notices in the failure
    // message tell them apart.
    SCOPED_TRACE(std::string(c.language) + " " + c.origin);
    ASSERT_TRUE(i18n::use(c.language).matched);
    card::SignContext ctx;
    ctx.origin = c.origin;
    ctx.purpose = c.purpose;
    EXPECT_EQ(signNotice(ctx), c.notice);
  }
  // PromptAdapter depends on this: its lambda recognises the retry by the English "Wrong PIN".
  i18n::use("en");
}

// The platform's answer becomes the card client's: a cancel its sentinel,
// a failure (no pinentry) itself, a PIN the PIN.
TEST(PinTexts, PromptAdapter) {
  platform::PinDialog seen;
  auto prompt = pinPromptOf([&](const platform::PinDialog& d) -> Result<platform::PinAnswer> {
    seen = d;
    // The match is exact and works because no count is set; with triesLeft at 2 the error would
    // read "Wrong PIN: 2 tries left" and this branch would be passed by.
    if (d.error == "Wrong PIN") return Error("PIN prompt: cannot start pinentry: No such file or directory");
    platform::PinAnswer a;
    // rfind from position 0 is a prefix test; the description begins with the origin.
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
  // The origin is still the cancelling one, but the lambda looks at the error first, so this call
  // fails instead of cancelling.
  q.afterWrongPin = true;
  auto failed = prompt(q);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "PIN prompt: cannot start pinentry: No such file or directory");
  // `seen` holds the dialog of the last call, which shows that the question's retry flag reached
  // the platform's side.
  EXPECT_EQ(seen.error, "Wrong PIN");
}

}  // namespace
}  // namespace velora::app
