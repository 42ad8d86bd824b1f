#include "httpserver/replay_guard.hpp"

#include "logging/logging.hpp"

namespace velora::httpserver {

bool ReplayGuard::admit(std::string_view nonce, std::int64_t iat, Clock::time_point now) {
  std::lock_guard lock(mu_);
  while (!order_.empty() && order_.front().expires <= now) {
    seen_.erase(order_.front().nonce);
    order_.pop_front();
  }
  if (iat <= floor_ || seen_.contains(nonce)) return false;
  if (order_.size() >= capacity_) {
    const Entry& oldest = order_.front();
    if (oldest.iat > floor_) floor_ = oldest.iat;
    seen_.erase(oldest.nonce);
    order_.pop_front();
    if (!floorLogged_) {
      floorLogged_ = true;
      logging::Errorf("replay guard: {} requests within the window; older ones are refused from now on", capacity_);
    }
    if (iat <= floor_) return false;
  }
  // A deque never moves its elements on push_back or pop_front, so the view
  // into the stored nonce stays valid until its entry goes.
  order_.push_back(Entry{now + keepFor_, iat, std::string(nonce)});
  seen_.insert(order_.back().nonce);
  return true;
}

std::size_t ReplayGuard::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace velora::httpserver
