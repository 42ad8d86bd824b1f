// A periodic tick for the tray's status poll, behind an interface so that
// tests tick by hand instead of waiting for the clock.
//
//   auto t = app::newSteadyTicker(std::chrono::seconds(2));
//   while (t->wait()) poll();          // first tick one period after creation
//   // elsewhere: t->stop();           // wait() answers false from then on
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace velora::app {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until stop() (false).
  virtual bool wait() = 0;
  // Ends every wait(), now and later. Callable from any thread.
  virtual void stop() = 0;
};

using TickerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::milliseconds period)>;

// Ticks on the steady clock, the first one `period` after creation. Ticks
// missed while nobody waited are dropped, not delivered in a burst.
std::unique_ptr<Ticker> newSteadyTicker(std::chrono::milliseconds period);

}  // namespace velora::app
