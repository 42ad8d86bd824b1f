#include "app/tray.hpp"

#include "app/card_watcher.hpp"
#include "app/guarded.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "httpserver/server.hpp"
#include "i18n/i18n.hpp"
#include "logging/logging.hpp"
#include "p11/client.hpp"
#include "platform/platform.hpp"
#include "platform/ui_language.hpp"
#include "sysinfo/sysinfo.hpp"

namespace velora::app {

namespace {

using ItemId = platform::TrayFacility::ItemId;
using i18n::tr;

constexpr const char* kCopyright = "Copyright (c) 2026 The Velora Helper authors";
// The project page shown in the About box.
constexpr const char* kProjectURL = "https://velora-helper.example.org";
// How long a restart waits for the card at a time before it looks whether
// the tray is ending.
constexpr std::chrono::milliseconds kCardWaitSlice{250};

class Tray {
 public:
  Tray(const config::Config& cfg, TrayEnv env) : cfg_(cfg), env_(std::move(env)), tray_(*env_.facility) {}

  Result<void> run() {
    tray_.run([this] { guarded("tray ready", [this] { onReady(); }); },
              [this] { guarded("tray exit", [this] { onExit(); }); });
    // The facility has ended its loop and the ready hook has returned, so
    // the tasks below exist if they ever will. A restart waiting for the
    // card gives up now, and a task showing a message is let go: the user
    // asked to quit, not to read it first.
    ending_ = true;
    if (env_.closeMessageBoxes) env_.closeMessageBoxes();
    if (menuTask_.joinable()) menuTask_.join();
    unfollow();
    {
      std::lock_guard lock(watchMu_);
      watchers_.clear();  // each one is asked to stop, then joined
    }
    // A restart that raced the exit hook may have left a fresh server.
    (void)env_.stopServer(getHandle(), kStopTimeout);
    if (startErr_) return *startErr_;
    return {};
  }

 private:
  std::shared_ptr<ServerHandle> getHandle() {
    std::lock_guard lock(handleMu_);
    return handle_;
  }
  void setHandle(std::shared_ptr<ServerHandle> h) {
    std::lock_guard lock(handleMu_);
    handle_ = std::move(h);
  }

  void message(const std::string& text) { showAboutMessage(env_.messageBox, kAppTitle, text); }

  void onReady() {
    auto h = env_.startServer(cfg_, env_.newTicker);
    if (!h) {
      startErr_ = h.error();
      const bool moduleMissing = h.error().is(p11::ErrModuleLoad());
      std::string text = tr("Startup failed: {error}", {{"error", h.error().message()}});
      if (moduleMissing) {
        // The reason stays the system's own words, as the log has it.
        text += "\n" + tr("Could not load the PKCS#11 module \"{path}\": {problem}. Install the eID middleware, "
                          "or pass -module-path.",
                          {{"path", cfg_.ModulePath}, {"problem", p11::moduleLoadProblem(cfg_.ModulePath)}});
      }
      message(text);
      logging::Errorf("startup failed: {}", h.error().message());
      if (moduleMissing) logging::Errorf("{}", p11::moduleLoadAdvice(cfg_.ModulePath));
      tray_.quit();
      return;
    }
    setHandle(*h);
    watchServeErr(*h);

    icons_ = loadIcons();
    setTrayIcon(tray_, icons_, kStatusNoReader);
    tray_.setTooltip(tooltipText(kStatusNoReader));
    statusItem_ = tray_.addItem(statusLine(kStatusNoReader), "", platform::MenuCommand::None);
    tray_.disableItem(statusItem_);
    if (!env_.statusWarning.empty()) {
      tray_.disableItem(tray_.addItem(env_.statusWarning, "", platform::MenuCommand::None));
    }
    tray_.addSeparator();
    // TRANSLATORS: menu items; use the words of the desktop's own menus.
    openLogItem_ = tray_.addItem(tr("Open log"), "", platform::MenuCommand::OpenLog);
    openConfigItem_ = tray_.addItem(tr("Open config"), "", platform::MenuCommand::OpenConfig);
    restartItem_ = tray_.addItem(tr("Restart"), "", platform::MenuCommand::Restart);
    aboutItem_ = tray_.addItem(tr("About"), "", platform::MenuCommand::About);
    quitItem_ = tray_.addItem(tr("Quit"), "", platform::MenuCommand::Quit);

    follow(**h);
    menuTask_ = std::thread([this] { guarded("menu", [this] { serveMenu(); }); });
  }

  void onExit() {
    unfollow();
    (void)env_.stopServer(getHandle(), kStopTimeout);
  }

