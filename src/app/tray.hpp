// The tray application: one server kept running behind a notification-area
// icon whose picture and status line follow the card reader, with a menu to
// open the log, open the configuration, restart the server, show the About
// box and quit. Written once against platform::TrayFacility; tests run it on
// a fake facility, a hand-driven ticker and the fake PKCS#11 module.
//
//   auto facility = platform::newTrayFacility();
//   auto r = app::runTray(cfg, app::defaultTrayEnv(*facility));   // until Quit
//   if (!r) fatal("tray: " + r.error().message());                // the first start failed
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/icons.hpp"
#include "app/server.hpp"
#include "app/ticker.hpp"
#include "base/result.hpp"
#include "card/events.hpp"
#include "config/config.hpp"
#include "platform/tray.hpp"

namespace velora::app {

inline constexpr const char* kAppTitle = "Velora Helper";
inline constexpr const char* kStatusNoReader = "No reader";
inline constexpr const char* kStatusNoCard = "Reader, no card";
inline constexpr const char* kStatusCardPresent = "Card present";

using MessageBoxFn = std::function<void(const std::string& title, const std::string& text)>;

// What the tray needs from the platform, and the server lifecycle, as
// replaceable parts.
struct TrayEnv {
  platform::TrayFacility* facility = nullptr;
  MessageBoxFn messageBox;
  // Dismisses the boxes messageBox has open and lets later ones return at
  // once: the tray's end calls it, so that Quit never waits behind a message
  // (an "HTTP server failed" box shown by a server's watcher, say).
  std::function<void()> closeMessageBoxes;
  std::function<void(const std::string& path)> openInEditor;
  // Ticks the poll of a card source that cannot tell its changes.
  TickerFactory newTicker;
  std::string logPath;     // opened by runTray, shown by "Open log"
  std::string configPath;  // shown by "Open config"; need not exist
  // The tray's server asks for a PIN itself where the module cannot.
  std::function<Result<std::shared_ptr<ServerHandle>>(const config::Config&, const TickerFactory&)> startServer =
      [](const config::Config& cfg, const TickerFactory& newTicker) { return app::startTrayServer(cfg, newTicker); };
  std::function<Result<void>(const std::shared_ptr<ServerHandle>&, std::chrono::milliseconds)> stopServer =
      app::stopServer;
  // Runs once in runTray after the start-up lines, before the server starts:
  // start-up work that logs. What it returns, unless empty, becomes
  // statusWarning.
  std::function<std::string()> afterStartLines;
  // A greyed line under the status line, for what the user must fix (no key).
  std::string statusWarning;
};

// The platform's message box and editor, the steady ticker and the
// platform's log and configuration paths, around `facility`.
TrayEnv defaultTrayEnv(platform::TrayFacility& facility);

// Creates the log file's folder, then opens the log file truncated at `level`.
// On failure the logger's target and level are unchanged.
Result<void> initLogging(const std::string& level, const std::string& logPath);

// The three host lines: "os: ", "pkcs11 module: " and "winscard: ".
void logSystemInfo(const config::Config& cfg);

// What the configuration files got wrong (their warnings), then each
// setting and the file that set it (config::settingLines).
void logConfigLines(const config::Config& cfg);

// The status item's line for one of the three status texts, in the user's
// language ("Status: No reader" in English).
std::string statusLine(std::string_view status);

// What the user's language is taken from: the configured language, else the
// system's (platform::userLanguage()).
std::string languageRequest(const config::Config& cfg);

// Nine lines: the name, "Version: <version>" (in the user's language), the copyright, the licence's
// warranty disclaimer in five lines, the web address.
std::string aboutText(std::string_view version);

// Shows an information box through `box`, unless the title or the text holds
// a NUL character (then nothing happens, as the system could not show it).
void showAboutMessage(const MessageBoxFn& box, const std::string& title, const std::string& text);

// The status text (one of the three) for a card update; none while the card
// is busy (what was shown stays). An error is "No reader", with its
// "status check: ..." line in the log unless the client was closed.
std::optional<std::string> trayStatus(const card::CardUpdate& u);

// The tooltip: the product's name, then the status line in the user's language.
std::string tooltipText(std::string_view status);

// Sets the icon that matches one of the three status texts; anything else,
// or an empty icon, changes nothing.
void setTrayIcon(platform::TrayFacility& tray, const TrayIcons& icons, std::string_view status);

// Opens the log at the configured level, chooses the language of the texts
// shown (one log line when it has no catalog), writes the start-up and host
// lines, then runTrayLoop.
Result<void> runTray(const config::Config& cfg, TrayEnv env);

// Runs the facility until it quits: the ready hook starts the server and sets
// up icon, menu, status poll and menu task; the exit hook stops the server.
// Returns the error of the first server start, if it failed. When it returns,
// every task it started has ended and no server is left running.
Result<void> runTrayLoop(const config::Config& cfg, TrayEnv env);

}  // namespace velora::app
