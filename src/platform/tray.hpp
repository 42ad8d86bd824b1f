// The system-tray facility: a notification-area icon with a menu, the
// message box and the editor. tray_posix.cpp and tray_windows.cpp implement
// the platform parts; the tray's behaviour itself is written once, against
// this interface, in src/app/tray.
//
//   auto tray = platform::newTrayFacility();
//   tray->run(onReady, onExit);      // blocks: the message loop
//   // in onReady, on a thread of its own:
//   auto quit = tray->addItem("Quit", "", platform::MenuCommand::Quit);
//   while (auto item = tray->waitClick()) { if (*item == quit) tray->quit(); }
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace velora::platform {

// What a menu item does, for facilities that offer it some other way than a
// visible menu: the POSIX facility has no icon yet and binds Restart to
// SIGHUP and About to SIGUSR1 (Stop quits it). A facility with a real menu
// may ignore it.
enum class MenuCommand { None, OpenLog, OpenConfig, Restart, About, Quit };

class TrayFacility {
 public:
  using ItemId = int;

  virtual ~TrayFacility() = default;

  // Creates the icon and runs the message loop on the calling thread. Calls
  // `onReady` once, on a thread of its own, when the icon exists; calls
  // `onExit` on the calling thread when the loop ends after quit() (and at
  // log-off or shutdown). Returns when the loop has ended and `onReady` has
  // returned.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;

  // The bytes of a complete ICO file.
  virtual void setIcon(std::span<const unsigned char> ico) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  // Appends an enabled item; its clicks come out of waitClick() as its id.
  virtual ItemId addItem(const std::string& title, const std::string& tooltip, MenuCommand command) = 0;
  virtual void addSeparator() = 0;
  virtual void disableItem(ItemId item) = 0;
  virtual void setItemTitle(ItemId item, const std::string& title) = 0;
  // Asks the loop to end; only the first request has an effect. Ends
  // waitClick() too.
  virtual void quit() = 0;

  // Blocks until an item is clicked; nullopt once the facility quits. Only a
  // click made while a task waits here is delivered: one made while nobody
  // waits is dropped, not queued.
  std::optional<ItemId> waitClick();

  // Blocks until a task waits in waitClick() (true) or `bound` passes. For
  // tests, which must not click before the menu task listens.
  bool waitForClickWaiter(std::chrono::milliseconds bound);

 protected:
  // From the implementation's event source: hands `item` to the waiting
  // task. Returns false when the click is dropped.
  bool deliverClick(ItemId item);
  // From quit(): waitClick() answers nullopt from now on.
  void endClicks();

 private:
  std::mutex clickMu_;
  std::condition_variable clickCv_;
  bool waiting_ = false;
  bool ended_ = false;
  std::optional<ItemId> clicked_;
};

// The facility of this platform.
std::unique_ptr<TrayFacility> newTrayFacility();

// A facility without an icon, driven by process signals: Stop quits, Reload
// clicks the Restart item, Info the About item. Titles and icons are kept
// nowhere.
std::unique_ptr<TrayFacility> newSignalTrayFacility();

// An information message box with an OK button; returns when it is
// dismissed. On POSIX the line "<title>: <text>" on standard error (line feeds
// in the text shown as " | "), returning at once.
void showMessageBox(const std::string& title, const std::string& text);

// Opens the file in the system's text editor without waiting for it; any
// failure is ignored. POSIX: xdg-open when it is installed.
void openInEditor(const std::string& path);

}  // namespace velora::platform
