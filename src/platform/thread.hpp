// A thread with a stack of a chosen size, for the helper's few long-lived
// threads that only wait (for a card event, say): the system's default stack
// (8 MiB of address space on Linux) is far more than they need.
//
//   auto t = platform::Thread::start(platform::kWaitingThreadStack, [] { wait(); });
//   if (!t) return t.error();
//   ...
//   t->join();
//
// The function must not throw. A Thread still joinable when destroyed is
// joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/result.hpp"

namespace velora::platform {

// Enough for the C libraries such a thread calls into (pcsc-lite, winscard,
// a PKCS#11 module waiting for a slot event) under AddressSanitizer too.
inline constexpr std::size_t kWaitingThreadStack = 256 * 1024;

class Thread {
 public:
  Thread() = default;
  // "cannot start a thread: <reason>" when the system refuses.
  static Result<Thread> start(std::size_t stackBytes, std::function<void()> fn);

  Thread(Thread&& other) noexcept
      : handle_(std::exchange(other.handle_, 0)), id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      if (joinable_) join();
      handle_ = std::exchange(other.handle_, 0);
      id_ = other.id_;
      joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() {
    if (joinable_) join();
  }

  bool joinable() const { return joinable_; }
  // Whether this is the thread calling: it must then be detached, not joined.
  bool isCurrent() const;
  void join();
  // Lets the thread run on and end by itself.
  void detach();

 private:
  // The system's handle (pthread_t, HANDLE) and, on Windows, the thread's id.
  std::uintptr_t handle_ = 0;
  std::uint64_t id_ = 0;
  bool joinable_ = false;
};

}  // namespace velora::platform
