#include "card/card_client.hpp"

namespace velora::card {

Result<ReadersView> CardClient::Readers(std::chrono::steady_clock::time_point deadline) {
  auto st = StatusDetailed(deadline);
  if (!st) return st.error();
  ReadersView v;
  v.status = *st;
  if (st->readerPresent && st->slot) {
    ReaderView r;
    r.name = st->slot->description;
    r.slot = st->slot;
    r.cardPresent = st->tokenPresent;
    r.token = st->token;
    if (st->token) r.cardId = st->token->serialNumber;
    v.readers.push_back(std::move(r));
  }
  return v;
}

std::unique_ptr<ChangeWatch> CardClient::WatchChanges() { return nullptr; }

void CardClient::SetHeldListener(std::function<void(bool)>) {}

}  // namespace velora::card
