// What the card events tell their followers (the /events stream, the tray):
// each change of the readers and cards, and the status after it.
//
//   auto sub = feed.subscribe([](const card::CardUpdate& u) {
//     for (const auto& e : u.events) show(card::eventName(e.kind), e.reader);
//     if (u.status) showStatus(*u.status, u.busy);
//   });                                        // called at once with the state of now
//   // the subscription ends with `sub`
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "card/card_client.hpp"

namespace velora::card {

enum class EventKind {
  ReaderAdded,
  ReaderRemoved,
  CardInserted,
  CardRemoved,
  CardChanged,  // another card in the same reader
  CardBusy,     // an operation has held the card for the status wait: the status is the last seen
  CardFree,     // that operation let go
};

// "reader-added", "card-inserted", ...
std::string_view eventName(EventKind kind);

struct CardEvent {
  EventKind kind;
  std::string reader;
  std::optional<SlotInfo> slot;
  // Card events: what is known of the card (for a removal, of the card that left).
  std::optional<TokenInfo> token;
};

// The reader and card events that lead from `before` to `after`, each once:
// readers gone first (their card out, then the reader), then in the order of
// `after` readers that came (the reader, then its card) and cards put in,
// taken out or exchanged.
std::vector<CardEvent> changesBetween(const std::vector<ReaderView>& before, const std::vector<ReaderView>& after,
                                      const ChangeHint& hint);

struct CardUpdate {
  // What StatusDetailed answers now, or its error (/status's 500).
  Result<CardStatus> status = CardStatus{};
  // An operation has held the card for the status wait: `status` is the last
  // seen, and /status adds "card_busy".
  bool busy = false;
  std::vector<CardEvent> events;  // since the update before
};

// Where card updates come from.
class EventFeed {
 public:
  using Listener = std::function<void(const CardUpdate&)>;

  // Ends a subscription when it goes.
  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
    Subscription(Subscription&& o) noexcept : end_(std::exchange(o.end_, nullptr)) {}
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        reset();
        end_ = std::exchange(o.end_, nullptr);
      }
      return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
      if (end_) std::exchange(end_, nullptr)();
    }

   private:
    std::function<void()> end_;
  };

  virtual ~EventFeed() = default;
  // Calls `listener` at once with the state of now (no events), then with
  // every update, in order, on the feed's thread, until the subscription
  // ends. The listener must not wait for long: every follower waits with it.
  virtual Subscription subscribe(Listener listener) = 0;
};

}  // namespace velora::card
