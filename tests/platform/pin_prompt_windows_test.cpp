// The Windows PIN dialog on the display (Wine's, under Xvfb): found as the
// window of the asking thread, its words and its masked entry read back,
// typed into and answered as a person would.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/pin_prompt.hpp"
#include "platform/wide.hpp"

namespace velora::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A window appearing announces nothing to another thread: it is looked for
// until it is there, within a bound.
template <class T>
T waitFor(const std::function<T()>& found) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (T v = found()) return v;
    if (Clock::now() > deadline) return T{};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HWND dialogOf(DWORD thread) {
  struct Search {
    DWORD thread;
    HWND found = nullptr;
  } s{thread};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        wchar_t cls[16];
        if (::GetWindowThreadProcessId(w, nullptr) == s->thread && ::GetClassNameW(w, cls, 16) &&
            std::wstring(cls) == L"#32770" && ::IsWindowVisible(w)) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

std::string textOf(HWND w) {
  wchar_t buf[512] = {};
  ::GetWindowTextW(w, buf, 512);
  return narrow(buf);
}

// The static and button texts of the dialog, in their order.
std::vector<std::string> textsOf(HWND dlg) {
  std::vector<std::string> out;
  for (HWND c = ::GetWindow(dlg, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
    wchar_t cls[16];
    ::GetClassNameW(c, cls, 16);
    if (std::wstring(cls) != L"Edit") out.push_back(textOf(c));
  }
  return out;
}

HWND entryOf(HWND dlg) {
  for (HWND c = ::GetWindow(dlg, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
    wchar_t cls[16];
    ::GetClassNameW(c, cls, 16);
    if (std::wstring(cls) == L"Edit") return c;
  }
  return nullptr;
}

TEST(PinDialog, TypedPinCancelAndTimeout) {
  if (!::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0)) GTEST_SKIP() << "no display";
  enum class Act { TypeAndOk, Cancel, Nothing };
  struct Case {
    const char* name;
    Act act;
    bool cancelled;
    std::string pin;
  };
  const Case cases[] = {
      {"typed PIN", Act::TypeAndOk, false, "1234"},
      {"cancel", Act::Cancel, true, ""},
      {"nobody answers", Act::Nothing, true, ""},
  };
  const PinDialog d{"Velora Helper", "https://app.example.be asks to use your eID card's authentication key.",
                    "PIN:", "OK", "Cancel", "Wrong PIN: 2 tries left"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinPromptOptions o;
    o.answerBound = c.act == Act::Nothing ? std::chrono::milliseconds(500) : std::chrono::milliseconds(60'000);
    std::promise<DWORD> thread;
    auto asked = std::async(std::launch::async, [&] {
      thread.set_value(::GetCurrentThreadId());
      return askPin(d, o);
    });
    const DWORD id = thread.get_future().get();
    HWND dlg = waitFor<HWND>([&] { return dialogOf(id); });
    ASSERT_NE(dlg, nullptr) << "no dialog";
    EXPECT_EQ(textOf(dlg), "Velora Helper");
    EXPECT_THAT(textsOf(dlg), ::testing::ElementsAre(d.description, d.error, "PIN:", "OK", "Cancel"));
    HWND entry = entryOf(dlg);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(::GetWindowLongW(entry, GWL_STYLE) & ES_PASSWORD, 0) << "the entry is not masked";
    if (c.act == Act::TypeAndOk) {
      for (char ch : c.pin) ::SendMessageW(entry, WM_CHAR, static_cast<WPARAM>(ch), 0);
      ::SendMessageW(::GetDlgItem(dlg, IDOK), BM_CLICK, 0, 0);
    } else if (c.act == Act::Cancel) {
      ::SendMessageW(::GetDlgItem(dlg, IDCANCEL), BM_CLICK, 0, 0);
    }
    auto a = asked.get();
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->cancelled, c.cancelled);
    EXPECT_EQ(a->pin.view(), c.pin);
  }
}

}  // namespace
}  // namespace velora::platform
