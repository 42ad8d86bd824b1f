#include "app/service.hpp"

#include <exception>
#include <optional>

#include "app/server.hpp"
#include "p11/client.hpp"
#include "logging/logging.hpp"

namespace velora::app {

namespace {

using platform::ServiceCommand;

platform::ServiceExit serve(const config::Config& cfg, platform::ChangeRequests& requests,
                            const platform::StatusSink& changes) {
  changes(kStatusStarting);
  // No PIN prompt: a service has nobody in front of it (session 0 on
  // Windows), so a PIN the module cannot ask for is a clear error.
  auto started = startServer(cfg);
  if (!started) {
    logging::Fatalf("service start: {}", started.error().message());
    if (started.error().is(p11::ErrModuleLoad())) logging::Fatalf("{}", p11::moduleLoadAdvice(cfg.ModulePath));
    changes(kStatusStopped);
    return {false, 1};
  }
  std::shared_ptr<ServerHandle> h = *started;
  changes(kStatusRunning);

  // A serving failure wakes the request wait; the slot keeps the error.
  h->errCh->setNotify([&requests] { requests.wake(); });
  // The callback refers to requests, which is only borrowed here, so it is removed on every way
  // out, exceptions included. Declared after h, this guard is destroyed first, while the slot
  // still exists.
  struct ClearNotify {
    ErrorSlot& slot;
    ~ClearNotify() { slot.setNotify(nullptr); }
  } clearNotify{*h->errCh};

  for (;;) {
    std::optional<platform::ChangeRequest> request = requests.wait();
    // Checked before the request: a failure that coincides with a stop gives exit code 1, not 0.
    if (auto err = h->errCh->tryTake()) {
      logging::Fatalf("service server error: {}", err->message());
      (void)stopServer(h, kStopTimeout);
      changes(kStatusStopped);
      return {false, 1};
    }
    if (!request) continue;
    switch (static_cast<ServiceCommand>(request->command)) {
      case ServiceCommand::Stop:
      case ServiceCommand::Shutdown:
        changes(kStatusStopping);
        if (auto r = stopServer(h, kStopTimeout); !r) logging::Fatalf("service stop: {}", r.error().message());
        changes(kStatusStopped);
        return {false, 0};
      case ServiceCommand::Interrogate:
        changes(request->current);
        break;
      default:
        break;
    }
  }
}

}  // namespace

platform::ServiceExit VeloraService::Execute(const std::vector<std::string>&, platform::ChangeRequests& requests,
                                             const platform::StatusSink& changes) {
  // The dispatcher's thread is not ours to end with an exception.
  try {
    return serve(cfg_, requests, changes);
  } catch (const std::exception& e) {
    logging::Fatalf("service: {}", e.what());
  } catch (...) {
    logging::Fatalf("service: unknown exception");
  }
  // Only the handlers above lead here; serve reports the stopped state itself before each of its
  // returns.
  changes(kStatusStopped);
  return {false, 1};
}

}  // namespace velora::app
