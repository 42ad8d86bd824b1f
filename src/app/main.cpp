// velora-helper: serves the local card API until SIGTERM or SIGINT.
#include <condition_variable>
#include <mutex>

#include "app/server.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "secret/secret.hpp"

using namespace velora;

int main(int argc, char** argv) {
  auto cfg = config::FromFlags(argc, argv);
  if (!cfg) {
    logging::Fatalf("config: {}", cfg.error().message());
    return 1;
  }
  logging::SetLevel(cfg->LogLevel);
  // The provisioned key shares are read once; without them (and without the
  // key in the environment) the encrypted routes refuse with a clear error.
  if (auto r = secret::loadShares(secret::defaultSharesPath()); !r && !platform::getEnv(secret::kKeyEnvVar)) {
    logging::Infof("{}", r.error().message());
  }

  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;
  bool failed = false;
  platform::onStopRequest([&] {
    {
      std::lock_guard lock(mu);
      stopRequested = true;
    }
    cv.notify_all();
  });

  auto h = app::startServer(*cfg);
  if (!h) {
    logging::Fatalf("{}", h.error().message());
    return 1;
  }
  (*h)->errCh->setNotify([&] {
    {
      std::lock_guard lock(mu);
      failed = true;
    }
    cv.notify_all();
  });

  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopRequested || failed; });
  }
  if (auto err = (*h)->errCh->tryTake()) {
    logging::Errorf("http server error: {}", err->message());
    (void)app::stopServer(*h, std::chrono::seconds(5));
    return 1;
  }
  if (auto r = app::stopServer(*h, std::chrono::seconds(5)); !r) {
    logging::Errorf("stop: {}", r.error().message());
  }
  return 0;
}
