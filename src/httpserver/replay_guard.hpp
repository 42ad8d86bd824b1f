// Remembers the nonces of accepted requests so that a captured envelope
// cannot be sent again while it is still fresh.
//
//   ReplayGuard guard(maxEnvelopeAge * 2, 16384);
//   if (!guard.admit(nonce, iat, now)) -> 401 "replayed request"
//
// A nonce is kept for `keepFor` after it was accepted, which outlasts the
// freshness window on both sides of "iat". Memory is bounded: when `capacity`
// nonces are kept, the oldest one is forgotten and its "iat" becomes a floor,
// so that no envelope dated at or before it is accepted any more. The window
// then narrows under a flood instead of letting a forgotten nonce back in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velora::httpserver {

class ReplayGuard {
 public:
  using Clock = std::chrono::system_clock;

  ReplayGuard(std::chrono::seconds keepFor, std::size_t capacity) : keepFor_(keepFor), capacity_(capacity) {}

  // True, and the nonce remembered, when it was not accepted before (and its
  // "iat" is above the floor); false for a replay. Safe from any thread.
  bool admit(std::string_view nonce, std::int64_t iat, Clock::time_point now);

  std::size_t size() const;

 private:
  struct Entry {
    Clock::time_point expires;
    std::int64_t iat;
    std::string nonce;
  };

  const std::chrono::seconds keepFor_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Entry> order_;  // by acceptance, oldest first
  std::unordered_set<std::string_view> seen_;  // views into order_'s nonces
  std::int64_t floor_ = INT64_MIN;
  bool floorLogged_ = false;
};

}  // namespace velora::httpserver
