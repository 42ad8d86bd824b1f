// The card client's part in the card events: every slot in one view, and
// C_WaitForSlotEvent to learn when to look again.

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "logging/logging.hpp"
#include "p11/client_internal.hpp"

namespace velora::p11 {

Result<card::ReadersView> Client::Readers(std::chrono::steady_clock::time_point deadline) {
  auto op = impl_->beginOperation(deadline);
  if (!op) return op.error();
  CK_FUNCTION_LIST* ctx = impl_->ctx;
  auto slots = slotList(ctx, false);
  if (!slots) return slots.error();
  card::ReadersView v;
  for (CK_SLOT_ID id : *slots) {
    auto slot = slotInfo(ctx, id);
    if (!slot) continue;  // an unanswering slot is not a reader, as in StatusDetailed
    card::ReaderView r;
    r.name = trimSpace(slot->description);
    r.cardPresent = (slot->flags & CKF_TOKEN_PRESENT) != 0;
    if (r.cardPresent) {
      if (auto token = tokenInfo(ctx, id)) {
        r.cardId = trimSpace(token->serialNumber);
        r.token = std::move(*token);
      }
    }
    r.slot = std::move(*slot);
    v.readers.push_back(std::move(r));
  }
  // StatusDetailed's answer: the first slot with a card, else the first slot.
  auto first = std::find_if(v.readers.begin(), v.readers.end(), [](const auto& r) { return r.cardPresent; });
  v.status.readerPresent = !v.readers.empty();
  v.status.tokenPresent = first != v.readers.end();
  if (!v.status.tokenPresent && !v.readers.empty()) first = v.readers.begin();
  if (first != v.readers.end()) {
    v.status.slot = first->slot;
    if (v.status.tokenPresent) v.status.token = first->token;
  }
  impl_->remember(v.status);
  return v;
}

void Client::SetHeldListener(std::function<void(bool)> listener) {
  std::lock_guard lock(impl_->heldListenerMu);
  impl_->heldListener = std::move(listener);
}

namespace {

// C_WaitForSlotEvent as PKCS#11 v2.40 has it: a blocking call returns a slot
// with an event, or CKR_CRYPTOKI_NOT_INITIALIZED once C_Finalize ends it; with
// CKF_DONT_BLOCK, CKR_NO_EVENT when there is none; CKR_FUNCTION_NOT_SUPPORTED
// from a module without it (OpenSC on pcsc-lite answers that to a blocking
// call only). Only one thread may wait at a time, and this watch is that one.
class SlotEventWatch final : public card::ChangeWatch {
 public:
  SlotEventWatch(std::shared_ptr<void> owner, CK_FUNCTION_LIST* ctx) : owner_(std::move(owner)), ctx_(ctx) {}

  Result<card::ChangeHint> wait() override {
    if (first_) {
      first_ = false;
      return card::ChangeHint{};
    }
    for (;;) {
      if (stopped()) return card::ErrClosed();
      CK_SLOT_ID slot = 0;
      const CK_RV rv = ctx_->C_WaitForSlotEvent(blocking_ ? 0 : CKF_DONT_BLOCK, &slot, nullptr);
      if (rv == CKR_OK) return card::ChangeHint{};
      if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return card::ErrClosed();
      if (blocking_ && rv == CKR_FUNCTION_NOT_SUPPORTED) {
        blocking_ = false;
        logging::Infof("card events: the module waits for slot events only with CKF_DONT_BLOCK; asking it every {} ms",
                       kSlotEventPollPeriod.count());
        continue;
      }
      if (rv != CKR_NO_EVENT || blocking_) return Error::wrap("C_WaitForSlotEvent: ", rvError(rv));
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kSlotEventPollPeriod, [&] { return stopped_; });
    }
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  std::string how() const override {
    return blocking_ ? "C_WaitForSlotEvent" : "C_WaitForSlotEvent with CKF_DONT_BLOCK";
  }

 private:
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  const std::shared_ptr<void> owner_;  // keeps the client, and so the module, alive
  CK_FUNCTION_LIST* const ctx_;
  bool first_ = true;
  bool blocking_ = true;  // the waiting thread's only
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<card::ChangeWatch> Client::WatchChanges() {
  CK_FUNCTION_LIST* ctx = impl_->ctx;
  // Asked once without waiting: an event it reports now is of no matter, the
  // caller reads every slot after the first wait anyway.
  CK_SLOT_ID slot = 0;
  const CK_RV rv = ctx->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
  if (rv != CKR_OK && rv != CKR_NO_EVENT) return nullptr;  // CKR_FUNCTION_NOT_SUPPORTED, typically
  return std::make_unique<SlotEventWatch>(shared_from_this(), ctx);
}

}  // namespace velora::p11
