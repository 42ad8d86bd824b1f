/*
 * Publishes a StatusNotifierItem on the session bus and keeps it registered with the desktop's
 * watcher. addObject() stores the bus that registerItem() calls on, and publish() chooses the name
 * that registerItem() sends, so both must come before it. Afterwards onWatcherOwner() registers
 * again whenever the watcher's name gains an owner. Trays pull the values through property(),
 * which reads the shared icon and tooltip under mu_; iconChanged() and tooltipChanged() carry no
 * data and just tell trays to fetch again.
 */
#include "platform/tray_item_posix.hpp"

#include <unistd.h>

namespace velora::platform {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Appends an a(iiay) array with one picture, or an empty array when the width is 0, as in a
// default Pixmap. Each step runs only if the one before succeeded, so the first negative errno is
// what the caller gets.
int appendPixmaps(sd_bus_message* m, const Pixmap& icon) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  if (r >= 0 && icon.width > 0) {
    r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", icon.width, icon.height);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', icon.argb.data(), icon.argb.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

int StatusItem::addObject(sd_bus* bus) {
  bus_ = bus;
  sd_bus_slot* slot = nullptr;
  // `this` becomes the userdata that property() casts back, so the StatusItem must stay at the
  // same address until detach() drops the slot and with it the object.
  int r = sd_bus_add_object_vtable(bus, &slot, kItemPath, kItemInterface, kVtable, this);
  if (r >= 0) slots_.emplace_back(slot);
  return r;
}

int StatusItem::followWatcher(sd_bus* bus) {
  sd_bus_slot* slot = nullptr;
  // The arg0 filter limits the match to the watcher's own name; without it the handler would run
  // for every name that comes or goes on the bus, and register each time.
  int r = sd_bus_add_match(bus, &slot,
                           "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                           "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                           "arg0='org.kde.StatusNotifierWatcher'",
                           &StatusItem::onWatcherOwner, this);
  if (r >= 0) slots_.emplace_back(slot);
  return r;
}

void StatusItem::publish(sd_bus* bus) {
  // The name trays expect; the unique name does as well if it is taken.
  std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // With flags 0 the request neither queues nor replaces an owner, so a name already taken by
  // another connection fails at once and the unique name is used. Process 4321 asks for
  // "org.kde.StatusNotifierItem-4321-1".
  if (sd_bus_request_name(bus, wanted.c_str(), 0) >= 0) {
    busName_ = wanted;
  } else if (const char* unique = nullptr; sd_bus_get_unique_name(bus, &unique) >= 0) {
    busName_ = unique;
  }
}

void StatusItem::detach() {
  slots_.clear();
  bus_ = nullptr;
}

void StatusItem::iconChanged(sd_bus* bus) { sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewIcon", ""); }

void StatusItem::tooltipChanged(sd_bus* bus) {
  sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", "");
}

void StatusItem::registerItem() {
  // A floating slot: it goes with its answer, or with the bus.
  int r = sd_bus_call_method_async(bus_, nullptr, kWatcherName, kWatcherPath, kWatcherName,
                                   "RegisterStatusNotifierItem", &StatusItem::onRegistered, this, "s",
                                   busName_.c_str());
  if (r < 0) say_("tray: cannot register the icon: " + sdbus::errnoText(r));
}

int StatusItem::onRegistered(sd_bus_message* reply, void* self, sd_bus_error*) {
  auto* item = static_cast<StatusItem*>(self);
  if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
    // The flag is not reset, so repeated failures are reported once per StatusItem, while each
    // successful registration is reported.
    if (!item->toldNoWatcher_) {
      item->toldNoWatcher_ = true;
      item->say_(std::string("tray: no StatusNotifierWatcher on the session bus (") +
                 (e->message ? e->message : e->name) + "): no icon until a tray appears; " + kTraySignalsHint);
    }
    return 0;
  }
  item->say_("tray: icon registered with the StatusNotifierWatcher");
  return 0;
}

int StatusItem::onWatcherOwner(sd_bus_message* m, void* self, sd_bus_error*) {
  const char *name = nullptr, *before = nullptr, *after = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
  // The signal carries the name, its old owner and its new owner. A watcher that starts gives an
  // empty old owner and a new one such as ":1.42", which registers the item; one that leaves gives
  // an empty new owner, and there is nobody to register with.
  if (after != nullptr && *after != '\0') static_cast<StatusItem*>(self)->registerItem();
  return 0;
}

int StatusItem::property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                         sd_bus_error*) {
  auto* item = static_cast<StatusItem*>(self);
  std::string name = property;
  // Held until the value has been copied into the reply, since other threads may replace the icon
  // or the tooltip meanwhile.
  std::lock_guard lock(item->mu_);
  if (name == "Category") return sd_bus_message_append(reply, "s", "Hardware");
  if (name == "Id") return sd_bus_message_append(reply, "s", "velora-helper");
  if (name == "Title") return sd_bus_message_append(reply, "s", sdbus::kAppName);
  if (name == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (name == "WindowId") return sd_bus_message_append(reply, "i", 0);
  if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
  if (name == "Menu") return sd_bus_message_append(reply, "o", kTrayMenuPath);
  if (name == "IconPixmap") return appendPixmaps(reply, item->icon_);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return appendPixmaps(reply, Pixmap{});
  if (name == "ToolTip") {
    // The first line is the tooltip's title, the rest its text.
    const std::string& tip = item->tooltip_;
    // "Velora\nReady\nCard in" gives the title "Velora" and the text "Ready\nCard in". Without a
    // line feed, find() returns npos, so substr() takes the whole tooltip as the title and the
    // text is empty.
    const auto lineEnd = tip.find('\n');
    const std::string title = tip.substr(0, lineEnd);
    const std::string text = lineEnd == std::string::npos ? "" : tip.substr(lineEnd + 1);
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    // The fields must follow the order of the signature: icon name, pixmaps, title, text. The
    // first two are left empty but still have to be written.
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = appendPixmaps(reply, Pixmap{});
    if (r >= 0) r = sd_bus_message_append(reply, "ss", title.c_str(), text.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  return sd_bus_message_append(reply, "s", "");  // the icon names: none, pictures come as pixmaps
}

// Accepts the call and does nothing, so that the caller gets an empty reply instead of an
// unknown-method error.
int StatusItem::noAction(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// The CONST flag tells clients they may cache a value for the object's lifetime, so it belongs
// only on properties whose answer in property() is fixed. IconPixmap and ToolTip change and must
// stay without it. The type strings here have to match what property() appends.
const sd_bus_vtable StatusItem::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", property, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", property, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", property, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", property, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", property, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", property, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", property, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", noAction, 0),
    SD_BUS_METHOD("Activate", "ii", "", noAction, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", noAction, 0),
    SD_BUS_METHOD("Scroll", "is", "", noAction, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

}  // namespace velora::platform
