// The request bytes (headers and bodies) buffered across all connections are
// bounded, so that many stalled clients cannot take the memory that one large
// request may have. Each connection holds a share: what it buffers beyond a
// free allowance, which ordinary requests never pass.
//
//   ByteBudget budget(32 << 20);
//   BudgetShare share(budget);
//   if (!share.cover(buffer.capacity())) refuse503();
#pragma once

#include <atomic>
#include <cstddef>

namespace velora::httpserver {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  // Takes `n` bytes; false, taking nothing, when they would go past the limit.
  bool charge(std::size_t n);
  void refund(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Buffered request bytes each connection has before the shared budget is
// charged.
inline constexpr std::size_t kFreeBufferBytes = 16384;

// One connection's part of the budget. Not thread-safe: one thread at a time.
class BudgetShare {
 public:
  explicit BudgetShare(ByteBudget& budget) : budget_(budget) {}
  ~BudgetShare() { release(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Makes the share match `held` bytes: grows it (false, unchanged, when the
  // budget has no room) or gives back what is no longer held.
  bool cover(std::size_t held);
  // Grows the share to `held` bytes if it is smaller; never gives back.
  bool reserve(std::size_t held);
  // Gives the whole share back.
  void release();

 private:
  static std::size_t beyondFree(std::size_t held) { return held > kFreeBufferBytes ? held - kFreeBufferBytes : 0; }

  ByteBudget& budget_;
  std::size_t charged_ = 0;
};

}  // namespace velora::httpserver
