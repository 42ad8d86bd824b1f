// A one-shot gate for tests: one side waits until the other opens it.
//
// A mutex and a condition variable, not std::latch: libstdc++ 12 waits on an
// atomic without a futex on Windows, and that fallback can miss a wake-up
// (under Wine it left a waiting thread blocked for good).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velora::testing {

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True once the gate is open; false when `bound` passes first, so that a
  // broken test fails instead of hanging.
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace velora::testing
