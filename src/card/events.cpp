/*
 * Turns two snapshots of the readers into the events that lead from one to the other. Readers are
 * matched by name alone, and the snapshots are only read, so the result depends on nothing but the
 * arguments. Busy and free events have names here but do not come out of the comparison.
 */
#include "card/events.hpp"

#include <algorithm>

namespace velora::card {

std::string_view eventName(EventKind kind) {
  switch (kind) {
    case EventKind::ReaderAdded: return "reader-added";
    case EventKind::ReaderRemoved: return "reader-removed";
    case EventKind::CardInserted: return "card-inserted";
    case EventKind::CardRemoved: return "card-removed";
    case EventKind::CardChanged: return "card-changed";
    case EventKind::CardBusy: return "card-busy";
    case EventKind::CardFree: return "card-free";
  }
  return "";
}

namespace {

// Gives the first reader with that name, or null. The pointer points into `readers`, so it holds
// only while that vector is left unchanged.
const ReaderView* named(const std::vector<ReaderView>& readers, const std::string& name) {
  auto it = std::find_if(readers.begin(), readers.end(), [&](const ReaderView& r) { return r.name == name; });
  return it == readers.end() ? nullptr : &*it;
}

CardEvent about(EventKind kind, const ReaderView& r) { return CardEvent{kind, r.name, r.slot, r.token}; }

}  // namespace

std::vector<CardEvent> changesBetween(const std::vector<ReaderView>& before, const std::vector<ReaderView>& after,
                                      const ChangeHint& hint) {
  std::vector<CardEvent> out;
  for (const ReaderView& old : before) {
    // A reader in both lists is left to the second loop, so no change is reported twice. Going
    // from reader A with a card to reader B with a card gives card-removed A, reader-removed A,
    // reader-added B, card-inserted B.
    if (named(after, old.name)) continue;
    if (old.cardPresent) out.push_back(about(EventKind::CardRemoved, old));
    out.push_back(CardEvent{EventKind::ReaderRemoved, old.name, old.slot, std::nullopt});
  }
  for (const ReaderView& now : after) {
    const ReaderView* old = named(before, now.name);
    if (!old) {
      out.push_back(CardEvent{EventKind::ReaderAdded, now.name, now.slot, std::nullopt});
      if (now.cardPresent) out.push_back(about(EventKind::CardInserted, now));
    } else if (!old->cardPresent && now.cardPresent) {
      out.push_back(about(EventKind::CardInserted, now));
    } else if (old->cardPresent && !now.cardPresent) {
      // Built from the old view, because the new one no longer has the card that left.
      out.push_back(about(EventKind::CardRemoved, *old));
    } else if (now.cardPresent && (old->cardId != now.cardId || std::find(hint.swapped.begin(), hint.swapped.end(),
                                                                          now.name) != hint.swapped.end())) {
      out.push_back(about(EventKind::CardChanged, now));
    }
  }
  return out;
}

}  // namespace velora::card
