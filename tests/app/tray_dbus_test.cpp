// The real velora-helper in tray mode on a private session bus, seen from the
// desktop's side: a StatusNotifierWatcher and a notification server of the
// test's own read the icon, its menu and the notifications, and click. The
// fake module follows a file for its reader and card. Every wait is on the
// bus, a pipe or inotify, bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/helper_process_posix.hpp"
#include "app/icons.hpp"
#include "base/codec.hpp"
#include "cryptobox/cryptobox.hpp"
#include "httpserver/test_client.hpp"
#include "platform/tray.hpp"

namespace velora::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The match rules in Desktop's constructor spell out these two names again as literals, so a
// changed name has to change in both places.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// A path that cannot be opened reads as "". waitForLine leans on that while the log does not exist
// yet, and so does the check that the pinentry had been asked nothing. Reading to the end of the
// stream also suits /proc maps, which report no size.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes one character after the last hit, so overlapping hits count: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// True once `path` holds `needle` at least `count` times; woken by inotify on
// its folder.
bool waitForLine(const fs::path& path, const std::string& needle, size_t count = 1) {
  // The watch is set before the first read. A line written between that read and the poll then
  // leaves an event queued; with the order reversed it could go unnoticed until the bound.
  // Non-blocking, so that the loop emptying the queue ends instead of waiting.
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // A watch needs an existing folder, and the helper may not have made its log folder yet.
  fs::create_directories(path.parent_path());
  ::inotify_add_watch(fd, path.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  // One deadline for the whole wait: unrelated writes wake the loop but do not extend it.
  auto deadline = Clock::now() + kBound;
  bool found = false;
  for (;;) {
    if (occurrences(readFile(path), needle) >= count) {
      found = true;
      break;
    }
    // A timeout or a failed poll ends the wait with `found` still false.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
    char buf[4096];
    // The events' contents do not matter, since the whole file is read again. They are drained so
    // that the next poll sleeps until something new happens, and drained before that read so that
    // no change falls between the two.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
  return found;
}

// A session bus of the test's own: nothing can be activated on it.
class PrivateBus {
 public:
  // Writes the configuration, starts dbus-daemon and waits for the address it prints. A failure
  // along the way leaves address_ without a usable address, which the fixture's SetUp turns into a
  // failed test.
  explicit PrivateBus(const fs::path& dir) {
    fs::path config = dir / "bus.conf";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // daemon is started to read the file.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    // The daemon prints its address into this pipe. Both ends close on exec; the child keeps the
    // copy made as descriptor 3, the number given in --print-address=3.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, (dir / "bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Named strings, because argv wants writable pointers that stay valid through the spawn.
    std::string configArg = "--config-file=" + config.string();
    std::string program = "dbus-daemon";
    char* argv[] = {program.data(), configArg.data(), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address=3"), nullptr};
    // posix_spawnp returns the error number itself, so 0 is success. The parent then closes its
    // writing end; if it stayed open, a daemon that died early would never show as end of file on
    // the reading end.
    int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    auto deadline = Clock::now() + kBound;
    // The address can arrive in pieces, so it is collected up to the newline. End of file, an
    // error or the deadline ends the loop early.
    while (address_.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      address_.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Drops the newline and whatever follows it; the rest goes unchanged into sd_bus_set_address
    // and the helper's environment.
    if (auto nl = address_.find('\n'); nl != std::string::npos) address_.resize(nl);
  }
  // The guard matters: kill with pid -1 would signal every process the user may signal. Waiting
  // for the daemon reaps it and means it has stopped using its folder before the fixture deletes
  // that.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// What a menu host shows for a label: "__" is one "_", a lone "_" marks the
// next letter as the access key and is not shown.
std::string hostLabel(const std::string& label) {
  // "a__b_c" becomes "a_bc": the pair gives one "_", the lone one before "c" vanishes. The key
  // warning holds VELORA_HELPER_AES_KEY_B64, so its underscores survive here if the helper doubled
  // them, and are lost if it did not.
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      out += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      out += '_';
      // Steps over the second "_" of the pair, which would otherwise be judged again as the start
      // of a new one.
      ++i;
    }
  }
  return out;
}

// The defaults stand for properties the helper leaves out of its layout: an item sent without
// "enabled" counts as enabled, and one without "type" as an ordinary item.
struct MenuRow {
  int id = 0;
  std::string label;
  std::string type;
  bool enabled = true;

  // "-" for a separator, the label otherwise, "(greyed)" appended.
  std::string shown() const { return type == "separator" ? "-" : label + (enabled ? "" : " (greyed)"); }
};

// The desktop: a tray's StatusNotifierWatcher (when asked) and a
// notification server on one connection to the private bus.
class Desktop {
 public:
  // Address and client mode have to be set before the start. Client mode makes sd-bus greet the
  // daemon and get a unique name, without which it could not own the names requested below.
  explicit Desktop(const std::string& address) {
    EXPECT_GE(sd_bus_new(&bus_), 0);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    EXPECT_GE(sd_bus_start(bus_), 0);
    // The object is put up before the name is requested, so whoever sees the name appear finds the
    // object behind it. `this` comes back to the handlers as `self`, so a Desktop must not move
    // while its bus is open.
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                             kNotifyVtable, this);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0), 0);
    // What the item and its menu announce wakes the pump.
    sd_bus_add_match(bus_, nullptr, "type='signal',interface='org.kde.StatusNotifierItem'", nullptr, nullptr);
    // No callback is given: the match just makes the daemon deliver these signals, which is enough
    // to end sd_bus_wait and have pumpUntil test its condition again.
    sd_bus_add_match(bus_, nullptr, "type='signal',interface='com.canonical.dbusmenu'", nullptr, nullptr);
  }
  ~Desktop() {
    sd_bus_slot_unref(watcherSlot_);  // it holds a reference to the bus
    sd_bus_flush_close_unref(bus_);
  }

  // Separate from the constructor so that a test can choose when a tray appears, or have none. The
  // slot is kept because releasing it is how the object is taken down again.
  void becomeWatcher() {
    sd_bus_add_object_vtable(bus_, &watcherSlot_, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             kWatcherVtable, this);
    EXPECT_GE(sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0), 0);
  }
  // The name goes first, then the object. sd_bus_slot_unref returns null, so the member is cleared
  // and the destructor does not release the slot twice. `registered` keeps its entries, which lets
  // a test count registrations over several appearances.
  void stopBeingWatcher() {
    sd_bus_release_name(bus_, "org.kde.StatusNotifierWatcher");
    watcherSlot_ = sd_bus_slot_unref(watcherSlot_);
  }

  // Handles what arrives until `done` holds or the bound passes.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kBound) {
    // The helper's calls to the watcher and the notification server are answered from this loop,
    // on the test's own thread. While a test waits for something else, such a call stays
    // unanswered.
    auto deadline = Clock::now() + bound;
    for (;;) {
      // Works through everything already received before `done` is asked, so the condition sees
      // the effect of all of it.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      if (done()) return true;
      int left = remainingMs(deadline);
      // Checked after `done`, so the condition is tested at least once, and once more after the
      // last wait.
      if (left == 0) return false;
      // sd_bus_wait counts in microseconds: 500 ms left is passed as 500000.
      sd_bus_wait(bus_, static_cast<std::uint64_t>(left) * 1000);
    }
  }

  // Bus names in the order they registered. An item that goes away is not removed, so a test that
  // starts several helpers clears the list before each.
  std::vector<std::string> registered;
  std::vector<std::pair<std::string, std::string>> notes;  // summary, body
  // Runs as each notification arrives, before it is answered: the sender
  // waits for the answer, so it has done nothing after sending it yet.
  std::function<void()> onNote;

  // The latest registration is the item the calls below talk to; before the first one the name is
  // empty and there is nobody to ask.
  std::string item() const { return registered.empty() ? "" : registered.back(); }

  // Asks the item for its layout afresh and flattens it to the rows directly under the root. A
  // failed call is recorded as a test failure besides giving no rows, so conditions that poll this
  // first make sure an item has registered.
  std::vector<MenuRow> menu() {
    std::vector<MenuRow> rows;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Arguments for "iias": start at the root (0), go to full depth (-1), and an array of 0
    // property names, which asks for all properties.
    int r = sd_bus_call_method(bus_, item().c_str(), "/MenuBar", kMenuInterface, "GetLayout", &error, &reply, "iias",
                               0, -1, 0);
    EXPECT_GE(r, 0) << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    if (r < 0) return rows;
    std::uint32_t revision = 0;
    int root = -1;
    sd_bus_message_read(reply, "u", &revision);
    // The reply has to be read in the order of its signature, with each container entered and left
    // in turn. A layout node is its id, its properties and its children.
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    sd_bus_message_read(reply, "i", &root);
    sd_bus_message_skip(reply, "a{sv}");
    sd_bus_message_enter_container(reply, 'a', "v");
    // Children come as variants that each wrap another node. Entering gives 0 at the end of the
    // array, which ends the loop.
    while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
      sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
      MenuRow row;
      sd_bus_message_read(reply, "i", &row.id);
      sd_bus_message_enter_container(reply, 'a', "{sv}");
      while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        char type = 0;
        sd_bus_message_read(reply, "s", &key);
        // The type inside a variant is known only from the message, and entering the variant needs
        // it; `contents` is that signature.
        sd_bus_message_peek_type(reply, &type, &contents);
        sd_bus_message_enter_container(reply, 'v', contents);
        if (std::string(contents) == "s") {
          // The text points into the reply, so it is copied into the row before the reply is
          // released.
          const char* value = nullptr;
          sd_bus_message_read(reply, "s", &value);
          if (std::string(key) == "label") row.label = hostLabel(value);
          if (std::string(key) == "type") row.type = value;
        } else if (std::string(contents) == "b") {
          // sd-bus writes a boolean as an int; a C++ bool here would be too small for it.
          int value = 0;
          sd_bus_message_read(reply, "b", &value);
          if (std::string(key) == "enabled") row.enabled = value != 0;
        } else {
          // A container with unread contents cannot be left, so values of other types are stepped
          // over.
          sd_bus_message_skip(reply, contents);
        }
        // Leaves the variant, then the dictionary entry around it.
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
      }
      sd_bus_message_exit_container(reply);
      // A row's own children are skipped: submenus would not show up in the result.
      sd_bus_message_skip(reply, "av");
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
      rows.push_back(row);
    }
    sd_bus_message_unref(reply);
    return rows;
  }

  // Each call asks the helper again, so two calls in a row may differ when the card changes in
  // between.
  std::vector<std::string> shownMenu() {
    std::vector<std::string> out;
    for (const auto& row : menu()) out.push_back(row.shown());
    return out;
  }

  // One property of menu item `id` as GetProperty gives it: the text,
  // "true" or "false", or "<error>".
  std::string menuProperty(int id, const char* name) {
    // A failure here is an answer, not a test failure: "<error>" is what the tests expect for an
    // unknown id or for a property the item does not carry. Labels come raw, without hostLabel, so
    // an access-key "_" would be visible.
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, item().c_str(), "/MenuBar", kMenuInterface, "GetProperty", nullptr, &reply, "is", id,
                           name) < 0) {
      return "<error>";
    }
    // Stays in place for an unreadable reply and for values that are neither text nor boolean.
    std::string out = "<error>";
    const char* contents = nullptr;
    char type = 0;
    if (sd_bus_message_peek_type(reply, &type, &contents) > 0 && sd_bus_message_enter_container(reply, 'v', contents) > 0) {
      if (std::string(contents) == "s") {
        const char* value = nullptr;
        if (sd_bus_message_read(reply, "s", &value) > 0) out = value;
      } else if (std::string(contents) == "b") {
        int value = 0;
        if (sd_bus_message_read(reply, "b", &value) > 0) out = value ? "true" : "false";
      }
    }
    sd_bus_message_unref(reply);
    return out;
  }

  // Finds the id through a fresh layout, by the label as the host shows it but without the
  // "(greyed)" that shown() adds. With two rows of the same label the first one is clicked; a
  // label that is missing fails the test.
  void click(const std::string& label) {
    for (const auto& row : menu()) {
      if (row.label != label) continue;
      sd_bus_error error = SD_BUS_ERROR_NULL;
      // "isvu" is the id, the event's name, a variant and a timestamp. The variant takes two
      // arguments, its type "s" and the empty text; the timestamp is 0.
      int r = sd_bus_call_method(bus_, item().c_str(), "/MenuBar", kMenuInterface, "Event", &error, nullptr, "isvu",
                                 row.id, "clicked", "s", "", 0u);
      EXPECT_GE(r, 0) << label << ": " << (error.message ? error.message : "");
      sd_bus_error_free(&error);
      return;
    }
    ADD_FAILURE() << "no menu item " << label;
  }

  std::string text(const char* property) {
    char* value = nullptr;
    sd_bus_get_property_string(bus_, item().c_str(), "/StatusNotifierItem", kItemInterface, property, nullptr, &value);
    std::string out = value ? value : "<none>";
    std::free(value);
    return out;
  }

  std::string tooltipTitle() {
    sd_bus_message* reply = nullptr;
    std::string out = "<none>";
    if (sd_bus_get_property(bus_, item().c_str(), "/StatusNotifierItem", kItemInterface, "ToolTip", nullptr, &reply,
                            "(sa(iiay)ss)") >= 0) {
      const char *icon = nullptr, *title = nullptr, *body = nullptr;
      sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
      sd_bus_message_read(reply, "s", &icon);
      sd_bus_message_skip(reply, "a(iiay)");
      if (sd_bus_message_read(reply, "ss", &title, &body) >= 0) out = title;
    }
    sd_bus_message_unref(reply);
    return out;
  }

  // The item's pictures: width, height and bytes of each.
  std::vector<platform::Pixmap> pixmaps() {
    // A failed read gives an empty list without failing the test, so a condition such as "exactly
    // one picture" can be polled until the item answers.
    std::vector<platform::Pixmap> out;
    sd_bus_message* reply = nullptr;
    if (sd_bus_get_property(bus_, item().c_str(), "/StatusNotifierItem", kItemInterface, "IconPixmap", nullptr, &reply,
                            "a(iiay)") < 0) {
      return out;
    }
    sd_bus_message_enter_container(reply, 'a', "(iiay)");
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
      platform::Pixmap p;
      const void* data = nullptr;
      size_t size = 0;
      sd_bus_message_read(reply, "ii", &p.width, &p.height);
      // Gives a pointer into the message rather than a copy, hence the assign before the reply is
      // released.
      sd_bus_message_read_array(reply, 'y', &data, &size);
      p.argb.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
      sd_bus_message_exit_container(reply);
      out.push_back(std::move(p));
    }
    sd_bus_message_unref(reply);
    return out;
  }

 private:
  // An item may register under a bus name or with an object path. For a path, or for empty text,
  // the caller's unique name is stored instead, so item() can be used as a destination either way.
  static int onRegister(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* service = nullptr;
    sd_bus_message_read(m, "s", &service);
    std::string name = service;
    if (name.empty() || name[0] == '/') name = sd_bus_message_get_sender(m);
    static_cast<Desktop*>(self)->registered.push_back(name);
    return sd_bus_reply_method_return(m, "");
  }
  // Accepted and not recorded: watcherProperty says that a host is present whether or not one
  // registered.
  static int onRegisterHost(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
  // Serves the three properties of the watcher's table; a name that is neither of the first two is
  // answered with the list of items.
  static int watcherProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void* self, sd_bus_error*) {
    std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return sd_bus_message_append(reply, "b", 1);
    if (name == "ProtocolVersion") return sd_bus_message_append(reply, "i", 0);
    auto* desktop = static_cast<Desktop*>(self);
    // `r` carries the first error past the remaining steps and back to sd-bus, where a negative
    // value means the read failed.
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& s : desktop->registered) {
      if (r >= 0) r = sd_bus_message_append(reply, "s", s.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  static int onNotify(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    std::uint32_t replaces = 0;
    // Reads the first five of the eight arguments; the actions, hints and timeout stay unread.
    sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    auto* desktop = static_cast<Desktop*>(self);
    // Recorded before onNote runs, so the callback already finds the notification in `notes`. The
    // reply that releases the sender comes last.
    desktop->notes.emplace_back(summary, body);
    if (desktop->onNote) desktop->onNote();
    // Every notification gets the same id, 1. It has to be passed as unsigned to match the "u" of
    // the reply.
    return sd_bus_reply_method_return(m, "u", 1u);
  }

  static const sd_bus_vtable kWatcherVtable[];
  static const sd_bus_vtable kNotifyVtable[];

  sd_bus* bus_ = nullptr;
  // Set while the desktop acts as watcher, null otherwise.
  sd_bus_slot* watcherSlot_ = nullptr;
};

// sd-bus refers to the table for as long as the object is up instead of copying it, so it needs
// static storage. As static members, the tables can also name the private handlers.
const sd_bus_vtable Desktop::kWatcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, 0),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", onRegisterHost, 0),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", watcherProperty, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", watcherProperty, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", watcherProperty, 0, 0),
    SD_BUS_VTABLE_END};

