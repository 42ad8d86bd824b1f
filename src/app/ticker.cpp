/*
 * Ticks at a fixed period on the steady clock until a flag, set under the mutex, ends the current
 * wait and later ones.
 */
#include "app/ticker.hpp"

#include <condition_variable>
#include <mutex>

namespace velora::app {

namespace {

class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(std::chrono::milliseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool wait() override {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, next_, [&] { return stopped_; })) return false;
    auto now = std::chrono::steady_clock::now();
    next_ += period_;
    // With a 2 s period, a tick due at 10 s but collected at 15 s would put the next at 12 s,
    // already past; it moves to 17 s.
    if (next_ <= now) next_ = now + period_;
    return true;
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point next_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Ticker> newSteadyTicker(std::chrono::milliseconds period) {
  return std::make_unique<SteadyTicker>(period);
}

}  // namespace velora::app
