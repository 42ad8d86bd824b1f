// The tray on a Linux desktop: a StatusNotifierItem (the icon, its tooltip
// and status, tray_item_posix.cpp) with a com.canonical.dbusmenu menu
// (tray_dbusmenu_posix.cpp, of the model in tray_menu.cpp) on the session
// bus, shown by whatever tray the desktop runs (KDE Plasma, GNOME's
// AppIndicator extension, XFCE, Cinnamon, MATE). Message boxes become desktop
// notifications (tray_notify_posix.cpp).
//
// This file holds the facility and its bus loop. Every sd-bus call happens on
// the thread that runs the loop: other threads change the state under the
// lock and wake the loop, which tells the bus. Without a session bus the
// facility has no icon; signals steer it either way.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/sdbus_posix.hpp"
#include "platform/tray.hpp"
#include "platform/tray_dbusmenu_posix.hpp"
#include "platform/tray_internal.hpp"
#include "platform/tray_item_posix.hpp"
#include "platform/tray_menu.hpp"
#include "platform/tray_notify_posix.hpp"

extern char** environ;

namespace velora::platform {

namespace {

class SniTray final : public TrayFacility, public notify::Sink {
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
    notify::setActiveSink(this);
    setProcessSignalHandler([this](ProcessSignal sig) { onSignal(sig); });
    std::thread ready([&] { detail::runHook("tray ready hook", onReady); });
    loop();
    notify::setActiveSink(nullptr);
    detail::runHook("tray exit hook", onExit);
    ready.join();
    setProcessSignalHandler(nullptr);
    dropBus();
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
      id = menu_.add(title, command);
      layoutChanged_ = true;
    });
    return id;
  }

  void addSeparator() override {
    change([&] {
      menu_.addSeparator();
      layoutChanged_ = true;
    });
  }

  void disableItem(ItemId item) override {
    change([&] {
      if (menu_.disable(item)) changedItems_.push_back(item);
    });
  }

  void setItemTitle(ItemId item, const std::string& title) override {
    change([&] {
      if (menu_.setTitle(item, title)) changedItems_.push_back(item);
    });
  }

  void quit() override {
    change([&] { quit_ = true; });
    endClicks();
  }

  bool postNotification(const std::string& title, const std::string& text) override {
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
      item = menu_.itemFor(command);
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
      say("tray: no session bus (" + sdbus::errnoText(r) + "): no tray icon; " + kTraySignalsHint);
      return;
    }
    bus_.reset(raw);
    r = sd_bus_set_method_call_timeout(raw, sdbus::kCallTimeoutUsec);
    if (r >= 0) r = item_.addObject(raw);
    if (r >= 0) r = dbusMenu_.addObject(raw);
    if (r >= 0) r = item_.followWatcher(raw);
    if (r < 0) {
      say("tray: session bus: " + sdbus::errnoText(r) + ": no tray icon; " + kTraySignalsHint);
      dropBus();
      return;
    }
    item_.publish(raw);
    {
      std::lock_guard lock(mu_);
      hasBus_ = true;
    }
    item_.registerItem();
  }

  // The objects on the bus go before the bus itself.
  void dropBus() {
    item_.detach();
    dbusMenu_.detach();
    bus_.reset();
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
    if (p.layout) menu_.nextRevision();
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
    if (p.icon) item_.iconChanged(bus);
    if (p.tooltip) item_.tooltipChanged(bus);
    if (p.layout) dbusMenu_.layoutUpdated(bus);
    if (!p.items.empty()) dbusMenu_.itemsUpdated(bus, p.items);
    for (const auto& [title, text] : p.notes) {
      sd_bus_message* call = nullptr;
      if (notify::newNotify(bus, &call, title, text) >= 0) {
        // The answer (the notification's id, or no server) is of no use.
        sd_bus_call_async(bus, nullptr, call, nullptr, nullptr, sdbus::kCallTimeoutUsec);
      }
      sd_bus_message_unref(call);
    }
  }

  void processBus() {
    while (bus_) {
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r == 0) return;
      if (r < 0) {
        say("tray: lost the session bus (" + sdbus::errnoText(r) + "): the icon is gone; " + kTraySignalsHint);
        {
          std::lock_guard lock(mu_);
          hasBus_ = false;
        }
        dropBus();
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

  TrayNoticeFn notice_;
  int wake_ = -1;

  std::mutex mu_;  // everything below that other threads touch
  MenuModel menu_;
  Pixmap icon_;
  std::string tooltip_;
  bool iconChanged_ = false, tooltipChanged_ = false, layoutChanged_ = false;
  std::vector<ItemId> changedItems_;
  std::vector<std::pair<std::string, std::string>> notes_;
  bool quit_ = false;
  bool looping_ = false;
  bool hasBus_ = false;

  // The loop thread's own: the bus and the objects on it, which go first.
  sdbus::BusPtr bus_;
  StatusItem item_{mu_, icon_, tooltip_, [this](const std::string& line) { say(line); }};
  DbusMenu dbusMenu_{mu_, menu_, [this](ItemId item) { deliverClick(item); }};
};

}  // namespace

std::unique_ptr<TrayFacility> newTrayFacility(TrayNoticeFn notice) {
  return std::make_unique<SniTray>(std::move(notice));
}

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
