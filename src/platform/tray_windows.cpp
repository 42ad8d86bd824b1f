#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/tray.hpp"
#include "platform/tray_internal.hpp"
#include "platform/wide.hpp"

namespace velora::platform {

namespace {

constexpr const wchar_t* kWindowClass = L"VeloraHelperTray";
constexpr UINT kIconId = 1;
constexpr UINT kCallbackMessage = WM_APP + 1;  // the icon's mouse and keyboard events
constexpr UINT kQuitMessage = WM_APP + 2;      // quit() from any thread

// The first image of a complete ICO file as an icon of the size the
// notification area uses; nullptr when the bytes are not an ICO file.
HICON iconFromIco(std::span<const unsigned char> ico) {
  auto u16 = [&](size_t at) { return static_cast<unsigned>(ico[at] | ico[at + 1] << 8); };
  auto u32 = [&](size_t at) { return static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16); };
  if (ico.size() < 6 + 16 || u16(0) != 0 || u16(2) != 1 || u16(4) == 0) return nullptr;
  std::uint32_t size = u32(6 + 8);
  std::uint32_t offset = u32(6 + 12);
  if (offset > ico.size() || size > ico.size() - offset || size == 0) return nullptr;
  return ::CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + offset), size, TRUE, 0x00030000,
                                    ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON),
                                    LR_DEFAULTCOLOR);
}

class WindowsTray;

// The tray whose loop runs, for showTrayNotice.
std::mutex gActiveMu;
WindowsTray* gActive = nullptr;

// A balloon's text as Shell_NotifyIconW takes it (szInfo holds 255
// characters): a longer one keeps its start and its end, with "…" between,
// since the end of an origin names the site.
std::wstring fitBalloon(std::wstring text, std::size_t room) {
  if (text.size() <= room) return text;
  std::size_t head = (room - 1) / 2, tail = room - 1 - head;
  // Never half of a surrogate pair at either cut.
  if (IS_HIGH_SURROGATE(text[head - 1])) --head;
  if (IS_LOW_SURROGATE(text[text.size() - tail])) --tail;
  return text.substr(0, head) + L"\u2026" + text.substr(text.size() - tail);
}

// A notification-area icon on a hidden window whose message loop runs on
// the thread that called run(). The menu is kept as a list of items and
// built afresh each time it opens, so that any thread may change it.
class WindowsTray final : public TrayFacility {
 public:
  ~WindowsTray() override {
    for (auto& [data, icon] : icons_) ::DestroyIcon(icon);
  }

  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    onExit_ = std::move(onExit);
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    ::RegisterClassExW(&wc);  // fails harmlessly when a second tray registers it again
    // A top-level window that is never shown: unlike a message-only window
    // it receives the log-off and shutdown broadcasts.
    HWND hwnd = ::CreateWindowExW(0, kWindowClass, L"Velora Helper", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, this);
    if (hwnd == nullptr) {
      std::fprintf(stderr, "tray: no window: error %lu\n", static_cast<unsigned long>(::GetLastError()));
    }
    {
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
      if (hwnd_ != nullptr) addIconLocked();
    }
    {
      std::lock_guard lock(gActiveMu);
      gActive = this;
    }
    setProcessSignalHandler([this](ProcessSignal sig) {
      if (sig == ProcessSignal::Stop) quit();
    });

