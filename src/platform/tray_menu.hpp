// The tray's menu as data: its items in order, what each shows and what a
// click on it or a command means. The POSIX tray publishes it on the session
// bus as a com.canonical.dbusmenu menu (tray_dbusmenu_posix.cpp); the model
// itself knows nothing of the bus, so that tests read it directly.
//
// Item ids count from 0 in the order of adding. The menu protocol numbers
// them from 1, its id 0 being the root: "menu id" below means that number.
//
//   MenuModel m;
//   auto quit = m.add("Quit", MenuCommand::Quit);
//   m.visitProperties(quit + 1, [](const char* key, const char* type, auto value) { ... });
//   m.clickTarget(quit + 1, "clicked");   // quit
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.hpp"

namespace velora::platform {

// Menu hosts read "_" as the mark of an access key: a literal one is doubled.
std::string menuLabel(const std::string& text);

class MenuModel {
 public:
  using ItemId = TrayFacility::ItemId;

  struct Entry {
    std::string label;
    bool enabled = true;
    bool separator = false;
    MenuCommand command = MenuCommand::None;
  };

  ItemId add(const std::string& title, MenuCommand command);
  void addSeparator();
  // Each is false when nothing changed (no such item, or already so).
  bool disable(ItemId item);
  bool setTitle(ItemId item, const std::string& title);

  // The last item bound to `command`, if any.
  std::optional<ItemId> itemFor(MenuCommand command) const;

  // Whether a menu id names the root or an item.
  bool hasMenuId(int id) const { return id >= 0 && static_cast<std::size_t>(id) <= entries_.size(); }
  // Whether a menu id names an item (not the root).
  bool hasItem(int id) const { return id >= 1 && hasMenuId(id); }
  // The item an event on menu id `id` clicks: only "clicked" on an enabled
  // item that is not a separator.
  std::optional<ItemId> clickTarget(int id, std::string_view event) const;

  std::size_t size() const { return entries_.size(); }

  // The layout's revision, raised each time items come or go.
  std::uint32_t revision() const { return revision_; }
  void nextRevision() { ++revision_; }

  // Calls put(name, D-Bus type, value) for each property of menu id `id`
  // (0 is the root), which must be valid: "s" values are const char*, "b"
  // values int.
  template <typename Put>
  void visitProperties(int id, Put&& put) const {
    if (id == 0) {
      put("children-display", "s", "submenu");
    } else if (const Entry& e = entries_[static_cast<std::size_t>(id - 1)]; e.separator) {
      put("type", "s", "separator");
    } else {
      put("label", "s", menuLabel(e.label).c_str());
      put("enabled", "b", e.enabled ? 1 : 0);
      put("visible", "b", 1);
    }
  }

 private:
  bool valid(ItemId item) const { return item >= 0 && static_cast<std::size_t>(item) < entries_.size(); }

  std::vector<Entry> entries_;  // item id = index; menu id = index + 1
  std::uint32_t revision_ = 1;
};

}  // namespace velora::platform
