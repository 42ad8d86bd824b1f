// velora-helper: the entry point. Started by the service manager it runs as
// the service "velora-helper"; started any other way it runs as the
// single-instance tray application.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/server.hpp"
#include "app/service.hpp"
#include "app/tray.hpp"
#include "config/config.hpp"
#include "httpserver/server.hpp"
#include "i18n/i18n.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "platform/service.hpp"
#include "platform/tray.hpp"
#include "platform/ui_language.hpp"
#include "secret/secret.hpp"

using namespace velora;

namespace {

constexpr const char* kSingletonName = "velora-helper-singleton";

// The provisioned key shares are read once; without them (and without the
// key in the environment) the encrypted routes refuse, and the log says what
// to provide; so does the tray's menu, with the line returned.
std::string loadKeyShares() {
  const std::string path = secret::defaultSharesPath();
  if (auto r = secret::loadShares(path); !r && !platform::getEnv(secret::kKeyEnvVar)) {
    logging::Infof("{}", r.error().message());
    logging::Errorf("no key: web pages cannot use the card until {} is provisioned (velora-keys new or install) or {} is set",
                    path, secret::kKeyEnvVar);
    return i18n::tr("No key: provision {path} or set {variable}", {{"path", path}, {"variable", secret::kKeyEnvVar}});
  }
  return {};
}

// The process's exit status. When a stop had to leave a card call running
// (a PIN prompt nobody answered), the process ends at once: static
// destructors would tear down the module under that call.
int finish(int code) {
  if (app::cardCallLeftRunning()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything starts, for package checks and support calls.
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-version")) {
    platform::useParentConsoleOutput();
    std::printf("velora-helper %s\n", httpserver::Version);
    return 0;
  }

  // Before any thread exists, so that every thread leaves the stop signals
  // to the one that handles them; a stop during start-up waits for it.
  platform::claimProcessSignals();
  platform::tuneAllocator();

  // The system's language for -help; the configured one, if any, from here on.
  i18n::use(platform::userLanguage());
  auto cfg = config::FromFlags(argc, argv);
  if (!cfg) {
    logging::Fatalf("config: {}", cfg.error().message());
    return 1;
  }

  auto service = platform::isService();
  if (!service) {
    logging::Fatalf("service check: {}", service.error().message());
    return 1;
  }

  if (*service) {
    // Logs stay on standard output at the info level.
    app::logConfigLines(*cfg);
    loadKeyShares();
    app::VeloraService svc(*cfg);
    auto code = platform::runServiceDispatcher(app::kServiceName, svc);
    if (!code) {
      logging::Fatalf("service run: {}", code.error().message());
      return finish(1);
    }
    return finish(*code);
  }

  i18n::use(app::languageRequest(*cfg));
  if (platform::alreadyRunning(kSingletonName)) {
    app::showAboutMessage(platform::showMessageBox, app::kAppTitle, i18n::tr("Velora Helper is already running."));
    return 0;
  }

  auto facility = platform::newTrayFacility([](const std::string& line) { logging::Infof("{}", line); });
  app::TrayEnv env = app::defaultTrayEnv(*facility);
  env.afterStartLines = loadKeyShares;
  if (auto r = app::runTray(*cfg, std::move(env)); !r) {
    logging::Fatalf("tray: {}", r.error().message());
    return finish(1);
  }
  return finish(0);
}
