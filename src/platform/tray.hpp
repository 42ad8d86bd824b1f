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
#include <vector>

namespace velora::platform {

// What a menu item does, for facilities that also offer it some other way
// than the visible menu: on POSIX Restart is bound to SIGHUP and About to
// SIGUSR1 (Stop quits), with or without an icon. Other facilities may ignore it.
enum class MenuCommand { None, OpenLog, OpenConfig, Restart, About, Quit };

// A picture as desktop trays take it over D-Bus: width x height pixels, each
// four bytes A, R, G, B, rows from the top.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;
};

// The largest 32-bit image of an ICO file, as a Pixmap; nullopt when the
// file is not an ICO of uncompressed 32-bit images.
std::optional<Pixmap> decodeIco(std::span<const unsigned char> ico);

// Where a facility reports, once each, how it came to show itself (or not):
// the logger lives above this layer.
using TrayNoticeFn = std::function<void(const std::string& line)>;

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
  // A first line, the title (the product's name), and what follows it.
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

// The facility of this platform. On Windows the notification area. On
// POSIX a StatusNotifierItem with a com.canonical.dbusmenu menu on the
// session bus, registered with the StatusNotifierWatcher whenever one is
// there; without a session bus it has no icon. Either way process signals
// drive it too: Stop quits, Reload clicks the Restart item, Info the About
// item. `notice` hears how it went (POSIX only).
std::unique_ptr<TrayFacility> newTrayFacility(TrayNoticeFn notice = {});

// An information message box with an OK button; returns when it is
// dismissed. On POSIX the line "<title>: <text>" on standard error (line feeds
// in the text shown as " | ") and a desktop notification through
// org.freedesktop.Notifications when a session bus is there, returning at once.
void showMessageBox(const std::string& title, const std::string& text);

// A passing notice from the tray, which asks nothing and does not wait for
// the person: on Windows a balloon on the running tray's icon (nothing when
// no tray runs; a text too long for a balloon is cut in its middle, so that
// both its ends show), on POSIX a desktop notification through
// org.freedesktop.Notifications, returning once the notification server has
// it (a moment at most) so that whatever follows comes after it.
void showTrayNotice(const std::string& title, const std::string& text);

// For the end of the tray: closes every box showMessageBox has open (each
// call returns as if dismissed), and any box asked for from now on returns at
// once. Quitting must not wait for someone to dismiss a message. Nothing to
// do on POSIX, where showMessageBox never waits.
void closeMessageBoxes();

// Opens the file in the system's text editor without waiting for it; any
// failure is ignored. POSIX: xdg-open when it is installed.
void openInEditor(const std::string& path);

}  // namespace velora::platform