  // The icon, the status line and the tooltip follow the server's card
  // events; the first update (the status of now) comes at once.
  void follow(ServerHandle& h) {
    std::lock_guard lock(followMu_);
    following_.reset();
    if (h.events) following_ = h.events->subscribe([this](const card::CardUpdate& u) { show(u); });
  }
  void unfollow() {
    std::lock_guard lock(followMu_);
    following_.reset();
  }

  void show(const card::CardUpdate& u) {
    // While the card is busy (a PIN prompt) what was shown stays.
    std::optional<std::string> status = trayStatus(u);
    if (!status) return;
    std::lock_guard lock(showMu_);
    setTrayIcon(tray_, icons_, *status);
    tray_.setTooltip(tooltipText(*status));
    tray_.setItemTitle(statusItem_, statusLine(*status));
    if (*status != lastStatus_) {
      logging::Infof("status changed: {}", *status);
      lastStatus_ = *status;
    }
  }

  void serveMenu() {
    while (auto item = tray_.waitClick()) {
      if (*item == openLogItem_) {
        env_.openInEditor(env_.logPath);
      } else if (*item == openConfigItem_) {
        env_.openInEditor(env_.configPath);
      } else if (*item == restartItem_) {
        restart();
      } else if (*item == aboutItem_) {
        message(aboutText(httpserver::Version));
      } else if (*item == quitItem_) {
        unfollow();
        if (auto h = getHandle()) (void)env_.stopServer(h, kStopTimeout);
        tray_.quit();
        return;
      }
    }
  }

  void restart() {
    // The cell keeps the stopped server until the new start is decided; its
    // card events end by showing its closed client.
    if (auto old = getHandle()) {
      // A card call in progress (a PIN prompt) ends first, while the old
      // server goes on answering: the module can only be initialised again
      // once the old client has let go of it. Quitting meanwhile ends the wait.
      if (!waitAndCloseClient(*old)) return;
      (void)env_.stopServer(old, kStopTimeout);
      endWatcher(old->errCh);
    }
    auto h = env_.startServer(cfg_, env_.newTicker);
    if (!h) {
      unfollow();
      setHandle(nullptr);
      message(tr("Restart failed: {error}", {{"error", h.error().message()}}));
      return;
    }
    setHandle(*h);
    watchServeErr(*h);
    follow(**h);
  }

  // Closes the client once no card call runs; false when the tray ends first.
  bool waitAndCloseClient(ServerHandle& h) {
    if (!h.p11c) return true;
    for (;;) {
      auto closed = h.p11c->Close(std::chrono::steady_clock::now() + kCardWaitSlice);
      if (closed || !closed.error().is(card::ErrCardBusy())) return true;
      if (ending_) return false;
    }
  }

  // Ends the watcher of a server that was stopped on purpose.
  void endWatcher(const std::shared_ptr<ErrorSlot>& errCh) {
    std::jthread done;
    {
      std::lock_guard lock(watchMu_);
      auto it = std::find_if(watchers_.begin(), watchers_.end(), [&](const auto& w) { return w.first == errCh; });
      if (it == watchers_.end()) return;
      done = std::move(it->second);
      watchers_.erase(it);
    }
    // Asked to stop and joined here, outside the lock.
  }

  // One watcher per running server; a server stopped normally never reports,
  // so its watcher is ended when the server is (or when the tray ends).
  void watchServeErr(const std::shared_ptr<ServerHandle>& h) {
    std::lock_guard lock(watchMu_);
    watchers_.emplace_back(h->errCh, [this, errCh = h->errCh](std::stop_token stop) {
      guarded("server watcher", [&] {
        auto err = errCh->take(stop);
        if (!err) return;
        logging::Errorf("http server error: {}", err->message());
        message(tr("HTTP server failed: {error}", {{"error", err->message()}}));
      });
    });
  }

  const config::Config& cfg_;
  TrayEnv env_;
  platform::TrayFacility& tray_;

  std::mutex handleMu_;  // the handle cell and nothing else
  std::shared_ptr<ServerHandle> handle_;
  // Written by the ready hook, read after the facility has joined it.
  std::optional<Error> startErr_;

