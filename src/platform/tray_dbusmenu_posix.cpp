/*
 * Answers a desktop tray's questions about the menu and passes its clicks on. sd-bus finds the
 * handler in kVtable and gives it the DbusMenu as `self`; the handlers that need the model lock
 * `mu_` and write their reply straight from it. On the wire, id 0 is the menu itself and the
 * model's item n has id n + 1. In the other direction, layoutUpdated() and itemsUpdated() tell
 * trays that what they have read is out of date. Message building carries one result `r` from step
 * to step, so the first negative value skips the remaining steps.
 */
#include "platform/tray_dbusmenu_posix.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/tray_item_posix.hpp"

namespace velora::platform {

namespace {

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// An empty list asks for every property, not for none.
bool wanted(const std::vector<std::string>& names, const char* name) {
  if (names.empty()) return true;
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// sd-bus hands over the array and each string in it as separate allocations, so both are freed
// here. The result may be positive; callers test only for a negative one.
int readNames(sd_bus_message* m, std::vector<std::string>& names) {
  char** strv = nullptr;
  int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** s = strv; s && *s; ++s) {
    names.emplace_back(*s);
    std::free(*s);
  }
  std::free(strv);
  return r;
}

}  // namespace

int DbusMenu::addObject(sd_bus* bus) {
  sd_bus_slot* slot = nullptr;
  // `this` becomes the `self` of every handler, so the object must neither move nor die while the
  // slot is held in `slots_`.
  int r = sd_bus_add_object_vtable(bus, &slot, kTrayMenuPath, kMenuInterface, kVtable, this);
  if (r >= 0) slots_.emplace_back(slot);
  return r;
}

void DbusMenu::layoutUpdated(sd_bus* bus) {
  std::uint32_t revision = 0;
  {
    std::lock_guard lock(mu_);
    // The number is copied so that the signal goes out after the lock is released.
    revision = menu_.revision();
  }
  // The last argument is the parent whose layout changed; 0 makes trays read the whole menu again.
  sd_bus_emit_signal(bus, kTrayMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, 0);
}

// Sends the current properties of the given items in one signal. A message that fails part way is
// dropped, not sent.
void DbusMenu::itemsUpdated(sd_bus* bus, const std::vector<ItemId>& items) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_signal(bus, &raw, kTrayMenuPath, kMenuInterface, "ItemsPropertiesUpdated") < 0) return;
  sdbus::MessagePtr m(raw);
  int r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
  {
    std::lock_guard lock(mu_);
    for (ItemId item : items) {
      if (r >= 0) r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
      // Model index to wire id: item 2 goes out as 3.
      if (r >= 0) r = sd_bus_message_append(raw, "i", item + 1);
      if (r >= 0) r = appendProperties(raw, item + 1, {});
      if (r >= 0) r = sd_bus_message_close_container(raw);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(raw);
  // The signal's second array names properties that were removed; the 0 is its element count, so
  // it is empty.
  if (r >= 0) r = sd_bus_message_append(raw, "a(ias)", 0);
  if (r >= 0) sd_bus_send(bus, raw, nullptr);
}

// The a{sv} of menu item `id`, only `names` unless empty; mu_ is held.
int DbusMenu::appendProperties(sd_bus_message* m, int id, const std::vector<std::string>& names) const {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  // The visitor is called once for each property, with a value whose C++ type differs, hence the
  // `auto` parameter. It cannot stop the visit, so after an error the remaining calls return at
  // once.
  menu_.visitProperties(id, [&](const char* key, const char* type, auto value) {
    if (r < 0 || !wanted(names, key)) return;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", key);
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
    // `type` is both the variant's signature and the format for the variable argument, so the
    // model must pass a value that fits it: a string pointer for "s", an int for "b".
    if (r >= 0) r = sd_bus_message_append(m, type, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
  });
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The (ia{sv}av) of `id`, with its children down to `depth` (-1: all); mu_
// is held.
int DbusMenu::appendLayout(sd_bus_message* m, int id, int depth, const std::vector<std::string>& names) const {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendProperties(m, id, names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  // Only the menu itself has children. With depth 1 each item is written with depth 0; with -1 the
  // count goes to -2 and never reaches 0, so nothing is cut off. An item still gets its empty
  // child array, which the signature requires.
  if (id == 0 && depth != 0) {
    for (std::size_t i = 0; i < menu_.size() && r >= 0; ++i) {
      r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendLayout(m, static_cast<int>(i) + 1, depth - 1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  // Closes the child array, then the struct around it.
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// A click on menu item `id`: handed on. False for an id that names no item.
bool DbusMenu::clicked(int id, const std::string& event) {
  std::optional<ItemId> item;
  {
    std::lock_guard lock(mu_);
    if (!menu_.hasItem(id)) return false;
    // An event on a known item need not be a click: the target is then empty, nothing is handed
    // on, and the caller still gets true.
    item = menu_.clickTarget(id, event);
  }
  // Runs after the lock is released: std::mutex is not recursive, so a callback that took it again
  // would deadlock.
  if (item) onClick_(*item);
  return true;
}

// ---- What the bus asks: runs inside sd_bus_process ------------------------------

int DbusMenu::getLayout(sd_bus_message* m, void* self, sd_bus_error* error) {
  auto* menu = static_cast<DbusMenu*>(self);
  int parent = 0, depth = 0;
  std::vector<std::string> names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = readNames(m, names);
  if (r < 0) return r;
  // Held until the reply is sent, so the revision and the layout in it belong to the same state of
  // the model.
  std::lock_guard lock(menu->mu_);
  // Returns a negative errno with `error` filled in, which sd-bus turns into the error reply.
  if (!menu->menu_.hasMenuId(parent)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  sdbus::MessagePtr reply(raw);
  r = sd_bus_message_append(raw, "u", menu->menu_.revision());
  if (r >= 0) r = menu->appendLayout(raw, parent, depth, names);
  if (r < 0) return r;
  // With a null bus, the message goes out on the connection it was created for.
  return sd_bus_send(nullptr, raw, nullptr);
}

int DbusMenu::getGroupProperties(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* menu = static_cast<DbusMenu*>(self);
  const void* data = nullptr;
  std::size_t size = 0;
  std::vector<std::string> names;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r >= 0) r = readNames(m, names);
  if (r < 0) return r;
  // `size` counts bytes and `data` points into the message: 12 bytes are three ids.
  std::vector<int> ids(size / sizeof(int));
  if (size > 0) std::memcpy(ids.data(), data, ids.size() * sizeof(int));
  std::lock_guard lock(menu->mu_);
  if (ids.empty()) {  // all of them
    // Runs to size() inclusive because id 0 is the menu itself: three items give the ids 0 to 3.
    for (std::size_t i = 0; i <= menu->menu_.size(); ++i) ids.push_back(static_cast<int>(i));
  }
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  sdbus::MessagePtr reply(raw);
  r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
  for (int id : ids) {
    // Unknown ids are left out of the answer without an error. The same test lets the loop run out
    // once a step has failed.
    if (r < 0 || !menu->menu_.hasMenuId(id)) continue;
    r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(raw, "i", id);
    if (r >= 0) r = menu->appendProperties(raw, id, names);
    if (r >= 0) r = sd_bus_message_close_container(raw);
  }
  if (r >= 0) r = sd_bus_message_close_container(raw);
  if (r < 0) return r;
  return sd_bus_send(nullptr, raw, nullptr);
}

int DbusMenu::getProperty(sd_bus_message* m, void* self, sd_bus_error* error) {
  auto* menu = static_cast<DbusMenu*>(self);
  int id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  std::lock_guard lock(menu->mu_);
  if (!menu->menu_.hasMenuId(id)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
  std::optional<int> replied;
  menu->menu_.visitProperties(id, [&](const char* key, const char* type, auto value) {
    // The reply is sent from inside the visitor, since only there is the value's type known.
    // `replied` remembers the result and stays empty when no property has that name.
    if (!replied && std::strcmp(key, name) == 0) replied = sd_bus_reply_method_return(m, "v", type, value);
  });
  return replied ? *replied : sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such property");
}

int DbusMenu::event(sd_bus_message* m, void* self, sd_bus_error* error) {
  int id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  // The event's data and timestamp are not used.
  if (r >= 0) r = sd_bus_message_skip(m, "vu");
  if (r < 0) return r;
  // The click callback runs before the reply is sent, so the tray's call lasts as long as the
  // callback does.
  if (!static_cast<DbusMenu*>(self)->clicked(id, name)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
  }
  return sd_bus_reply_method_return(m, "");
}

int DbusMenu::eventGroup(sd_bus_message* m, void* self, sd_bus_error*) {
  std::vector<int> unknown;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  // Entering gives a positive value for each event, 0 at the end of the array and a negative one
  // on error; only the last makes the call fail.
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    int id = 0;
    const char* name = nullptr;
    r = sd_bus_message_read(m, "is", &id, &name);
    if (r >= 0) r = sd_bus_message_skip(m, "vu");
    // An unknown id does not stop the group: it is collected for the reply and the next event is
    // handled. Clicks already passed on stand even if a later event cannot be read.
    if (r >= 0 && !static_cast<DbusMenu*>(self)->clicked(id, name)) unknown.push_back(id);
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r < 0) return r;
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  sdbus::MessagePtr reply(raw);
  r = sd_bus_message_append_array(raw, 'i', unknown.data(), unknown.size() * sizeof(int));
  if (r < 0) return r;
  return sd_bus_send(nullptr, raw, nullptr);
}

int DbusMenu::aboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "b", 0);  // the menu is always up to date
}

int DbusMenu::aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  // Two empty arrays, each given as its element count: no menu needs an update and no id is
  // reported as unknown.
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

// One getter for all four properties in kVtable. The last return serves whatever name is left, so
// a new property needs its own test above it.
int DbusMenu::property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                       sd_bus_error*) {
  std::string name = property;
  if (name == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

// The signatures must agree with what the handlers read and append, so change both together. The
// CONST flag promises that a value does not change while the object is on the bus.
const sd_bus_vtable DbusMenu::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", getProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, 0),
    SD_BUS_PROPERTY("Version", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", property, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "as", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

}  // namespace velora::platform
