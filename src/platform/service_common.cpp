/*
 * Passes change requests between threads in arrival order, with the queue and wake flag guarded by
 * one mutex.
 */
#include "platform/service.hpp"

namespace velora::platform {

void ChangeRequests::push(ChangeRequest request) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(request);
  }
  cv_.notify_all();
}

void ChangeRequests::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

std::optional<ChangeRequest> ChangeRequests::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return woken_ || !queue_.empty(); });
  // A wake goes ahead of queued requests, which stay in place for the next call.
  if (woken_) {
    woken_ = false;
    return std::nullopt;
  }
  ChangeRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

}  // namespace velora::platform
