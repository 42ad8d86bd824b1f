// The tray's menu on the session bus: the MenuModel published as a
// com.canonical.dbusmenu object at /MenuBar, which desktop trays read and
// send clicks to.
//
// Runs on the bus loop's thread; the model belongs to the tray and is read
// under its lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sdbus_posix.hpp"
#include "platform/tray_menu.hpp"

namespace velora::platform {

class DbusMenu {
 public:
  using ItemId = MenuModel::ItemId;

  // `menu` is read under `mu`; `onClick` gets each click, outside the lock.
  DbusMenu(std::mutex& mu, const MenuModel& menu, std::function<void(ItemId)> onClick)
      : mu_(mu), menu_(menu), onClick_(std::move(onClick)) {}

  // Puts the menu's object on `bus`; a negative errno on failure.
  int addObject(sd_bus* bus);
  // Lets go of the bus.
  void detach() { slots_.clear(); }

  // Tell the hosts: items came or went; these items changed.
  void layoutUpdated(sd_bus* bus);
  void itemsUpdated(sd_bus* bus, const std::vector<ItemId>& items);

 private:
  int appendProperties(sd_bus_message* m, int id, const std::vector<std::string>& names) const;
  int appendLayout(sd_bus_message* m, int id, int depth, const std::vector<std::string>& names) const;
  bool clicked(int id, const std::string& event);

  static int getLayout(sd_bus_message* m, void* self, sd_bus_error* error);
  static int getGroupProperties(sd_bus_message* m, void* self, sd_bus_error*);
  static int getProperty(sd_bus_message* m, void* self, sd_bus_error* error);
  static int event(sd_bus_message* m, void* self, sd_bus_error* error);
  static int eventGroup(sd_bus_message* m, void* self, sd_bus_error*);
  static int aboutToShow(sd_bus_message* m, void*, sd_bus_error*);
  static int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*);
  static int property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                      sd_bus_error*);
  static const sd_bus_vtable kVtable[];

  std::mutex& mu_;
  const MenuModel& menu_;
  std::function<void(ItemId)> onClick_;
  std::vector<sdbus::SlotPtr> slots_;  // the loop thread's own
};

}  // namespace velora::platform
