// The tray on a Linux desktop: a StatusNotifierItem (the icon, its tooltip
// and status) with a com.canonical.dbusmenu menu on the session bus, shown by
// whatever tray the desktop runs (KDE Plasma, GNOME's AppIndicator extension,
// XFCE, Cinnamon, MATE). Message boxes become desktop notifications.
//
// Every sd-bus call happens on the thread that runs the loop: other threads
// change the state under the lock and wake the loop, which tells the bus.
// Without a session bus the facility has no icon; signals steer it either way.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/tray.hpp"
#include "platform/tray_internal.hpp"

extern char** environ;

namespace velora::platform {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Velora Helper";
constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;
constexpr const char* kSignalsHint = "Restart, About and Quit answer SIGHUP, SIGUSR1 and SIGTERM";

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

std::string errnoText(int negative) { return std::strerror(-negative); }

// Notification servers may read the body as markup.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int newNotify(sd_bus* bus, sd_bus_message** m, const std::string& title, const std::string& text) {
  int r = sd_bus_message_new_method_call(bus, m, kNotifyName, kNotifyPath, kNotifyName, "Notify");
  if (r < 0) return r;
  // app name, replaces id, icon, summary, body, actions, hints, timeout
  return sd_bus_message_append(*m, "susssasa{sv}i", kAppName, 0u, "", title.c_str(), escapeMarkup(text).c_str(), 0,
                               0, -1);
}

// A notification on a connection of its own, for a message shown while no
// tray runs ("already running"); waits a moment at most.
void notifyOnce(const std::string& title, const std::string& text) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return;
  BusPtr bus(raw);
  sd_bus_message* call = nullptr;
  if (newNotify(raw, &call, title, text) < 0) {
    sd_bus_message_unref(call);
    return;
  }
  MessagePtr owned(call);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  (void)sd_bus_call(raw, call, kCallTimeoutUsec, &error, &reply);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

