// One card operation at a time, with bounded waits and a note of since when
// the card has been held, for the sources that are not a PKCS#11 module.
//
//   auto op = gate.take(deadline);            // ErrCardBusy() at the deadline
//   if (!op) return op.error();
//   ... the card work ...                     // released with op
//
//   gate.busyFor(1s)                          // held for 1 s or longer by now?
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "base/result.hpp"

namespace velora::card {

class OperationGate {
 public:
  using Clock = std::chrono::steady_clock;

  class Held {
   public:
    Held(Held&& other) noexcept : gate_(other.gate_), lock_(std::move(other.lock_)) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (!lock_.owns_lock()) return;
      gate_->busySince_.store(0);
      gate_->tell(false);
    }

   private:
    friend class OperationGate;
    Held(OperationGate& g, std::unique_lock<std::timed_mutex> lock) : gate_(&g), lock_(std::move(lock)) {
      gate_->busySince_.store(Clock::now().time_since_epoch().count());
      gate_->tell(true);
    }
    OperationGate* gate_;
    std::unique_lock<std::timed_mutex> lock_;
  };

  // Waits without bound, or until `deadline`: `busy` then.
  Result<Held> take(std::optional<Clock::time_point> deadline, const Error& busy);

  // A status query's deadline: `bound` from now, and no later than `bound`
  // after the operation in progress took the card.
  Clock::time_point statusDeadline(std::chrono::milliseconds bound) const;

  bool busyFor(std::chrono::milliseconds bound) const;

  // Told true when an operation takes the gate and false when it lets go,
  // while it holds it (card::CardClient::SetHeldListener).
  void setListener(std::function<void(bool)> listener);

 private:
  void tell(bool held);

  std::timed_mutex mu_;
  std::mutex listenerMu_;
  std::function<void(bool)> listener_;
  std::atomic<Clock::rep> busySince_{0};  // 0 while free
};

}  // namespace velora::card