  TrayIcons icons_;
  ItemId statusItem_ = -1, openLogItem_ = -1, openConfigItem_ = -1, restartItem_ = -1, aboutItem_ = -1,
         quitItem_ = -1;
  std::mutex followMu_;  // the subscription
  card::EventFeed::Subscription following_;
  std::mutex showMu_;  // what is shown, and
  std::string lastStatus_;
  std::thread menuTask_;
  std::mutex watchMu_;
  std::vector<std::pair<std::shared_ptr<ErrorSlot>, std::jthread>> watchers_;
  std::atomic<bool> ending_{false};
};

}  // namespace

TrayEnv defaultTrayEnv(platform::TrayFacility& facility) {
  TrayEnv env;
  env.facility = &facility;
  env.messageBox = platform::showMessageBox;
  env.closeMessageBoxes = platform::closeMessageBoxes;
  env.openInEditor = platform::openInEditor;
  env.newTicker = newSteadyTicker;
  env.logPath = platform::logFilePath();
  env.configPath = platform::configFilePath();
  return env;
}

Result<void> initLogging(const std::string& level, const std::string& logPath) {
  // A bare file name lives in the working folder, which is not ours to make
  // private.
  if (const std::string dir = platform::parentDir(logPath); dir != ".") {
    if (auto r = platform::makePrivateDirs(dir); !r) return r;
  }
  return logging::Init(logPath, level, true);
}

void logSystemInfo(const config::Config& cfg) {
  logging::Infof("os: {}", sysinfo::OSVersion());
  logging::Infof("pkcs11 module: {} (version {})", cfg.ModulePath, sysinfo::FileVersion(cfg.ModulePath));
  std::string scard = sysinfo::WinSCardPath();
  if (scard.empty()) {
    logging::Infof("winscard: missing");
  } else {
    logging::Infof("winscard: {} (version {})", scard, sysinfo::FileVersion(scard));
  }
}

void logConfigLines(const config::Config& cfg) {
  for (const auto& w : cfg.Warnings) logging::Errorf("{}", w);
  for (const auto& line : config::settingLines(cfg)) logging::Infof("{}", line);
}

std::string statusLine(std::string_view status) {
  // The status texts themselves stay English: the log and the icon go by them.
  if (status == kStatusNoCard) return i18n::tr("Status: Reader, no card");
  if (status == kStatusCardPresent) return i18n::tr("Status: Card present");
  return i18n::tr("Status: No reader");
}

std::string aboutText(std::string_view version) {
  std::string text = std::string(kAppTitle) + "\n";
  text += i18n::tr("Version: {version}", {{"version", std::string(version)}}) + "\n";
  // The licence's disclaimer stays in its own words: a translation would not be the licence.
  text += std::string(kCopyright) + "\n";
  text +=
      "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT\n"
      "LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT.\n"
      "IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY,\n"
      "WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE\n"
      "SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.\n";
  text += kProjectURL;
  return text;
}

void showAboutMessage(const MessageBoxFn& box, const std::string& title, const std::string& text) {
  if (title.find('\0') != std::string::npos || text.find('\0') != std::string::npos) return;
  box(title, text);
}

std::optional<std::string> trayStatus(const card::CardUpdate& u) {
  if (u.busy) return std::nullopt;
  if (!u.status) {
    // A closed client is a server stopped (for a restart, say), not a fault.
    if (!u.status.error().is(card::ErrClosed())) logging::Errorf("status check: {}", u.status.error().message());
    return kStatusNoReader;
  }
  if (u.status->readerPresent && u.status->tokenPresent) return kStatusCardPresent;
  if (u.status->readerPresent) return kStatusNoCard;
  return kStatusNoReader;
}

std::string tooltipText(std::string_view status) { return std::string(kAppTitle) + "\n" + statusLine(status); }

void setTrayIcon(platform::TrayFacility& tray, const TrayIcons& icons, std::string_view status) {
  std::span<const unsigned char> icon;
  if (status == kStatusNoReader) {
    icon = icons.noReader;
  } else if (status == kStatusNoCard) {
    icon = icons.noCard;
  } else if (status == kStatusCardPresent) {
    icon = icons.cardReady;
  }
  if (!icon.empty()) tray.setIcon(icon);
}

std::string languageRequest(const config::Config& cfg) {
  return cfg.Language.empty() ? platform::userLanguage() : cfg.Language;
}

Result<void> runTray(const config::Config& cfg, TrayEnv env) {
  if (auto r = initLogging(cfg.LogLevel, env.logPath); !r) {
    logging::SetLevel(cfg.LogLevel);
    logging::Errorf("log init failed, continuing without file logging: {}", r.error().message());
  }
  logging::Infof("Velora helper starting (tray)");
  logging::Infof("log level: {}", cfg.LogLevel);
  if (const std::string asked = languageRequest(cfg); !i18n::use(asked).matched) {
    logging::Infof("language \"{}\" has no catalog: texts in English", asked);
  }
  logSystemInfo(cfg);
  logConfigLines(cfg);
  if (env.afterStartLines) {
    if (std::string warning = env.afterStartLines(); !warning.empty()) env.statusWarning = std::move(warning);
  }
  return runTrayLoop(cfg, std::move(env));
}

Result<void> runTrayLoop(const config::Config& cfg, TrayEnv env) {
  Tray tray(cfg, std::move(env));
  return tray.run();
}

}  // namespace velora::app
