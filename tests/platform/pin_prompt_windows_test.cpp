// The Windows PIN dialog on the display (Wine's, under Xvfb): found as the
// window of the asking thread, its words and its masked entry read back,
// typed into and answered as a person would.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
  const int length = ::GetWindowTextLengthW(w);
  std::wstring buf(static_cast<std::size_t>(length) + 1, L'\0');
  ::GetWindowTextW(w, buf.data(), length + 1);
  buf.resize(static_cast<std::size_t>(length));
  return narrow(buf);
}

bool isEdit(HWND c) {
  wchar_t cls[16];
  return ::GetClassNameW(c, cls, 16) && std::wstring(cls) == L"Edit";
}

// The entry is the edit the person types into; the description is a
// read-only edit (so that it can wrap and scroll), shown as text.
bool isEntry(HWND c) { return isEdit(c) && (::GetWindowLongW(c, GWL_STYLE) & ES_READONLY) == 0; }

// The texts of the dialog, in their order, the entry left out.
std::vector<std::string> textsOf(HWND dlg) {
  std::vector<std::string> out;
  for (HWND c = ::GetWindow(dlg, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
    if (!isEntry(c)) out.push_back(textOf(c));
  }
  return out;
}

HWND entryOf(HWND dlg) {
  for (HWND c = ::GetWindow(dlg, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
    if (isEntry(c)) return c;
  }
  return nullptr;
}

HWND descriptionOf(HWND dlg) {
  for (HWND c = ::GetWindow(dlg, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
    if (isEdit(c) && !isEntry(c)) return c;
  }
  return nullptr;
}

RECT inDialog(HWND dlg, HWND c) {
  RECT r{};
  ::GetWindowRect(c, &r);
  ::MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&r), 2);
  return r;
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

// A description that names a long origin is shown whole: wrapped, with
// every line inside the visible part of its box (no scrolling needed at
// this length), and the rest of the dialog moved below it. A box that cut
// it would hide the end, where "...evil.example" names the real site.
TEST(PinDialog, ALongOriginIsShownWhole) {
  if (!::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0)) GTEST_SKIP() << "no display";
  const std::string origin = "https://login.mybank.be." + std::string(170, 'w') + ".evil.example";
  ASSERT_EQ(origin.size(), 207u);
  const PinDialog d{"Velora Helper", origin + " asks to use your eID card's authentication key. Enter the card's PIN "
                                              "to allow it.",
                    "PIN:", "OK", "Cancel", ""};
  PinPromptOptions o;
  std::promise<DWORD> thread;
  auto asked = std::async(std::launch::async, [&] {
    thread.set_value(::GetCurrentThreadId());
    return askPin(d, o);
  });
  HWND dlg = waitFor<HWND>([id = thread.get_future().get()] { return dialogOf(id); });
  ASSERT_NE(dlg, nullptr) << "no dialog";
  HWND desc = descriptionOf(dlg);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(textOf(desc), d.description);

  // Every line of the text within the box's visible rectangle.
  const auto lines = static_cast<int>(::SendMessageW(desc, EM_GETLINECOUNT, 0, 0));
  EXPECT_GE(lines, 3) << "the origin does not wrap";
  EXPECT_EQ(::SendMessageW(desc, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
  RECT visible{};
  ::SendMessageW(desc, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&visible));
  TEXTMETRICW tm{};
  HDC dc = ::GetDC(desc);
  HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(desc, WM_GETFONT, 0, 0)));
  ::GetTextMetricsW(dc, &tm);
  ::SelectObject(dc, old);
  ::ReleaseDC(desc, dc);
  const auto lastChar = static_cast<WPARAM>(::GetWindowTextLengthW(desc) - 1);
  const LRESULT at = ::SendMessageW(desc, EM_POSFROMCHAR, lastChar, 0);
  ASSERT_NE(at, -1) << "the last character has no place in the box";
  const int lastTop = static_cast<short>(HIWORD(at));
  EXPECT_LE(lastTop + tm.tmHeight, visible.bottom) << "the last line is below the visible part";
  EXPECT_LE(lines * tm.tmHeight, visible.bottom - visible.top);

  // What follows the description is below it, and inside the dialog.
  const RECT descBox = inDialog(dlg, desc);
  RECT client{};
  ::GetClientRect(dlg, &client);
  for (HWND c = ::GetWindow(dlg, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
    if (c == desc) continue;
    const RECT r = inDialog(dlg, c);
    EXPECT_GE(r.top, descBox.bottom) << textOf(c);
    EXPECT_LE(r.bottom, client.bottom) << textOf(c);
  }
  ::SendMessageW(::GetDlgItem(dlg, IDCANCEL), BM_CLICK, 0, 0);
  auto a = asked.get();
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(a->cancelled);
}

}  // namespace
}  // namespace velora::platform