// The signature spells out the whole argument list even though onNotify stops after the body:
// sd-bus compares it with the incoming call and rejects a mismatch before the handler runs.
const sd_bus_vtable Desktop::kNotifyVtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, 0), SD_BUS_VTABLE_END};

// Gives each test a home folder, a bus and a desktop of its own. The helper is left to the test,
// since whether a watcher, a configuration or a key is there before it starts is often the point.
class TrayOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown also runs after this skip, and then finds null pointers to reset.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    // Process id and test name together keep tests running side by side out of each other's
    // folder.
    home_ = fs::temp_directory_path() / ("velora-tray-bus-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    bus_ = std::make_unique<PrivateBus>(home_);
    // A daemon that did not start shows here; failing in SetUp keeps the test body from running
    // without a bus.
    ASSERT_THAT(bus_->address(), StartsWith("unix:"));
    desktop_ = std::make_unique<Desktop>(bus_->address());
    // The helper's module gets this file's path at the start, so its first state is written
    // beforehand.
    setCard("none");
  }
  void TearDown() override {
    // The desktop leaves while its bus still runs, and the folder goes last because the daemon's
    // socket and log are in it.
    desktop_.reset();
    bus_.reset();
    fs::remove_all(home_);
  }

  // The tests use "none", "reader" and "card". The stream closes at the end of the statement, so
  // the state is on file when this returns.
  void setCard(const std::string& state) { std::ofstream(home_ / "card") << state << "\n"; }

  // In English unless `lang` says otherwise (LANG; the other variables empty);
  // `env` ("NAME=value") on top.
  std::unique_ptr<Helper> start(int port = 0, const std::string& busAddress = "",
                                const std::string& lang = "C.UTF-8", std::vector<std::string> env = {}) {
    // An empty `busAddress` means the fixture's bus, so a helper with no bus address at all cannot
    // be started through here.
    std::vector<std::string> set = {"DBUS_SESSION_BUS_ADDRESS=" + (busAddress.empty() ? bus_->address() : busAddress),
                                    "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
                                    "FAKEP11_PRESET_FILE=" + (home_ / "card").string(), "LANGUAGE=", "LC_ALL=",
                                    "LC_MESSAGES=", "LANG=" + lang};
    set.insert(set.end(), env.begin(), env.end());
    return std::make_unique<Helper>(
        std::vector<std::string>{"-port", std::to_string(port), "-module-path", VELORA_FAKEP11_PATH},
        privateHelperEnv(home_, set));
  }

  fs::path log() const { return home_ / "state" / "velora-helper" / "logs" / "velora-helper.log"; }
  // The greyed second row of the menu. It holds for a helper without a key in its environment, as
  // the fresh home has no key-shares.json; the path in it is the one under that home.
  std::string keyWarning() const {
    return "No key: provision " + (home_ / "config" / "velora-helper" / "key-shares.json").string() +
           " or set VELORA_HELPER_AES_KEY_B64 (greyed)";
  }

  fs::path home_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Desktop> desktop_;
};

