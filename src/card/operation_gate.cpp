/*
 * Lets one card operation run at a time: take() locks the timed mutex, and the Held it returns
 * records the start in busySince_ and clears it on release. Status queries read that atomic
 * without taking the gate, so they can judge the wait while an operation runs.
 */
#include "card/operation_gate.hpp"

#include <algorithm>

namespace velora::card {

Result<OperationGate::Held> OperationGate::take(std::optional<Clock::time_point> deadline, const Error& busy) {
  if (!deadline) return Held(*this, std::unique_lock(mu_));
  std::unique_lock lock(mu_, *deadline);
  if (!lock) return busy;
  return Held(*this, std::move(lock));
}

OperationGate::Clock::time_point OperationGate::statusDeadline(std::chrono::milliseconds bound) const {
  auto deadline = Clock::now() + bound;
  if (const Clock::rep since = busySince_.load(); since != 0) {
    // With a bound of 1 s and an operation 700 ms old, the deadline is 300 ms away. Past the bound
    // it already lies behind, so take() tries the lock without waiting.
    deadline = std::min(deadline, Clock::time_point(Clock::duration(since)) + bound);
  }
  return deadline;
}

bool OperationGate::busyFor(std::chrono::milliseconds bound) const {
  const Clock::rep since = busySince_.load();
  return since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) >= bound;
}

void OperationGate::setListener(std::function<void(bool)> listener) {
  std::lock_guard lock(listenerMu_);
  listener_ = std::move(listener);
}

void OperationGate::tell(bool held) {
  // The lock stays held during the call, so setListener() waits for a running listener, and a
  // listener must not call setListener() itself.
  std::lock_guard lock(listenerMu_);
  if (listener_) listener_(held);
}

}  // namespace velora::card