// Menu hosts read "_" as the mark of an access key: a literal one is doubled.
std::string menuLabel(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

struct MenuEntry {
  std::string label;
  bool enabled = true;
  bool separator = false;
  MenuCommand command = MenuCommand::None;
};

class SniTray;

std::mutex gActiveMu;
SniTray* gActive = nullptr;  // the tray whose loop runs, for message boxes

class SniTray final : public TrayFacility {
 public:
  explicit SniTray(TrayNoticeFn notice) : notice_(std::move(notice)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~SniTray() override {
    if (wake_ >= 0) ::close(wake_);
  }

  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    openBus();
    {
      std::lock_guard lock(mu_);
      looping_ = true;
    }
    {
      std::lock_guard lock(gActiveMu);
      gActive = this;
    }
    setProcessSignalHandler([this](ProcessSignal sig) { onSignal(sig); });
    std::thread ready([&] { detail::runHook("tray ready hook", onReady); });
    loop();
    {
      std::lock_guard lock(gActiveMu);
      gActive = nullptr;
    }
    detail::runHook("tray exit hook", onExit);
    ready.join();
    setProcessSignalHandler(nullptr);
    slots_.clear();
    bus_.reset();
  }

  void setIcon(std::span<const unsigned char> ico) override {
    auto pixmap = decodeIco(ico);
    if (!pixmap) return;
    change([&] {
      // The status poll sets the same picture again and again.
      if (icon_.argb == pixmap->argb && icon_.width == pixmap->width) return;
      icon_ = std::move(*pixmap);
      iconChanged_ = true;
    });
  }

  void setTooltip(const std::string& text) override {
    change([&] {
      if (tooltip_ == text) return;
      tooltip_ = text;
      tooltipChanged_ = true;
    });
  }

  ItemId addItem(const std::string& title, const std::string&, MenuCommand command) override {
    ItemId id = -1;
    change([&] {
      entries_.push_back(MenuEntry{title, true, false, command});
      id = static_cast<ItemId>(entries_.size() - 1);
      layoutChanged_ = true;
    });
    return id;
  }

  void addSeparator() override {
    change([&] {
      entries_.push_back(MenuEntry{"", true, true, MenuCommand::None});
      layoutChanged_ = true;
    });
  }

  void disableItem(ItemId item) override {
    change([&] {
      if (!valid(item) || !entries_[static_cast<size_t>(item)].enabled) return;
      entries_[static_cast<size_t>(item)].enabled = false;
      changedItems_.push_back(item);
    });
  }

  void setItemTitle(ItemId item, const std::string& title) override {
    change([&] {
      if (!valid(item) || entries_[static_cast<size_t>(item)].label == title) return;
      entries_[static_cast<size_t>(item)].label = title;
      changedItems_.push_back(item);
    });
  }

  void quit() override {
    change([&] { quit_ = true; });
    endClicks();
  }

  // Queues a desktop notification; false when the loop has ended or there is
  // no bus to send it on.
  bool postNotification(const std::string& title, const std::string& text) {
    {
      std::lock_guard lock(mu_);
      if (!looping_ || !hasBus_) return false;
      notes_.emplace_back(title, text);
    }
    wake();
    return true;
  }

 private:
  // ---- State changes from any thread ------------------------------------------

  template <typename F>
  void change(F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    wake();
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  bool valid(ItemId item) const { return item >= 0 && static_cast<size_t>(item) < entries_.size(); }

  void onSignal(ProcessSignal sig) {
    MenuCommand command = MenuCommand::None;
    switch (sig) {
      case ProcessSignal::Stop:
        quit();
        return;
      case ProcessSignal::Reload:
        command = MenuCommand::Restart;
        break;
      case ProcessSignal::Info:
        command = MenuCommand::About;
        break;
    }
    std::optional<ItemId> item;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].command == command) item = static_cast<ItemId>(i);
      }
    }
    if (item) deliverClick(*item);
  }

  void say(const std::string& line) {
    if (notice_) detail::runHook("tray notice", [&] { notice_(line); });
  }

  // ---- The loop: everything below runs on its thread ----------------------------

  void openBus() {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0) {
      say("tray: no session bus (" + errnoText(r) + "): no tray icon; " + kSignalsHint);
      return;
    }
    bus_.reset(raw);
    r = sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec);
    if (r >= 0) r = addObject(kItemPath, kItemInterface, kItemVtable);
    if (r >= 0) r = addObject(kMenuPath, kMenuInterface, kMenuVtable);
    if (r >= 0) {
      sd_bus_slot* slot = nullptr;
      r = sd_bus_add_match(raw, &slot,
                           "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                           "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                           "arg0='org.kde.StatusNotifierWatcher'",
                           &SniTray::onWatcherOwner, this);
      if (r >= 0) slots_.emplace_back(slot);
    }
    if (r < 0) {
      say("tray: session bus: " + errnoText(r) + ": no tray icon; " + kSignalsHint);
      slots_.clear();
      bus_.reset();
      return;
    }
    // The name trays expect; the unique name does as well if it is taken.
    std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    if (sd_bus_request_name(raw, wanted.c_str(), 0) >= 0) {
      busName_ = wanted;
    } else if (const char* unique = nullptr; sd_bus_get_unique_name(raw, &unique) >= 0) {
      busName_ = unique;
    }
    {
      std::lock_guard lock(mu_);
      hasBus_ = true;
    }
    registerItem();
  }

  int addObject(const char* path, const char* interface, const sd_bus_vtable* vtable) {
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_object_vtable(bus_.get(), &slot, path, interface, vtable, this);
    if (r >= 0) slots_.emplace_back(slot);
    return r;
  }

  void registerItem() {
    // A floating slot: it goes with its answer, or with the bus.
    int r = sd_bus_call_method_async(bus_.get(), nullptr, kWatcherName, kWatcherPath, kWatcherName,
                                     "RegisterStatusNotifierItem", &SniTray::onRegistered, this, "s",
                                     busName_.c_str());
    if (r < 0) say("tray: cannot register the icon: " + errnoText(r));
  }

  static int onRegistered(sd_bus_message* reply, void* self, sd_bus_error*) {
    auto* tray = static_cast<SniTray*>(self);
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
      if (!tray->toldNoWatcher_) {
        tray->toldNoWatcher_ = true;
        tray->say(std::string("tray: no StatusNotifierWatcher on the session bus (") +
                  (e->message ? e->message : e->name) + "): no icon until a tray appears; " + kSignalsHint);
      }
      return 0;
    }
    tray->say("tray: icon registered with the StatusNotifierWatcher");
    return 0;
  }

  static int onWatcherOwner(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (after != nullptr && *after != '\0') static_cast<SniTray*>(self)->registerItem();
    return 0;
  }

  struct Pending {
    bool quit = false;
    bool icon = false;
    bool tooltip = false;
    bool layout = false;
    std::vector<ItemId> items;
    std::vector<std::pair<std::string, std::string>> notes;
  };

  Pending takePending() {
    std::lock_guard lock(mu_);
    Pending p;
    p.quit = quit_;
    if (quit_) looping_ = false;  // no notification can be queued and then lost
    p.icon = std::exchange(iconChanged_, false);
    p.tooltip = std::exchange(tooltipChanged_, false);
    p.layout = std::exchange(layoutChanged_, false);
    if (p.layout) ++revision_;
    p.items = std::exchange(changedItems_, {});
    p.notes = std::exchange(notes_, {});
    return p;
  }

  void loop() {
    for (;;) {
      Pending p = takePending();
      if (bus_) tell(p);
      processBus();
      if (p.quit) break;
      waitForEvents();
    }
    if (bus_) sd_bus_flush(bus_.get());
  }

  void tell(const Pending& p) {
    sd_bus* bus = bus_.get();
    if (p.icon) sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewIcon", "");
    if (p.tooltip) sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", "");
    if (p.layout) {
      std::uint32_t revision = 0;
      {
        std::lock_guard lock(mu_);
        revision = revision_;
      }
      sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, 0);
    }
    if (!p.items.empty()) emitItemsUpdated(p.items);
    for (const auto& [title, text] : p.notes) {
      sd_bus_message* call = nullptr;
      if (newNotify(bus, &call, title, text) >= 0) {
        // The answer (the notification's id, or no server) is of no use.
        sd_bus_call_async(bus, nullptr, call, nullptr, nullptr, kCallTimeoutUsec);
      }
      sd_bus_message_unref(call);
    }
  }

  void emitItemsUpdated(const std::vector<ItemId>& items) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus_.get(), &raw, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated") < 0) return;
    MessagePtr m(raw);
    int r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
    {
      std::lock_guard lock(mu_);
      for (ItemId item : items) {
        if (r >= 0) r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(raw, "i", item + 1);
        if (r >= 0) r = appendProperties(raw, item + 1, {});
        if (r >= 0) r = sd_bus_message_close_container(raw);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(raw);
    if (r >= 0) r = sd_bus_message_append(raw, "a(ias)", 0);
    if (r >= 0) sd_bus_send(bus_.get(), raw, nullptr);
  }

  void processBus() {
    while (bus_) {
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r == 0) return;
      if (r < 0) {
        say("tray: lost the session bus (" + errnoText(r) + "): the icon is gone; " + kSignalsHint);
        {
          std::lock_guard lock(mu_);
          hasBus_ = false;
        }
        slots_.clear();
        bus_.reset();
      }
    }
  }

  void waitForEvents() {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    int timeoutMs = -1;
    if (bus_) {
      fds[1] = {sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0};
      n = 2;
      std::uint64_t until = 0;
      if (sd_bus_get_timeout(bus_.get(), &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
        timeoutMs = until <= nowUsec ? 0 : static_cast<int>((until - nowUsec + 999) / 1000);
      }
    }
    if (::poll(fds, n, timeoutMs) > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
  }

  // ---- What the bus asks: runs inside sd_bus_process --------------------------

  static int appendPixmaps(sd_bus_message* m, const Pixmap& icon) {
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

  static int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                          void* self, sd_bus_error*) {
    auto* tray = static_cast<SniTray*>(self);
    std::string name = property;
    std::lock_guard lock(tray->mu_);
    if (name == "Category") return sd_bus_message_append(reply, "s", "Hardware");
    if (name == "Id") return sd_bus_message_append(reply, "s", "velora-helper");
    if (name == "Title") return sd_bus_message_append(reply, "s", kAppName);
    if (name == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (name == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
    if (name == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    if (name == "IconPixmap") return appendPixmaps(reply, tray->icon_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return appendPixmaps(reply, Pixmap{});
    if (name == "ToolTip") {
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = appendPixmaps(reply, Pixmap{});
      if (r >= 0) r = sd_bus_message_append(reply, "ss", tray->tooltip_.c_str(), "");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    return sd_bus_message_append(reply, "s", "");  // the icon names: none, pictures come as pixmaps
  }

  static int noAction(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  static bool wanted(const std::vector<std::string>& names, const char* name) {
    if (names.empty()) return true;
    for (const auto& n : names) {
      if (n == name) return true;
    }
    return false;
  }

  // Calls put(name, D-Bus type, value) for each property of menu item `id`
  // (0 is the root); mu_ is held.
  template <typename Put>
  void visitProperties(int id, Put&& put) const {
    if (id == 0) {
      put("children-display", "s", "submenu");
    } else if (const MenuEntry& e = entries_[static_cast<size_t>(id - 1)]; e.separator) {
      put("type", "s", "separator");
    } else {
      put("label", "s", menuLabel(e.label).c_str());
      put("enabled", "b", e.enabled ? 1 : 0);
      put("visible", "b", 1);
    }
  }

  // The a{sv} of menu item `id`, only `names` unless empty; mu_ is held.
  int appendProperties(sd_bus_message* m, int id, const std::vector<std::string>& names) const {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    visitProperties(id, [&](const char* key, const char* type, auto value) {
      if (r < 0 || !wanted(names, key)) return;
      r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", key);
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
      if (r >= 0) r = sd_bus_message_append(m, type, value);
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
    });
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // The (ia{sv}av) of `id`, with its children down to `depth` (-1: all).
  int appendLayout(sd_bus_message* m, int id, int depth, const std::vector<std::string>& names) const {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = appendProperties(m, id, names);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (id == 0 && depth != 0) {
      for (size_t i = 0; i < entries_.size() && r >= 0; ++i) {
        r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = appendLayout(m, static_cast<int>(i) + 1, depth - 1, names);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  bool menuIdValid(int id) const { return id >= 0 && static_cast<size_t>(id) <= entries_.size(); }

  static int readNames(sd_bus_message* m, std::vector<std::string>& names) {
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

  static int getLayout(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto* tray = static_cast<SniTray*>(self);
    int parent = 0, depth = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0) r = readNames(m, names);
    if (r < 0) return r;
    std::lock_guard lock(tray->mu_);
    if (!tray->menuIdValid(parent)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    MessagePtr reply(raw);
    r = sd_bus_message_append(raw, "u", tray->revision_);
    if (r >= 0) r = tray->appendLayout(raw, parent, depth, names);
    if (r < 0) return r;
    return sd_bus_send(nullptr, raw, nullptr);
  }

  static int getGroupProperties(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* tray = static_cast<SniTray*>(self);
    const void* data = nullptr;
    size_t size = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r >= 0) r = readNames(m, names);
    if (r < 0) return r;
    std::vector<int> ids(size / sizeof(int));
    if (size > 0) std::memcpy(ids.data(), data, ids.size() * sizeof(int));
    std::lock_guard lock(tray->mu_);
    if (ids.empty()) {  // all of them
      for (size_t i = 0; i <= tray->entries_.size(); ++i) ids.push_back(static_cast<int>(i));
    }
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    MessagePtr reply(raw);
    r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
    for (int id : ids) {
      if (r < 0 || !tray->menuIdValid(id)) continue;
      r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(raw, "i", id);
      if (r >= 0) r = tray->appendProperties(raw, id, names);
      if (r >= 0) r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) r = sd_bus_message_close_container(raw);
    if (r < 0) return r;
    return sd_bus_send(nullptr, raw, nullptr);
  }

  static int getProperty(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto* tray = static_cast<SniTray*>(self);
    int id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    std::lock_guard lock(tray->mu_);
    if (!tray->menuIdValid(id)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    std::optional<int> replied;
    tray->visitProperties(id, [&](const char* key, const char* type, auto value) {
      if (!replied && std::strcmp(key, name) == 0) replied = sd_bus_reply_method_return(m, "v", type, value);
    });
    return replied ? *replied : sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such property");
  }

  // A click on menu item `id`: handed to the task waiting for clicks.
  bool clicked(int id, const std::string& event) {
    std::optional<ItemId> item;
    {
      std::lock_guard lock(mu_);
      if (id < 1 || !menuIdValid(id)) return false;
      const MenuEntry& e = entries_[static_cast<size_t>(id - 1)];
      if (event == "clicked" && e.enabled && !e.separator) item = id - 1;
    }
    if (item) deliverClick(*item);
    return true;
  }

  static int event(sd_bus_message* m, void* self, sd_bus_error* error) {
    int id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r >= 0) r = sd_bus_message_skip(m, "vu");
    if (r < 0) return r;
    if (!static_cast<SniTray*>(self)->clicked(id, name)) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    }
    return sd_bus_reply_method_return(m, "");
  }

  static int eventGroup(sd_bus_message* m, void* self, sd_bus_error*) {
    std::vector<int> unknown;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int id = 0;
      const char* name = nullptr;
      r = sd_bus_message_read(m, "is", &id, &name);
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0 && !static_cast<SniTray*>(self)->clicked(id, name)) unknown.push_back(id);
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r < 0) return r;
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    MessagePtr reply(raw);
    r = sd_bus_message_append_array(raw, 'i', unknown.data(), unknown.size() * sizeof(int));
    if (r < 0) return r;
    return sd_bus_send(nullptr, raw, nullptr);
  }

  static int aboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);  // the menu is always up to date
  }
  static int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  static int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                          sd_bus_error*) {
    std::string name = property;
    if (name == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
  }

  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  TrayNoticeFn notice_;
  int wake_ = -1;

  std::mutex mu_;
  std::vector<MenuEntry> entries_;  // item id = index; menu id = index + 1
  Pixmap icon_;
  std::string tooltip_;
  std::uint32_t revision_ = 1;
  bool iconChanged_ = false, tooltipChanged_ = false, layoutChanged_ = false;
  std::vector<ItemId> changedItems_;
  std::vector<std::pair<std::string, std::string>> notes_;
  bool quit_ = false;
  bool looping_ = false;
  bool hasBus_ = false;

  // The loop thread's own.
  struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
  };
  std::vector<std::unique_ptr<sd_bus_slot, SlotUnref>> slots_;
  BusPtr bus_;
  std::string busName_;
  bool toldNoWatcher_ = false;
};

const sd_bus_vtable SniTray::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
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

const sd_bus_vtable SniTray::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", getProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, 0),
    SD_BUS_PROPERTY("Version", "u", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuProperty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

}  // namespace

std::unique_ptr<TrayFacility> newTrayFacility(TrayNoticeFn notice) {
  return std::make_unique<SniTray>(std::move(notice));
}

void showMessageBox(const std::string& title, const std::string& text) {
  std::string line = title + ": ";
  for (char c : text) {
    if (c == '\n') {
      line += " | ";
    } else {
      line += c;
    }
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  {
    std::lock_guard lock(gActiveMu);
    if (gActive != nullptr && gActive->postNotification(title, text)) return;
  }
  notifyOnce(title, text);
}

void closeMessageBoxes() {}

void openInEditor(const std::string& path) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};

  // The editor may outlive the helper: it must not keep the listening socket
  // (or any other descriptor) open, nor inherit the signals the helper blocks
  // for its signal thread.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Not waited for by the caller; reaped here so that it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace velora::platform