    std::thread ready([&] { detail::runHook("tray ready hook", onReady); });
    if (hwnd != nullptr) {
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    } else {
      std::unique_lock lock(mu_);
      quitCv_.wait(lock, [&] { return quitRequested_.load(); });
    }
    finish();
    ready.join();
    setProcessSignalHandler(nullptr);  // it refers to this object
    if (hwnd != nullptr) ::DestroyWindow(hwnd);
  }

  void setIcon(std::span<const unsigned char> ico) override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    HICON& icon = icons_[ico.data()];  // the pictures are static data: one icon each
    if (icon == nullptr) icon = iconFromIco(ico);
    if (icon == nullptr || icon == currentIcon_) return;
    currentIcon_ = icon;
    NOTIFYICONDATAW nid = iconData(NIF_ICON);
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void setTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = widen(text);
    if (closed_) return;
    NOTIFYICONDATAW nid = iconData(NIF_TIP | NIF_SHOWTIP);
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  ItemId addItem(const std::string& title, const std::string&, MenuCommand) override {
    std::lock_guard lock(mu_);
    items_.push_back(Item{widen(title), true, false});
    return static_cast<ItemId>(items_.size() - 1);
  }

  void addSeparator() override {
    std::lock_guard lock(mu_);
    items_.push_back(Item{L"", false, true});
  }

  void disableItem(ItemId item) override {
    std::lock_guard lock(mu_);
    if (valid(item)) items_[static_cast<size_t>(item)].enabled = false;
  }

  void setItemTitle(ItemId item, const std::string& title) override {
    std::lock_guard lock(mu_);
    if (valid(item)) items_[static_cast<size_t>(item)].title = widen(title);
  }

  // A balloon on the icon.
  void balloon(const std::string& title, const std::string& text) {
    std::lock_guard lock(mu_);
    if (closed_ || hwnd_ == nullptr) return;
    NOTIFYICONDATAW nid = iconData(NIF_INFO);
    const std::wstring t = fitBalloon(widen(title), std::size(nid.szInfoTitle) - 1);
    const std::wstring body = fitBalloon(widen(text), std::size(nid.szInfo) - 1);
    std::memcpy(nid.szInfoTitle, t.c_str(), (t.size() + 1) * sizeof(wchar_t));
    std::memcpy(nid.szInfo, body.c_str(), (body.size() + 1) * sizeof(wchar_t));
    nid.dwInfoFlags = NIIF_INFO;
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void quit() override {
    if (quitRequested_.exchange(true)) return;
    endClicks();
    HWND hwnd = nullptr;
    {
      std::lock_guard lock(mu_);
      hwnd = hwnd_;
    }
    if (hwnd != nullptr) {
      ::PostMessageW(hwnd, kQuitMessage, 0, 0);
    } else {
      std::lock_guard lock(mu_);
      quitCv_.notify_all();
    }
  }

 private:
  struct Item {
    std::wstring title;
    bool enabled = true;
    bool separator = false;
  };

  bool valid(ItemId item) const { return item >= 0 && static_cast<size_t>(item) < items_.size(); }

  NOTIFYICONDATAW iconData(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = kCallbackMessage;
    nid.hIcon = currentIcon_;
    size_t n = std::min(tooltip_.size(), std::size(nid.szTip) - 1);
    std::memcpy(nid.szTip, tooltip_.data(), n * sizeof(wchar_t));
    return nid;
  }

  // Adds the icon with everything it has so far; again after the shell has
  // restarted (TaskbarCreated), which forgets every icon.
  void addIconLocked() {
    UINT flags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP;
    if (currentIcon_ != nullptr) flags |= NIF_ICON;
    NOTIFYICONDATAW nid = iconData(flags);
    ::Shell_NotifyIconW(NIM_ADD, &nid);
    nid.uVersion = NOTIFYICON_VERSION_4;
    version4_ = ::Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
  }

  // The loop has ended (quit) or the session is ending: the icon goes, no
  // more clicks, and the exit hook runs once, on the loop's thread.
  void finish() {
    {
      std::lock_guard lock(gActiveMu);
      if (gActive == this) gActive = nullptr;
    }
    endClicks();
    {
      std::lock_guard lock(mu_);
      if (!closed_ && hwnd_ != nullptr) {
        NOTIFYICONDATAW nid = iconData(0);
        ::Shell_NotifyIconW(NIM_DELETE, &nid);
      }
      closed_ = true;
    }
    if (!exitRan_) {
      exitRan_ = true;
      detail::runHook("tray exit hook", onExit_);
    }
  }

  void showMenu(POINT at) {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    std::vector<bool> enabled;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < items_.size(); ++i) {
        const Item& it = items_[i];
        enabled.push_back(it.enabled && !it.separator);
        if (it.separator) {
          ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
          ::AppendMenuW(menu, MF_STRING | (it.enabled ? 0 : MF_GRAYED), i + 1, it.title.c_str());
        }
      }
    }
    // Without the foreground the menu would not close when the user clicks
    // elsewhere; the empty message afterwards lets it close at once.
    ::SetForegroundWindow(hwnd_);
    UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    int chosen = static_cast<int>(::TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD |
                                                               TPM_NONOTIFY,
                                                     at.x, at.y, hwnd_, nullptr));
    ::PostMessageW(hwnd_, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (chosen > 0 && static_cast<size_t>(chosen) <= enabled.size() && enabled[static_cast<size_t>(chosen) - 1]) {
      deliverClick(chosen - 1);
    }
  }

  LRESULT onMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kCallbackMessage: {
        // Version 4: the event in the low word, the anchor point in wp.
        // Older shells: the mouse message itself, at the cursor.
        UINT event = LOWORD(lp);
        if (version4_ && event == WM_CONTEXTMENU) {
          showMenu(POINT{GET_X_LPARAM(wp), GET_Y_LPARAM(wp)});
        } else if (!version4_ && event == WM_RBUTTONUP) {
          POINT at{};
          ::GetCursorPos(&at);
          showMenu(at);
        }
        return 0;
      }
      case kQuitMessage:
      case WM_CLOSE:
        quitRequested_ = true;
        endClicks();
        ::PostQuitMessage(0);
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The process ends once this returns: the exit hook runs now.
        if (wp) finish();
        return 0;
      default:
        break;
    }
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
      std::lock_guard lock(mu_);
      if (!closed_) addIconLocked();
      return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  // Called by the system, which knows nothing of C++ exceptions: none may
  // leave it. One that would is reported and the message counts as handled.
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    try {
      if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      }
      auto* self = reinterpret_cast<WindowsTray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
      return self->onMessage(hwnd, msg, wp, lp);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tray window: message %u: %s\n", msg, e.what());
    } catch (...) {
      std::fprintf(stderr, "tray window: message %u: unknown exception\n", msg);
    }
    return 0;
  }

  std::mutex mu_;  // everything below that other threads touch
  std::condition_variable quitCv_;
  HWND hwnd_ = nullptr;
  std::vector<Item> items_;
  std::wstring tooltip_;
  std::map<const unsigned char*, HICON> icons_;
  HICON currentIcon_ = nullptr;
  bool closed_ = false;
  bool version4_ = false;
  std::atomic<bool> quitRequested_{false};

  // The loop's thread only.
  std::function<void()> onExit_;
  bool exitRan_ = false;
  UINT taskbarCreated_ = 0;
};

