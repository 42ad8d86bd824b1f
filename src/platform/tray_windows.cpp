#include <windows.h>

#include "platform/tray.hpp"
#include "platform/wide.hpp"

namespace velora::platform {

// Until the notification-area icon exists: Ctrl+C on the console quits.
std::unique_ptr<TrayFacility> newTrayFacility() { return newSignalTrayFacility(); }

void showMessageBox(const std::string& title, const std::string& text) {
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONINFORMATION);
}

// Not yet: notepad.exe with the path.
void openInEditor(const std::string&) {}

}  // namespace velora::platform
