// The life of one running server: the card client, the HTTP API on top of it
// and the listen task.
//
//   auto h = app::startServer(cfg);           // client open, listen task started
//   if (!h) fatal(h.error().message());
//   ... (*h)->errCh->take() ...               // a bind or serve failure
//   app::stopServer(*h, std::chrono::seconds(5));
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "app/error_slot.hpp"
#include "app/ticker.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "p11/pin_entry.hpp"

namespace velora::httpserver {
class HttpServer;
}
namespace velora::card {
class CardClient;
}

namespace velora::app {

class CardWatcher;

struct ServerHandle {
  ~ServerHandle();
  std::unique_ptr<httpserver::HttpServer> httpSrv;
  std::shared_ptr<card::CardClient> p11c;  // the card source, whichever it is
  std::shared_ptr<CardWatcher> events;     // its card events: /events and the tray follow them
  std::shared_ptr<ErrorSlot> errCh = std::make_shared<ErrorSlot>();
  std::thread listenTask;  // joined under joinMu: two stops may race
  std::mutex joinMu;
  // A stop gave up waiting for a card call; later stops do not wait again.
  std::atomic<bool> cardCallLeft{false};
};

// Opens the card client, logs the readers, starts following the card events
// and starts serving on a background task. Success does not wait for the
// listening socket: a bind failure arrives through errCh. `pin` is how a PIN
// the module cannot ask for is asked: none for the service (a PIN is then a
// clear error). `newTicker` ticks the poll of a source that cannot tell its
// changes (every kStatusPollPeriod).
Result<std::shared_ptr<ServerHandle>> startServer(const config::Config& cfg, p11::PinEntry pin = {},
                                                  TickerFactory newTicker = newSteadyTicker);

// startServer with the desktop's PIN prompt (app/pin_prompt.hpp): the tray's.
Result<std::shared_ptr<ServerHandle>> startTrayServer(const config::Config& cfg,
                                                      TickerFactory newTicker = newSteadyTicker);

// How often a card source that cannot tell its changes is asked for them.
inline constexpr std::chrono::seconds kStatusPollPeriod{2};

// What every caller gives stopServer.
inline constexpr std::chrono::seconds kStopTimeout{5};

// Graceful shutdown within `timeout` (the /events streams end), then closes
// the card client whatever the shutdown's result, then stops the card
// events. An absent handle is fine; stopping twice is harmless, also from
// two tasks at once. A card call still running at the deadline (a PIN
// prompt) is not waited for: the client stays open, and
// cardCallLeftRunning() tells the process so.
Result<void> stopServer(const std::shared_ptr<ServerHandle>& h, std::chrono::milliseconds timeout);

// True once a stop had to leave a card call running. The process then ends
// without running static destructors under that call (see main).
bool cardCallLeftRunning();

}  // namespace velora::app
