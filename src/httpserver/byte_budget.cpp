/*
 * Counts bytes against a shared limit in one atomic counter, while each share remembers its own
 * charge so that it refunds exactly that.
 */
#include "httpserver/byte_budget.hpp"

namespace velora::httpserver {

bool ByteBudget::charge(std::size_t n) {
  std::size_t cur = used_.load(std::memory_order_relaxed);
  do {
    // Testing `n` first keeps `limit_ - n` from wrapping. A failed exchange reloads `cur`, so the
    // check runs again.
    if (n > limit_ || cur > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

bool BudgetShare::cover(std::size_t held) {
  // Holding 20000 bytes charges 3616, as 16384 are free.
  const std::size_t want = beyondFree(held);
  if (want > charged_) {
    if (!budget_.charge(want - charged_)) return false;
  } else {
    budget_.refund(charged_ - want);
  }
  charged_ = want;
  return true;
}

bool BudgetShare::reserve(std::size_t held) {
  const std::size_t want = beyondFree(held);
  if (want <= charged_) return true;
  if (!budget_.charge(want - charged_)) return false;
  charged_ = want;
  return true;
}

void BudgetShare::release() {
  budget_.refund(charged_);
  // Zeroed so that a second release, such as the destructor's, refunds nothing.
  charged_ = 0;
}

}  // namespace velora::httpserver
