// The PIN prompt on Windows: a modal dialog of the tray's own, built from an
// in-memory template (no resource file): the description, the error of a
// retry, "PIN:" with a masked entry, OK and Cancel. The description names
// the asking site, so it is shown whole: it wraps, even inside a long
// origin, and the dialog grows to hold it (beyond half the screen it
// scrolls) rather than cutting off the end that names the real site. It runs on the calling
// thread (a request's) in the user's session, as the tray does; the service
// never shows it.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/wipe.hpp"
#include "platform/pin_prompt.hpp"
#include "platform/wide.hpp"

namespace velora::platform {

namespace {

enum ControlId : WORD { kDescription = 100, kError = 101, kPrompt = 102, kEntry = 103 };

// Typed PINs are short; the entry takes no more than this many characters.
constexpr int kMaxEntry = 64;
constexpr UINT_PTR kTimeoutTimer = 1;

// A DLGTEMPLATE with its items, written as the words Windows reads: each
// item DWORD-aligned, class and title as ordinals or strings.
class DialogTemplate {
 public:
  DialogTemplate(DWORD style, short cx, short cy, WORD items) {
    DLGTEMPLATE t{};
    t.style = style;
    t.cdit = items;
    t.cx = cx;
    t.cy = cy;
    put(&t, sizeof t);
    word(0);                // no menu
    word(0);                // the standard dialog class
    word(0);                // title: set at WM_INITDIALOG
    word(8);                // DS_SETFONT: point size, then the face
    text(L"MS Shell Dlg");
  }

  void item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD cls) {
    align();
    DLGITEMTEMPLATE i{};
    i.style = style | WS_CHILD | WS_VISIBLE;
    i.x = x;
    i.y = y;
    i.cx = cx;
    i.cy = cy;
    i.id = id;
    put(&i, sizeof i);
    word(0xFFFF);
    word(cls);  // 0x0080 button, 0x0081 edit, 0x0082 static
    word(0);    // text: set at WM_INITDIALOG
    word(0);    // no creation data
  }

  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void put(const void* p, std::size_t n) {
    const std::size_t at = words_.size();
    words_.resize(at + (n + 1) / 2);
    std::memcpy(words_.data() + at, p, n);
  }
  void word(WORD w) { words_.push_back(w); }
  void text(const wchar_t* s) {
    for (; *s; ++s) words_.push_back(static_cast<WORD>(*s));
    words_.push_back(0);
  }
  void align() {
    if (words_.size() % 2 != 0) words_.push_back(0);
  }
  std::vector<WORD> words_;
};

// Grows the description to the height its wrapped text needs, moving what
// is below it down and growing the dialog by as much; past half the work
// area it stops growing and scrolls instead.
void fitDescription(HWND dlg) {
  HWND desc = ::GetDlgItem(dlg, kDescription);
  RECT box{};
  ::GetWindowRect(desc, &box);
  ::MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&box), 2);
  RECT format{};
  ::SendMessageW(desc, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
  const int length = ::GetWindowTextLengthW(desc);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  ::GetWindowTextW(desc, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(length));

  HDC dc = ::GetDC(desc);
  if (dc == nullptr) return;
  HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(desc, WM_GETFONT, 0, 0)));
  RECT need{0, 0, format.right - format.left, 0};
  ::DrawTextW(dc, text.c_str(), length, &need, DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
  ::SelectObject(dc, old);
  ::ReleaseDC(desc, dc);

  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int frame = (box.bottom - box.top) - (format.bottom - format.top);
  const int cap = (work.bottom - work.top) / 2;
  int height = need.bottom + frame;
  if (height > cap) {
    height = cap;
    ::SetWindowLongW(desc, GWL_STYLE, ::GetWindowLongW(desc, GWL_STYLE) | WS_VSCROLL);
  }
  const int grow = height - (box.bottom - box.top);
  if (grow <= 0) return;
  ::SetWindowPos(desc, nullptr, 0, 0, box.right - box.left, height, SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
  for (HWND c = ::GetWindow(dlg, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
    if (c == desc) continue;
    RECT r{};
    ::GetWindowRect(c, &r);
    ::MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&r), 2);
    ::SetWindowPos(c, nullptr, r.left, r.top + grow, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  RECT outer{};
  ::GetWindowRect(dlg, &outer);
  ::SetWindowPos(dlg, nullptr, outer.left, std::max<LONG>(work.top, outer.top - grow / 2), outer.right - outer.left,
                 outer.bottom - outer.top + grow, SWP_NOZORDER);
}

struct DialogState {
  const PinDialog* dialog;
  UINT timeoutMs;
  PinAnswer answer;
  bool ok = false;
};

// The entry's text as UTF-8 in the answer, through buffers that are wiped.
void takeEntry(HWND dlg, DialogState& s) {
  std::array<wchar_t, kMaxEntry + 1> wide{};
  std::array<char, kMaxEntry * 4 + 1> utf8{};
  const int n = ::GetDlgItemTextW(dlg, kEntry, wide.data(), static_cast<int>(wide.size()));
  const int bytes = n > 0 ? ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, utf8.data(),
                                                  static_cast<int>(utf8.size()), nullptr, nullptr)
                          : 0;
  for (int i = 0; i < bytes; ++i) (void)s.answer.pin.append(utf8[static_cast<std::size_t>(i)]);
  wipe::secureZero(wide.data(), sizeof wide);
  wipe::secureZero(utf8.data(), sizeof utf8);
  // What the control itself holds goes too.
  ::SetDlgItemTextW(dlg, kEntry, L"");
}

INT_PTR CALLBACK dialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  try {
    auto* s = reinterpret_cast<DialogState*>(::GetWindowLongPtrW(dlg, DWLP_USER));
    switch (msg) {
      case WM_INITDIALOG: {
        s = reinterpret_cast<DialogState*>(lp);
        ::SetWindowLongPtrW(dlg, DWLP_USER, lp);
        const PinDialog& d = *s->dialog;
        ::SetWindowTextW(dlg, widen(d.title).c_str());
        ::SetDlgItemTextW(dlg, kDescription, widen(d.description).c_str());
        ::SetDlgItemTextW(dlg, kError, widen(d.error).c_str());
        ::SetDlgItemTextW(dlg, kPrompt, widen(d.prompt).c_str());
        ::SetDlgItemTextW(dlg, IDOK, widen(d.ok).c_str());
        ::SetDlgItemTextW(dlg, IDCANCEL, widen(d.cancel).c_str());
        fitDescription(dlg);
        ::SendDlgItemMessageW(dlg, kEntry, EM_LIMITTEXT, kMaxEntry, 0);
        ::SetTimer(dlg, kTimeoutTimer, s->timeoutMs, nullptr);
        ::SetForegroundWindow(dlg);
        ::SetFocus(::GetDlgItem(dlg, kEntry));
        return FALSE;  // the focus is set
      }
      case WM_TIMER:
        if (wp == kTimeoutTimer) ::EndDialog(dlg, IDCANCEL);  // nobody answered: as a cancel
        return TRUE;
      case WM_COMMAND:
        if (LOWORD(wp) == IDOK) {
          takeEntry(dlg, *s);
          s->ok = true;
          ::EndDialog(dlg, IDOK);
          return TRUE;
        }
        if (LOWORD(wp) == IDCANCEL) {
          ::SetDlgItemTextW(dlg, kEntry, L"");
          ::EndDialog(dlg, IDCANCEL);
          return TRUE;
        }
        return FALSE;
      case WM_DESTROY:
        ::KillTimer(dlg, kTimeoutTimer);
        return FALSE;
      default:
        return FALSE;
    }
  } catch (...) {
    // No exception leaves the window procedure: the dialog ends as cancelled.
    ::EndDialog(dlg, IDCANCEL);
    return TRUE;
  }
}

}  // namespace