TEST_F(TrayOnTheBus, IconMenuStatusAndCommands) {
  desktop_->becomeWatcher();
  auto helper = start();
  ASSERT_TRUE(desktop_->pumpUntil([&] { return !desktop_->registered.empty(); })) << helper->output();
  EXPECT_EQ(desktop_->item(), "org.kde.StatusNotifierItem-" + std::to_string(helper->pid()) + "-1");
  // Eight rows: status, key warning, separator and five commands.
  ASSERT_TRUE(desktop_->pumpUntil([&] { return desktop_->menu().size() == 8; }));

  EXPECT_EQ(desktop_->text("Status"), "Active");
  EXPECT_EQ(desktop_->text("Title"), "Velora Helper");
  EXPECT_EQ(desktop_->tooltipTitle(), "Velora Helper");
  EXPECT_THAT(desktop_->shownMenu(), ElementsAre("Status: No reader (greyed)", keyWarning(), "-", "Open log",
                                                 "Open config", "Restart", "About", "Quit"));
  // Hosts may also ask for one property at a time.
  const std::vector<MenuRow> rows = desktop_->menu();
  // Ids of existing rows come from the layout just read; 0 is the root and 99 belongs to no item.
  // "<error>" is wanted where the item does not carry the property, such as the label of a
  // separator.
  struct Ask {
    int id;
    const char* name;
    const char* want;
  } asks[] = {
      {0, "children-display", "submenu"}, {rows[0].id, "label", "Status: No reader"},
      {rows[0].id, "enabled", "false"},   {rows[3].id, "enabled", "true"},
      {rows[2].id, "type", "separator"},  {rows[2].id, "label", "<error>"},
      {rows[3].id, "type", "<error>"},    {99, "label", "<error>"},
  };
  for (const auto& ask : asks) {
    EXPECT_EQ(desktop_->menuProperty(ask.id, ask.name), ask.want) << "item " << ask.id << " " << ask.name;
  }

  // The status line and the picture follow the reader and the card.
  const TrayIcons icons = loadIcons();
  // "reader" comes a second time after "card", so that taking the card out is covered as well as
  // putting it in.
  struct Step {
    const char* card;
    const char* status;
    std::span<const unsigned char> icon;
  } steps[] = {
      {"none", "Status: No reader (greyed)", icons.noReader},
      {"reader", "Status: Reader, no card (greyed)", icons.noCard},
      {"card", "Status: Card present (greyed)", icons.cardReady},
      {"reader", "Status: Reader, no card (greyed)", icons.noCard},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.card);
    setCard(step.card);
    // The item sends raw pixels, so the icon file is decoded to the same form before the bytes are
    // compared.
    auto want = platform::decodeIco(step.icon);
    ASSERT_TRUE(want);
    // Text and picture have to match in the same pass, however many polls of the card the helper
    // needs to get there.
    EXPECT_TRUE(desktop_->pumpUntil([&] {
      auto pixmaps = desktop_->pixmaps();
      return desktop_->shownMenu().front() == step.status && pixmaps.size() == 1 &&
             pixmaps[0].argb == want->argb;
    })) << desktop_->shownMenu().front();
    auto pixmaps = desktop_->pixmaps();
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].width, 64);
    EXPECT_EQ(pixmaps[0].height, 64);
  }

  desktop_->click("About");
  ASSERT_TRUE(desktop_->pumpUntil([&] { return !desktop_->notes.empty(); }));
  EXPECT_EQ(desktop_->notes[0].first, "Velora Helper");
  EXPECT_THAT(desktop_->notes[0].second, StartsWith("Velora Helper\nVersion: "));

  desktop_->click("Restart");
  // The first start logged this line once, so the second one proves that the server came back
  // after the restart.
  EXPECT_TRUE(waitForLine(log(), "Velora helper listening on", 2)) << readFile(log());

  // The same process is still there after Restart, and Quit ends it with status 0.
  desktop_->click("Quit");
  EXPECT_EQ(helper->waitExit(), 0) << helper->output();
}

