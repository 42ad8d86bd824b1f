/*
 * Puts two card clients behind one interface: each call goes to the module, to PC/SC, or to the
 * module first and then PC/SC. Methods that touch the card first take the shared gate and keep it
 * in `op` until they return, so a fallback from one client to the other happens within a single
 * turn. Where a deadline is given, it covers both the wait for the gate and the calls that follow.
 */
#include "app/auto_card_client.hpp"

#include "base/codec.hpp"
#include "p11/client.hpp"

namespace velora::app {

namespace {

const Error& errBusy() {
  // Built once, on the first call; later calls return the same object.
  static const Error e = Error::wrap("auto: ", card::ErrCardBusy());
  return e;
}

}  // namespace

Result<void> AutoCardClient::Close() {
  auto op = gate_.take(std::nullopt, errBusy());
  Result<void> r = module_ ? module_->Close() : Result<void>();
  auto p = pcsc_->Close();
  // Both clients are closed even if the first fails. The module's error wins: with r failed and p
  // fine, r is returned; with r fine, p decides.
  return r ? p : r;
}

Result<void> AutoCardClient::Close(std::chrono::steady_clock::time_point deadline) {
  auto op = gate_.take(deadline, errBusy());
  if (!op) return op.error();
  Result<void> r = module_ ? module_->Close(deadline) : Result<void>();
  auto p = pcsc_->Close(deadline);
  return r ? p : r;
}

Result<card::CardStatus> AutoCardClient::Status() {
  // The gate is taken inside StatusDetailed, so it is not taken here.
  auto st = StatusDetailed();
  if (st) st->readerPresent = false;
  return st;
}

Result<card::CardStatus> AutoCardClient::Status(std::chrono::milliseconds bound) {
  // The bound becomes one point in time, so waiting for the gate uses up part of what the status
  // read may take.
  const auto deadline = gate_.statusDeadline(bound);
  auto op = gate_.take(deadline, errBusy());
  if (!op) return op.error();
  auto st = statusSource().StatusDetailed(deadline);
  if (st) st->readerPresent = false;
  return st;
}

Result<card::CardStatus> AutoCardClient::StatusDetailed() {
  auto op = gate_.take(std::nullopt, errBusy());
  return statusSource().StatusDetailed();
}

Result<card::CardStatus> AutoCardClient::StatusDetailed(std::chrono::steady_clock::time_point deadline) {
  auto op = gate_.take(deadline, errBusy());
  if (!op) return op.error();
  return statusSource().StatusDetailed(deadline);
}

// Takes no gate, so it does not queue behind a running operation.
std::optional<card::CardStatus> AutoCardClient::LastStatus() const { return statusSource().LastStatus(); }

bool AutoCardClient::BusyFor(std::chrono::milliseconds bound) const { return gate_.busyFor(bound); }

Result<std::vector<card::ReaderInfo>> AutoCardClient::ListReaders() {
  auto op = gate_.take(std::nullopt, errBusy());
  return statusSource().ListReaders();
}

Result<card::ReadersView> AutoCardClient::Readers(std::chrono::steady_clock::time_point deadline) {
  auto op = gate_.take(deadline, errBusy());
  if (!op) return op.error();
  return statusSource().Readers(deadline);
}

std::unique_ptr<card::ChangeWatch> AutoCardClient::WatchChanges() {
  if (module_) {
    // A null watch from the module means it has none to offer, and PC/SC is asked instead.
    if (auto w = module_->WatchChanges()) return w;
  }
  return pcsc_->WatchChanges();
}

void AutoCardClient::SetHeldListener(std::function<void(bool)> listener) { gate_.setListener(std::move(listener)); }

Result<std::vector<unsigned char>> AutoCardClient::ReadDataFile(const std::string& label, card::Deadline deadline) {
  auto op = gate_.take(deadline, errBusy());
  if (!op) return op.error();
  if (module_) {
    auto r = module_->ReadDataFile(label, deadline);
    // Only "data object not found" leads on to PC/SC. Any other error, a busy card included, goes
    // back to the caller as it is.
    if (r || !r.error().is(p11::ErrDataObjectNotFound())) return r;
  }
  return pcsc_->ReadDataFile(label, deadline);
}

Result<std::string> AutoCardClient::ReadPhotoBase64(card::Deadline deadline) {
  // ReadDataFile has released the gate by the time the photo is encoded.
  auto photo = ReadDataFile("PHOTO_FILE", deadline);
  if (!photo) return photo.error();
  return codec::base64Encode(*photo);
}

Result<std::vector<card::CertificateInfo>> AutoCardClient::ReadCertificates(card::Deadline deadline) {
  auto op = gate_.take(deadline, errBusy());
  if (!op) return op.error();
  if (module_) {
    auto r = module_->ReadCertificates(deadline);
    // An empty list counts as no answer here, so PC/SC gets its turn.
    if (r && !r->empty()) return r;
    // Unlike ReadDataFile, other module errors are dropped here and PC/SC's result stands; only a
    // busy card ends the search.
    if (!r && r.error().is(card::ErrCardBusy())) return r;
  }
  return pcsc_->ReadCertificates(deadline);
}

Result<card::Evidence> AutoCardClient::ReadEvidence(bool withPhoto, std::span<const unsigned char> challenge,
                                                    card::Deadline deadline) {
  auto op = gate_.take(deadline, errBusy());
  if (!op) return op.error();
  if (module_) {
    auto r = module_->ReadEvidence(withPhoto, challenge, deadline);
    if (r || !r.error().is(p11::ErrDataObjectNotFound())) return r;
  }
  return pcsc_->ReadEvidence(withPhoto, challenge, deadline);
}

Result<card::SignResult> AutoCardClient::Sign(std::span<const unsigned char> keyID, std::span<const unsigned char> tbs,
                                              const std::string& digestAlg, bool prehashed,
                                              const card::SignContext& ctx) {
  // Checked before the gate, so a missing module is reported at once even while another operation
  // runs.
  if (!module_) return card::ErrSigningNeedsModule();
  auto op = gate_.take(ctx.deadline, errBusy());
  if (!op) return op.error();
  return module_->Sign(keyID, tbs, digestAlg, prehashed, ctx);
}

}  // namespace velora::app