// A command line's argument as the C runtime and CommandLineToArgvW read it
// back: quoted when needed, backslashes doubled only before a quote.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

std::unique_ptr<TrayFacility> newTrayFacility(TrayNoticeFn) { return std::make_unique<WindowsTray>(); }

void showTrayNotice(const std::string& title, const std::string& text) {
  std::lock_guard lock(gActiveMu);
  if (gActive != nullptr) gActive->balloon(title, text);
}

namespace {

// The boxes showMessageBox has open, by the thread that shows each (a box
// runs its own loop on its caller's thread), so that closeMessageBoxes can
// dismiss them.
struct OpenBoxes {
  std::mutex mu;
  std::map<DWORD, HWND> byThread;  // nullptr until the box's window exists
  bool closing = false;
};
OpenBoxes& openBoxes() {
  static OpenBoxes boxes;
  return boxes;
}

// Sees the box's window as it is activated, on the box's own thread: from
// then on closeMessageBoxes can reach it, and it is closed at once when the
// end came before it.
LRESULT CALLBACK boxHook(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_ACTIVATE) {
    OpenBoxes& boxes = openBoxes();
    std::lock_guard lock(boxes.mu);
    auto it = boxes.byThread.find(::GetCurrentThreadId());
    if (it != boxes.byThread.end() && it->second == nullptr) {
      it->second = reinterpret_cast<HWND>(wp);
      if (boxes.closing) ::PostMessageW(it->second, WM_CLOSE, 0, 0);
    }
  }
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

}  // namespace

void showMessageBox(const std::string& title, const std::string& text) {
  OpenBoxes& boxes = openBoxes();
  const DWORD thread = ::GetCurrentThreadId();
  {
    std::lock_guard lock(boxes.mu);
    if (boxes.closing) return;
    boxes.byThread[thread] = nullptr;
  }
  HHOOK hook = ::SetWindowsHookExW(WH_CBT, boxHook, nullptr, thread);
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONINFORMATION);
  if (hook != nullptr) ::UnhookWindowsHookEx(hook);
  std::lock_guard lock(boxes.mu);
  boxes.byThread.erase(thread);
}

void closeMessageBoxes() {
  OpenBoxes& boxes = openBoxes();
  std::lock_guard lock(boxes.mu);
  boxes.closing = true;
  // A box whose window is not there yet is closed by the hook as it appears.
  for (auto& [thread, box] : boxes.byThread) {
    if (box != nullptr) ::PostMessageW(box, WM_CLOSE, 0, 0);
  }
}

// Notepad by its full path in the system folder: a bare "notepad.exe" would
// be looked for in the working folder first, where anyone could have put one.
void openInEditor(const std::string& path) {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring exe = std::wstring(dir, n) + L"\\notepad.exe";
  std::wstring cmd = quoteArgument(exe) + L" " + quoteArgument(widen(path));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

}  // namespace velora::platform