// The menu and the About notification in the user's language, from LANG or,
// ahead of it, config.json's "language"; a language without a catalog is
// English, with one log line. The tooltip stays the product's name, and the
// log stays English in every language.
TEST_F(TrayOnTheBus, MenuAndAboutInTheUsersLanguage) {
  const std::string shares = (home_ / "config" / "velora-helper" / "key-shares.json").string();
  struct Case {
    const char* lang;
    const char* configLanguage;  // nullptr: no config.json
    std::vector<std::string> menu;  // the status line, the key line, then the items under the separator
    const char* version;
  } cases[] = {
      {"nl_BE.UTF-8", nullptr,
       {"Status: geen kaartlezer", "Geen sleutel: plaats " + shares + " of stel VELORA_HELPER_AES_KEY_B64 in",
        "Logboek openen", "Configuratie openen", "Opnieuw starten", "Over", "Afsluiten"},
       "Versie: "},
      {"fr_BE.UTF-8", nullptr,
       {"État\u00a0: aucun lecteur",
        "Aucune clé\u00a0: installez " + shares + " ou définissez VELORA_HELPER_AES_KEY_B64", "Ouvrir le journal",
        "Ouvrir la configuration", "Redémarrer", "À propos", "Quitter"},
       "Version\u00a0: "},
      {"de_BE.UTF-8", nullptr,
       {"Status: Kein Kartenleser",
        "Kein Schlüssel: Stellen Sie " + shares + " bereit oder setzen Sie VELORA_HELPER_AES_KEY_B64",
        "Protokoll öffnen", "Konfiguration öffnen", "Neu starten", "Über", "Beenden"},
       "Version: "},
      {"nl_BE.UTF-8", "fr",
       {"État\u00a0: aucun lecteur",
        "Aucune clé\u00a0: installez " + shares + " ou définissez VELORA_HELPER_AES_KEY_B64", "Ouvrir le journal",
        "Ouvrir la configuration", "Redémarrer", "À propos", "Quitter"},
       "Version\u00a0: "},
      {"es_ES.UTF-8", nullptr,
       {"Status: No reader", "No key: provision " + shares + " or set VELORA_HELPER_AES_KEY_B64", "Open log",
        "Open config", "Restart", "About", "Quit"},
       "Version: "},
  };
  // The es_ES row: its texts are the English ones, so it doubles as the reference below. A row
  // inserted before it moves this index.
  const std::vector<std::string>& english = cases[4].menu;
  desktop_->becomeWatcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + (c.configLanguage ? std::string(" + config ") + c.configLanguage : ""));
    const fs::path config = home_ / "config" / "velora-helper" / "config.json";
    fs::create_directories(config.parent_path());
    // The cases share one home, so a config.json from an earlier case would otherwise set the
    // language of the next: the "fr" one comes right before es_ES.
    fs::remove(config);
    if (c.configLanguage) std::ofstream(config) << "{\"language\": \"" << c.configLanguage << "\"}\n";
    // Without this the wait below would be satisfied by the previous case's helper, which has
    // already exited.
    desktop_->registered.clear();
    desktop_->notes.clear();

    auto helper = start(0, "", c.lang);
    ASSERT_TRUE(desktop_->pumpUntil([&] { return !desktop_->registered.empty() && desktop_->menu().size() == 8; }))
        << helper->output();
    EXPECT_EQ(desktop_->tooltipTitle(), "Velora Helper");
    const std::vector<std::string> shown = desktop_->shownMenu();
    // The table has seven texts. With "-" put in third place they make the eight rows of the menu.
    std::vector<std::string> want = {c.menu[0] + " (greyed)", c.menu[1] + " (greyed)", "-"};
    want.insert(want.end(), c.menu.begin() + 2, c.menu.end());
    EXPECT_EQ(shown, want);
    // Compared by address, to leave out the reference itself. For the other rows each text has to
    // differ from the English one, so an entry left untranslated in the table is noticed.
    if (&c.menu != &english) {
      for (size_t i = 0; i < c.menu.size(); ++i) EXPECT_NE(c.menu[i], english[i]);
    }

    // A click is delivered only while the helper's menu task listens, which
    // it may not yet do just after the menu appeared: asked again until the
    // notification comes.
    const auto aboutShown = [&] { return !desktop_->notes.empty(); };
    // Each turn clicks, then listens for half a second. Several clicks may get through and bring
    // several notifications; the checks look at the first.
    for (auto deadline = Clock::now() + kBound; !aboutShown() && Clock::now() < deadline;) {
      desktop_->click(c.menu[5]);  // About
      desktop_->pumpUntil(aboutShown, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(aboutShown());
    EXPECT_EQ(desktop_->notes[0].first, "Velora Helper");
    EXPECT_THAT(desktop_->notes[0].second, StartsWith(std::string("Velora Helper\n") + c.version));

    // A poll later (the menu task has long returned to listening), Quit.
    setCard("card");
    EXPECT_TRUE(waitForLine(log(), "status changed: Card present")) << readFile(log());
    // Back to no reader, the state in which the next case expects its helper to come up.
    setCard("none");
    desktop_->click(c.menu[6]);  // Quit
    EXPECT_EQ(helper->waitExit(), 0) << helper->output();
    // Read after the helper has exited, so nothing more is written to the log while its lines are
    // counted.
    const std::string lines = readFile(log());
    EXPECT_THAT(lines, HasSubstr("Velora helper listening on"));
    EXPECT_EQ(occurrences(lines, "has no catalog: texts in English"), std::string(c.lang) == "es_ES.UTF-8" ? 1u : 0u);
  }
}

