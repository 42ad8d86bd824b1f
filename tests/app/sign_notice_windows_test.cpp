// Who asks, as the person sees it on Windows (Wine's shell, under Xvfb): a
// signature or sign-in that reaches the card puts a balloon naming the site
// on the tray's icon while the PIN dialog waits, and the dialog names the
// site whole, what could hide or reorder it escaped. The real facility, the
// desktop PIN entry and the card client on the fake module, in this process.
// (That the notice goes out before the PIN is asked at all is the card
// client's order, tested with the fake module; Wine's shell shows a balloon
// a moment after it gets it.)
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "app/icons.hpp"
#include "app/pin_prompt.hpp"
#include "p11/client.hpp"
#include "platform/tray.hpp"
#include "platform/tray_driver_windows.hpp"
#include "platform/wide.hpp"
#include "support/fakep11_fixture.hpp"

namespace velora::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using platform::waitFor;

// What a window of any process says when asked (WM_GETTEXT is carried
// across processes; a tooltip answers with its text).
std::string askedText(HWND w) {
  wchar_t buf[1024] = {};
  DWORD_PTR n = 0;
  if (!::SendMessageTimeoutW(w, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000, &n)) return "";
  return platform::narrow(buf);
}

// The shell's balloons on the screen: the visible tooltips' texts.
std::vector<std::string> shownBalloons() {
  std::vector<std::string> out;
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        wchar_t cls[32];
        if (::IsWindowVisible(w) && ::GetClassNameW(w, cls, 32) && std::wstring(cls) == L"tooltips_class32") {
          reinterpret_cast<std::vector<std::string>*>(p)->push_back(askedText(w));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// Whether a balloon shows `text`, within the bound.
bool balloonShows(const std::string& text) {
  return waitFor<bool>([&] {
    for (const auto& b : shownBalloons()) {
      if (b == text) return true;
    }
    return false;
  });
}

// The PIN dialog's description: its read-only edit.
std::string descriptionOf(HWND dlg) {
  for (HWND c = ::GetWindow(dlg, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
    wchar_t cls[16];
    if (::GetClassNameW(c, cls, 16) && std::wstring(cls) == L"Edit" && (::GetWindowLongW(c, GWL_STYLE) & ES_READONLY)) {
      return askedText(c);
    }
  }
  return "";
}

class SignNotice : public velora::testing::FakeP11Test {
 protected:
  void SetUp() override {
    FakeP11Test::SetUp();
    if (!platform::getEnv("DISPLAY")) GTEST_SKIP() << "no display for the notification area";
    fake().setSlots({fakep11::Slot{1, "Reader", "Fake Readers Inc", card()}});
    fake().setSignLogin(fakep11::SignLogin::UntilLogin);
    // The tray's icon, its loop on a thread of its own.
    facility_ = platform::newTrayFacility();
    facility_->setIcon(loadIcons().cardReady);
    std::promise<void> ready;
    loop_ = std::thread([&] { facility_->run([&] { ready.set_value(); }, [] {}); });
    ready.get_future().wait();
  }
  void TearDown() override {
    if (facility_) facility_->quit();
    if (loop_.joinable()) loop_.join();
    FakeP11Test::TearDown();
  }

  static fakep11::Token card() {
    fakep11::Token t = fakep11::belgianCard("1");
    t.pin = "1234";
    return t;
  }

  std::unique_ptr<platform::TrayFacility> facility_;
  std::thread loop_;
};

// For each origin: the balloon that names it shows while the PIN dialog
// waits, and the dialog names it as the person must read it.
TEST_F(SignNotice, TheBalloonNamesTheSiteWhileThePinIsAsked) {
  const std::string longOrigin = "https://login.mybank.be." + std::string(170, 'w') + ".evil.example";
  ASSERT_EQ(longOrigin.size(), 207u);
  const struct {
    const char* name;
    std::string origin;
    card::SignPurpose purpose;
    std::string balloon;
    std::string description;
  } cases[] = {
      {"a sign-in from a 207-character origin", longOrigin, card::SignPurpose::SignIn,
       longOrigin + " asks you to sign in with your card",
       longOrigin + " asks to use your eID card's authentication key. Enter the card's PIN to allow it."},
      {"a signature from an origin with a right-to-left override", "https://mybank.be\u202Eelpmaxe.live",
       card::SignPurpose::Signature, "https://mybank.be\\u202Eelpmaxe.live asks for your signature",
       "https://mybank.be\\u202Eelpmaxe.live asks to use your eID card's authentication key. Enter the card's PIN to "
       "allow it."},
  };
  auto client = p11::Client::New(velora::testing::fakeModulePath());
  ASSERT_TRUE(client) << client.error().message();
  config::Config cfg{"127.0.0.1:0", velora::testing::fakeModulePath(), "info"};
  (*client)->SetPinEntry(desktopPinEntry(cfg));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().insertToken(1, card());  // not logged in
    std::promise<DWORD> thread;
    auto signing = std::async(std::launch::async, [&] {
      thread.set_value(::GetCurrentThreadId());
      const std::vector<unsigned char> msg{'m'};
      return (*client)->Sign(p11::AuthKeyID, msg, "SHA256", false, card::SignContext{c.origin, c.purpose, {}});
    });
    HWND dlg = waitFor<HWND>([id = thread.get_future().get()] { return platform::findWindowOf(id, L"#32770"); });
    ASSERT_NE(dlg, nullptr) << "no PIN dialog";
    EXPECT_TRUE(balloonShows(c.balloon)) << ::testing::PrintToString(shownBalloons());
    EXPECT_EQ(descriptionOf(dlg), c.description);
    EXPECT_THAT(descriptionOf(dlg), Not(HasSubstr("\u202E")));
    HWND entry = ::GetDlgItem(dlg, 103);
    for (char ch : std::string("1234")) ::SendMessageW(entry, WM_CHAR, static_cast<WPARAM>(ch), 0);
    ::SendMessageW(::GetDlgItem(dlg, IDOK), BM_CLICK, 0, 0);
    auto signed_ = signing.get();
    EXPECT_TRUE(signed_) << signed_.error().message();
  }
  EXPECT_EQ(fake().loginPins().back(), "1234");
}

// A balloon holds 255 characters: a longer notice keeps its start and its
// end, where an origin names the site, with "\u2026" between.
TEST_F(SignNotice, ANoticeTooLongForABalloonKeepsBothEnds) {
  const std::string origin = "https://login.mybank.be." + std::string(300, 'w') + ".evil.example";
  platform::showTrayNotice("Velora Helper", origin + " asks for your signature");
  const std::string head = "https://login.mybank.be." + std::string(103, 'w');
  const std::string tail = std::string(90, 'w') + ".evil.example asks for your signature";
  EXPECT_TRUE(balloonShows(head + "\u2026" + tail)) << ::testing::PrintToString(shownBalloons());
}

}  // namespace
}  // namespace velora::app
