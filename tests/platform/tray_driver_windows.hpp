// Drives the Windows notification-area facility of this process as the
// shell would, for tests: opens the icon's menu, reads it and chooses from it
// with the keys. Wine reads menus only inside their own process, so the
// facility runs in the test's.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/wide.hpp"

namespace velora::platform {

inline constexpr std::chrono::seconds kBound{20};

// Polls `found` until it answers or the bound passes: the windows here
// belong to another thread's modal loop, which tells nobody when it is up.
template <typename T>
T waitFor(const std::function<T()>& found) {
  auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    if (T v = found()) return v;
    if (std::chrono::steady_clock::now() > deadline) return T{};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline HWND findWindowOf(DWORD thread, const wchar_t* cls) {
  struct Search {
    DWORD thread;
    const wchar_t* cls;
    HWND found = nullptr;
  } s{thread, cls};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        wchar_t name[64];
        if (::GetWindowThreadProcessId(w, nullptr) == s->thread && ::GetClassNameW(w, name, 64) &&
            std::wstring(name) == s->cls && ::IsWindowVisible(w)) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

struct MenuLine {
  std::string title;
  bool grayed = false;
  bool separator = false;
  bool operator==(const MenuLine&) const = default;
};

inline void PrintTo(const MenuLine& l, std::ostream* os) {
  *os << (l.separator ? "----" : l.title) << (l.grayed ? " (grayed)" : "");
}

// Drives the facility as the shell would: the icon's context-menu event
// arrives at its window, the menu opens on the loop's thread, and keys
// choose an item.
class TrayDriver {
 public:
  explicit TrayDriver(DWORD loopThread) : loopThread_(loopThread) {}

  HWND window() {
    return waitFor<HWND>([&] {
      HWND w = ::FindWindowExW(nullptr, nullptr, L"VeloraHelperTray", nullptr);
      while (w != nullptr && ::GetWindowThreadProcessId(w, nullptr) != loopThread_) {
        w = ::FindWindowExW(nullptr, w, L"VeloraHelperTray", nullptr);
      }
      return w;
    });
  }

  // Opens the menu and reads it; the menu stays open.
  std::vector<MenuLine> openMenu() {
    HWND w = window();
    // Version 4: the anchor point in wParam, the event in the low word.
    ::PostMessageW(w, WM_APP + 1, MAKEWPARAM(100, 100), MAKELPARAM(WM_CONTEXTMENU, 1));
    popup_ = waitFor<HWND>([&] { return findWindowOf(loopThread_, L"#32768"); });
    std::vector<MenuLine> lines;
    if (popup_ == nullptr) return lines;
    auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup_, 0x01E1 /* MN_GETHMENU */, 0, 0));
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
      wchar_t title[128] = {};
      ::GetMenuStringW(menu, static_cast<UINT>(i), title, 128, MF_BYPOSITION);
      UINT state = ::GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
      bool separator = (state & MF_SEPARATOR) != 0;
      lines.push_back({narrow(title), !separator && (state & MF_GRAYED) != 0, separator});
    }
    return lines;
  }

  // Moves down `downs` enabled lines in the open menu and presses Enter (or
  // Escape with no moves).
  void choose(int downs) {
    for (int i = 0; i < downs; ++i) key(VK_DOWN);
    key(downs > 0 ? VK_RETURN : VK_ESCAPE);
    waitFor<bool>([&] { return findWindowOf(loopThread_, L"#32768") == nullptr; });
  }

 private:
  void key(WPARAM vk) {
    ::PostMessageW(popup_, WM_KEYDOWN, vk, 1);
    ::PostMessageW(popup_, WM_KEYUP, vk, 1 | (3u << 30));
  }

  DWORD loopThread_;
  HWND popup_ = nullptr;
};

}  // namespace velora::platform