TEST_F(TrayOnTheBus, ATakenPortArrivesAsANotification) {
  // Holds the port until the end of the test, so the helper cannot get it.
  TakenPort taken;
  const int port = taken.port();

  desktop_->becomeWatcher();
  auto helper = start(port);
  ASSERT_TRUE(desktop_->pumpUntil([&] { return !desktop_->notes.empty(); })) << helper->output();
  EXPECT_EQ(desktop_->notes[0].first, "Velora Helper");
  EXPECT_THAT(desktop_->notes[0].second, StartsWith("HTTP server failed: listen tcp 127.0.0.1:" + std::to_string(port)));
  // Still the one line on standard error.
  ASSERT_EQ(::kill(helper->pid(), SIGTERM), 0);
  EXPECT_EQ(helper->waitExit(), 0);
  EXPECT_THAT(helper->output(), HasSubstr("Velora Helper: HTTP server failed: listen tcp 127.0.0.1:"));
}

// No tray yet: the helper says so once and shows its icon to each watcher
// that appears later.
TEST_F(TrayOnTheBus, AWatcherThatAppearsLaterGetsTheIcon) {
  // Started while nobody owns the watcher's name; the desktop takes it in the rounds below.
  auto helper = start();
  const std::string noWatcher = "tray: no StatusNotifierWatcher on the session bus";
  ASSERT_TRUE(waitForLine(log(), noWatcher)) << readFile(log());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    desktop_->becomeWatcher();
    // A registration alone is not enough: the item also has to answer with its picture. The list
    // keeps the first round's entry, so round 1 waits for two.
    ASSERT_TRUE(desktop_->pumpUntil([&] {
      return desktop_->registered.size() == static_cast<size_t>(round + 1) && desktop_->pixmaps().size() == 1;
    }));
    // Giving the name up makes the next round a new appearance rather than the same watcher.
    desktop_->stopBeingWatcher();
  }
  // One line, although the watcher went away twice more in the rounds; the registration is logged
  // once for each round.
  EXPECT_EQ(occurrences(readFile(log()), noWatcher), 1u);
  EXPECT_EQ(occurrences(readFile(log()), "tray: icon registered with the StatusNotifierWatcher"), 2u);

  ASSERT_EQ(::kill(helper->pid(), SIGTERM), 0);
  EXPECT_EQ(helper->waitExit(), 0);
}