Result<PinAnswer> askPin(const PinDialog& dialog, const PinPromptOptions& options) {
  // Dialog units: 280 wide; three lines for the description, more as it
  // needs (fitDescription). A read-only edit, since a static cuts what does
  // not fit and cannot scroll.
  DialogTemplate t(DS_MODALFRAME | DS_CENTER | DS_SETFONT | DS_SETFOREGROUND | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                   280, 118, 6);
  t.item(ES_MULTILINE | ES_READONLY, 10, 8, 260, 36, kDescription, 0x0081);
  t.item(SS_LEFT, 10, 48, 260, 10, kError, 0x0082);
  t.item(SS_LEFT, 10, 66, 40, 10, kPrompt, 0x0082);
  t.item(ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 52, 64, 218, 14, kEntry, 0x0081);
  t.item(BS_DEFPUSHBUTTON | WS_TABSTOP, 160, 94, 52, 14, IDOK, 0x0080);
  t.item(BS_PUSHBUTTON | WS_TABSTOP, 218, 94, 52, 14, IDCANCEL, 0x0080);

  DialogState state{&dialog, static_cast<UINT>(options.answerBound.count()), {}, false};
  const INT_PTR r = ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), t.get(), nullptr, dialogProc,
                                              reinterpret_cast<LPARAM>(&state));
  if (r == -1 || r == 0) return Error("PIN prompt: cannot show the dialog: error " + std::to_string(::GetLastError()));
  if (!state.ok) {
    PinAnswer cancelled;
    cancelled.cancelled = true;
    return cancelled;
  }
  return std::move(state.answer);
}

}  // namespace velora::platform
