// The tray's icon on the session bus: a StatusNotifierItem at
// /StatusNotifierItem showing a picture and a tooltip, registered with the
// StatusNotifierWatcher (the desktop's tray) now and whenever a watcher
// appears later. Its menu is the com.canonical.dbusmenu object at /MenuBar.
//
// Runs on the bus loop's thread; the picture and the tooltip belong to the
// tray and are read under its lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/sdbus_posix.hpp"
#include "platform/tray.hpp"

namespace velora::platform {

inline constexpr const char* kTrayMenuPath = "/MenuBar";
// Said wherever the icon is missing: the tray's commands without it.
inline constexpr const char* kTraySignalsHint = "Restart, About and Quit answer SIGHUP, SIGUSR1 and SIGTERM";

class StatusItem {
 public:
  // `icon` and `tooltip` are read under `mu`; `say` hears how registering
  // went (and must not throw).
  StatusItem(std::mutex& mu, const Pixmap& icon, const std::string& tooltip, TrayNoticeFn say)
      : mu_(mu), icon_(icon), tooltip_(tooltip), say_(std::move(say)) {}

  // Puts the item's object on `bus`; a negative errno on failure.
  int addObject(sd_bus* bus);
  // Follows the watcher's name, to register again with each new watcher.
  int followWatcher(sd_bus* bus);
  // Takes the name trays expect, or keeps the unique name.
  void publish(sd_bus* bus);
  // Asks the watcher to show the item; its answer is said.
  void registerItem();
  // Lets go of the bus: its objects and matches go.
  void detach();

  void iconChanged(sd_bus* bus);
  void tooltipChanged(sd_bus* bus);

 private:
  static int onRegistered(sd_bus_message* reply, void* self, sd_bus_error*);
  static int onWatcherOwner(sd_bus_message* m, void* self, sd_bus_error*);
  static int property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                      sd_bus_error*);
  static int noAction(sd_bus_message* m, void*, sd_bus_error*);
  static const sd_bus_vtable kVtable[];

  std::mutex& mu_;
  const Pixmap& icon_;
  const std::string& tooltip_;
  TrayNoticeFn say_;

  // The loop thread's own.
  sd_bus* bus_ = nullptr;
  std::vector<sdbus::SlotPtr> slots_;
  std::string busName_;
  bool toldNoWatcher_ = false;
};

}  // namespace velora::platform
