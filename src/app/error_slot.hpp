// A queue of errors with exactly one slot: the listen task puts at most one
// error, and one watcher takes it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.hpp"

namespace velora::app {

class ErrorSlot {
 public:
  // Never waits: returns false when the slot is already full.
  bool put(Error e) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(e);
      notify = notify_;
    }
    cv_.notify_all();
    if (notify) notify();
    return true;
  }

  std::optional<Error> tryTake() {
    std::lock_guard lock(mu_);
    std::optional<Error> out = std::move(value_);
    value_.reset();
    return out;
  }

  // Blocks until an error arrives.
  Error take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    Error out = std::move(*value_);
    value_.reset();
    return out;
  }

  // Blocks until an error arrives (returned) or `stop` is requested (nullopt).
  std::optional<Error> take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return value_.has_value(); })) return std::nullopt;
    std::optional<Error> out = std::move(value_);
    value_.reset();
    return out;
  }

  // Called after every successful put, so a waiter on several events can wake.
  // If an error is already waiting, `notify` runs at once.
  void setNotify(std::function<void()> notify) {
    bool waiting;
    {
      std::lock_guard lock(mu_);
      notify_ = notify;
      waiting = value_.has_value();
    }
    if (waiting && notify) notify();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;  // any: it also waits on a stop token
  std::optional<Error> value_;
  std::function<void()> notify_;
};

}  // namespace velora::app
