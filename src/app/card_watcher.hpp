// The card events of one running server: what changes in the readers, told
// to its followers (the /events streams, the tray) as it happens.
//
//   auto w = app::CardWatcher::start(client, {});     // reads the readers once, then follows them
//   if (!w) return w.error();
//   auto sub = (*w)->subscribe([](const card::CardUpdate& u) { show(u); });
//   ...
//   client->Close();                                   // ends a wait inside a PKCS#11 module
//   (*w)->stop();
//
// Two threads with small stacks. One waits for the source: its ChangeWatch
// (SCardGetStatusChange, C_WaitForSlotEvent), or where it has none a tick
// every pollPeriod. The other reads every reader after each wake, as one
// card operation that waits for another at most busyAfter (so a PIN prompt
// never holds it up), tells what changed, tells card-busy once an operation
// has held the card for busyAfter and card-free when it lets go, and reads
// again then. Neither holds the card lock while it waits.
#pragma once

#include <chrono>
#include <memory>

#include "app/ticker.hpp"
#include "base/result.hpp"
#include "card/card_client.hpp"
#include "card/events.hpp"

namespace velora::app {

class CardWatcher final : public card::EventFeed {
 public:
  struct Settings {
    // As long as /status waits for a busy card (httpserver::kStatusCardWait).
    std::chrono::milliseconds busyAfter{1000};
    // For a source that cannot tell its changes.
    std::chrono::milliseconds pollPeriod{2000};
    TickerFactory newTicker = newSteadyTicker;
  };

  // Logs how the changes are followed ("card events: SCardGetStatusChange").
  // An error when a thread cannot be started.
  static Result<std::shared_ptr<CardWatcher>> start(std::shared_ptr<card::CardClient> client, Settings settings);

  ~CardWatcher() override;

  Subscription subscribe(Listener listener) override;

  // Ends following; followers still subscribed are told the status of a
  // client that has been closed. A wait inside a PKCS#11 module ends only
  // once the client has closed: with `waitForWatch` false (a card call kept
  // it open) the waiting thread is left to end on its own. Harmless twice.
  void stop(bool waitForWatch = true);

  struct State;

 private:
  explicit CardWatcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace velora::app
