#include "app/server.hpp"

#include <algorithm>
#include <atomic>

#include "app/card_source.hpp"
#include "app/card_watcher.hpp"
#include "app/pin_prompt.hpp"
#include "httpserver/server.hpp"
#include "logging/logging.hpp"
#include "p11/client.hpp"
#include "platform/platform.hpp"

namespace velora::app {

namespace {

std::atomic<bool> gCardCallLeftRunning{false};

// The transport's settings for the helper: the API's quick replies and
// refusals, and as many connections as the descriptor limit leaves room for.
httpserver::Options serveOptions(const httpserver::Server& api) {
  // Descriptors beyond the connections: the listener, the log, the module's own.
  constexpr std::size_t kReservedDescriptors = 64;
  constexpr std::size_t kMaxConnections = 8192;
  static const std::size_t descriptors = platform::raiseDescriptorLimit();
  httpserver::Options o = api.ServeOptions();
  o.limits.maxConnections =
      std::clamp<std::size_t>(descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 1, 1,
                              kMaxConnections);
  return o;
}

}  // namespace

bool cardCallLeftRunning() { return gCardCallLeftRunning.load(); }

ServerHandle::~ServerHandle() {
  if (listenTask.joinable()) {
    // Dropped without a stop: end serving before the thread goes away.
    (void)httpSrv->Shutdown(std::chrono::steady_clock::now());
    listenTask.join();
  }
  if (events) events->stop(/*waitForWatch=*/false);
}

Result<std::shared_ptr<ServerHandle>> startTrayServer(const config::Config& cfg, TickerFactory newTicker) {
  return startServer(cfg, desktopPinEntry(cfg), std::move(newTicker));
}

Result<std::shared_ptr<ServerHandle>> startServer(const config::Config& cfg, p11::PinEntry pin,
                                                  TickerFactory newTicker) {
  logging::Infof("version: {}", httpserver::Version);

  auto source = openCardSource(cfg, std::move(pin));
  if (!source) return source.error();
  logging::Infof("{}", source->description);
  std::shared_ptr<card::CardClient> client = source->client;

  auto readers = client->ListReaders();
  if (!readers) {
    logging::Errorf("readers list error: {}", readers.error().message());
  } else if (readers->empty()) {
    logging::Infof("readers: none");
  } else {
    for (const auto& r : *readers) {
      std::string text = fmt::format("reader: {} ({}) hw={} fw={}", r.SlotDescription, r.Manufacturer,
                                     r.HardwareVersion, r.FirmwareVersion);
      if (r.TokenPresent) {
        logging::Infof("{} token={}", text, r.TokenLabel);
      } else {
        logging::Infof("{} token=none", text);
      }
    }
  }

  CardWatcher::Settings watching;
  watching.busyAfter = httpserver::kStatusCardWait;
  watching.pollPeriod = kStatusPollPeriod;
  watching.newTicker = std::move(newTicker);
  auto events = CardWatcher::start(client, std::move(watching));
  if (!events) {
    (void)client->Close();
    return events.error();
  }

  auto api = httpserver::New(cfg, client, *events);
  auto h = std::make_shared<ServerHandle>();
  h->p11c = client;
  h->events = *events;
  h->httpSrv = std::make_unique<httpserver::HttpServer>(cfg.Addr, api->Router(), serveOptions(*api));

  h->listenTask = std::thread([srv = h->httpSrv.get(), errCh = h->errCh, addr = cfg.Addr] {
    // Written before the bind is attempted, so it shows also when the bind fails.
    logging::Infof("Velora helper listening on http://{}", addr);
    auto r = srv->ListenAndServe();
    if (!r && !r.error().is(httpserver::ErrServerClosed())) errCh->put(r.error());
  });
  return h;
}

Result<void> stopServer(const std::shared_ptr<ServerHandle>& h, std::chrono::milliseconds timeout) {
  if (!h) return {};
  // After a stop that gave up on a card call, the requests still in
  // progress wait for that call: a later stop does not wait for them again.
  auto deadline = std::chrono::steady_clock::now() + (h->cardCallLeft ? std::chrono::milliseconds(0) : timeout);
  Result<void> shut = h->httpSrv->Shutdown(deadline);
  {
    // Serving has ended once Shutdown returns, whatever its result, so the
    // listen task ends at once; a second stop finds it joined.
    std::lock_guard lock(h->joinMu);
    if (h->listenTask.joinable() && h->listenTask.get_id() != std::this_thread::get_id()) h->listenTask.join();
  }
  // A request may still wait on the card, typically for its PIN. Waiting for
  // it would hold up Quit or a service stop for as long as the user takes.
  if (auto closed = h->p11c->Close(deadline); !closed && closed.error().is(card::ErrCardBusy())) {
    if (!h->cardCallLeft.exchange(true)) logging::Errorf("stop: a card call is still running; not waiting for it");
    gCardCallLeftRunning = true;
  }
  // Closed, the client has ended a wait for a slot event inside its module;
  // still open (a PIN prompt), that wait is left to end with the process.
  if (h->events) h->events->stop(/*waitForWatch=*/!h->cardCallLeft);
  return shut;
}

}  // namespace velora::app
