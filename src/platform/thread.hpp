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
#include <functional>
#include <memory>

#include "base/result.hpp"

namespace velora::platform {

// Enough for the C libraries such a thread calls into (pcsc-lite, winscard,
// a PKCS#11 module waiting for a slot event) under AddressSanitizer too.
inline constexpr std::size_t kWaitingThreadStack = 256 * 1024;

class Thread {
 public:
  Thread();
  // "cannot start a thread: <reason>" when the system refuses.
  static Result<Thread> start(std::size_t stackBytes, std::function<void()> fn);

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return impl_ != nullptr; }
  // Whether this is the thread calling: it must then be detached, not joined.
  bool isCurrent() const;
  void join();
  // Lets the thread run on and end by itself.
  void detach();

  struct Impl;

 private:
  explicit Thread(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora::platform