// sd-bus (libsystemd and the six libraries it brings) is loaded once there is
// a session bus to speak to, and pcsc-lite for a PC/SC read: a helper with
// neither a bus nor the PC/SC source carries neither in its memory.
TEST_F(TrayOnTheBus, TheBusLibraryIsLoadedOnlyForABus) {
  // Looks for the library's name in the process's memory map, which lists the files mapped into it
  // at that moment.
  const auto mapped = [](pid_t pid, const std::string& library) {
    return readFile("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos;
  };
  {
    // Built directly because start() would replace an empty address with the fixture's bus.
    // XDG_RUNTIME_DIR points to an empty folder, so no default bus is found there either. The
    // block ends this helper before the second one starts in the same home.
    Helper alone({"-port", "0", "-module-path", VELORA_FAKEP11_PATH},
                 privateHelperEnv(home_, {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + (home_ / "runtime").string()}));
    // Both lines are awaited before the map is read: a library is missing from it anyway in a
    // process that has hardly begun.
    ASSERT_TRUE(waitForLine(log(), "tray: no session bus (No such file or directory)")) << readFile(log());
    ASSERT_TRUE(waitForLine(log(), "Velora helper listening on"));
    EXPECT_FALSE(mapped(alone.pid(), "libsystemd.so"));
    EXPECT_FALSE(mapped(alone.pid(), "libpcsclite.so"));
    ASSERT_EQ(::kill(alone.pid(), SIGTERM), 0);
    EXPECT_EQ(alone.waitExit(), 0);
  }
  desktop_->becomeWatcher();
  auto helper = start();
  // Registering goes over the bus, so the library must be loaded by then.
  ASSERT_TRUE(desktop_->pumpUntil([&] { return !desktop_->registered.empty(); })) << helper->output();
  EXPECT_TRUE(mapped(helper->pid(), "libsystemd.so.0"));
  EXPECT_FALSE(mapped(helper->pid(), "libpcsclite.so"));
  ASSERT_EQ(::kill(helper->pid(), SIGTERM), 0);
  EXPECT_EQ(helper->waitExit(), 0);
}

TEST_F(TrayOnTheBus, WithoutASessionBusItRunsAsBefore) {
  // Here an address is given but no socket exists at it, unlike the empty address of the test
  // before. The log line is matched up to the bracket, leaving the reason open.
  auto helper = start(0, "unix:path=" + (home_ / "no-bus-here").string());
  ASSERT_TRUE(waitForLine(log(), "tray: no session bus (")) << readFile(log());
  ASSERT_TRUE(waitForLine(log(), "Velora helper listening on"));
  ASSERT_EQ(::kill(helper->pid(), SIGTERM), 0);
  EXPECT_EQ(helper->waitExit(), 0);
}

// A sign-in that reaches the card: the desktop shows which site asks before
// the PIN is asked (our pinentry here, as with OpenSC on a reader without a
// pad; the module's own dialog would come at the same point).
TEST_F(TrayOnTheBus, TheSiteIsNamedBeforeThePinIsAsked) {
  // Configuration and answers are written before the helper starts. No watcher is set up: the
  // notification does not depend on a tray icon.
  const fs::path config = home_ / "config" / "velora-helper" / "config.json";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "{\"pinentry\": \"" << VELORA_FAKE_PINENTRY << "\"}\n";
  std::ofstream(home_ / "answers") << "pin 1234\n";
  const fs::path pinentryLog = home_ / "pinentry.log";
  const std::string keyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  setCard("card");
  int port = 0;
  {
    // The request needs to know the port, so 0 will not do. The block's end releases the port
    // before the helper is started on it.
    TakenPort free;  // a port nobody listens on once it closes
    port = free.port();
  }
  auto helper = start(port, "", "C.UTF-8",
                      {"VELORA_HELPER_AES_KEY_B64=" + keyB64, "FAKEP11_PIN=1234",
                       "FAKE_PINENTRY_ANSWERS=" + (home_ / "answers").string(),
                       "FAKE_PINENTRY_LOG=" + pinentryLog.string()});
  ASSERT_TRUE(waitForLine(log(), "status changed: Card present")) << readFile(log());

  // What the pinentry had been asked when the notification came.
  std::optional<std::string> askedAtNotice;
  // Runs inside pumpUntil while the helper still waits for its answer, so it captures what the
  // pinentry had been asked up to that moment. It refers to locals of this test, which outlive the
  // pumping.
  desktop_->onNote = [&] { askedAtNotice = readFile(pinentryLog); };

  const auto key = *codec::base64Decode(keyB64);
  // The issue time is the current one, so the request is built right before it is sent.
  const std::string payload = R"({"op":"authenticate","challenge":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","iat":)" +
                              std::to_string(std::time(nullptr)) + "}";
  // The additional data names the path and the operation. It has to agree with the request line
  // and the "op" in the payload, or decryption would fail.
  auto env = cryptobox::EncryptAAD(key, codec::asBytes(payload), codec::asBytes(std::string_view("req:/enc/authenticate:authenticate")));
  ASSERT_TRUE(env);
  const std::string body = R"({"nonce_b64":")" + env->NonceB64 + R"(","ciphertext_b64":")" + env->CiphertextB64 + "\"}";
  // On a thread of its own: the request is not answered before the signature is made, and that
  // waits for the notification this thread has to pump.
  auto reply = std::async(std::launch::async, [&] {
    httpserver::testing::TestClient http(static_cast<std::uint16_t>(port));
    return http.sendWhileReading("POST /enc/authenticate HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://app.example.be\r\n"
                                 "Content-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  });
  // The notification, answered as it is handled; then the signature needs
  // the bus no more.
  ASSERT_TRUE(desktop_->pumpUntil([&] { return !desktop_->notes.empty(); }));
  ASSERT_EQ(reply.wait_for(kBound), std::future_status::ready);
  const auto r = reply.get();
  EXPECT_EQ(r.status, 200) << r.body;

  ASSERT_EQ(desktop_->notes.size(), 1u);
  EXPECT_EQ(desktop_->notes[0].first, "Velora Helper");
  EXPECT_EQ(desktop_->notes[0].second, "https://app.example.be asks you to sign in with your card");
  ASSERT_TRUE(askedAtNotice.has_value());
  // "" also covers a log that does not exist yet, which is the case when no pinentry has been
  // started.
  EXPECT_EQ(*askedAtNotice, "") << "the PIN was asked before the notification";
  // Shows that the pinentry does write to this log, which gives the empty reading above its
  // meaning.
  EXPECT_THAT(readFile(pinentryLog), HasSubstr("SETDESC https://app.example.be asks to use your eID card's authentication key."));

  ASSERT_EQ(::kill(helper->pid(), SIGTERM), 0);
  EXPECT_EQ(helper->waitExit(), 0);
}

}  // namespace
}  // namespace velora::app
