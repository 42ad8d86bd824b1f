// The "auto" card source: the PKCS#11 module where it has what is asked,
// PC/SC for the rest.
//
//   auto c = std::make_shared<AutoCardClient>(module /* may be null */, pcsc::Client::New());
//
// Reads go to the module when it has the data object, and to PC/SC when
// there is no module or it has none (OpenSC has no data objects at all);
// certificates come from the module when it lists any; signing always goes
// to the module, and without one answers card::ErrSigningNeedsModule().
// Status and the reader list are the module's when there is one. One
// operation at a time across both, with the same bounded waits as each.
#pragma once

#include <memory>

#include "card/card_client.hpp"
#include "card/operation_gate.hpp"

namespace velora::p11 {
class Client;
}
namespace velora::pcsc {
class Client;
}

namespace velora::app {

class AutoCardClient final : public card::CardClient {
 public:
  AutoCardClient(std::shared_ptr<card::CardClient> module, std::shared_ptr<card::CardClient> pcsc)
      : module_(std::move(module)), pcsc_(std::move(pcsc)) {}

  Result<void> Close() override;
  Result<void> Close(std::chrono::steady_clock::time_point deadline) override;
  Result<card::CardStatus> Status() override;
  Result<card::CardStatus> Status(std::chrono::milliseconds bound) override;
  Result<card::CardStatus> StatusDetailed() override;
  Result<card::CardStatus> StatusDetailed(std::chrono::steady_clock::time_point deadline) override;
  std::optional<card::CardStatus> LastStatus() const override;
  bool BusyFor(std::chrono::milliseconds bound) const override;
  Result<std::vector<card::ReaderInfo>> ListReaders() override;
  // The module's when there is one, as Status.
  Result<card::ReadersView> Readers(std::chrono::steady_clock::time_point deadline) override;
  // The module's C_WaitForSlotEvent where it has one; else PC/SC's watch,
  // which sees every reader the module can (a change there is read from the
  // module all the same).
  std::unique_ptr<card::ChangeWatch> WatchChanges() override;
  void SetHeldListener(std::function<void(bool)> listener) override;
  Result<std::vector<unsigned char>> ReadDataFile(const std::string& label, card::Deadline deadline = {}) override;
  Result<std::string> ReadPhotoBase64(card::Deadline deadline = {}) override;
  Result<std::vector<card::CertificateInfo>> ReadCertificates(card::Deadline deadline = {}) override;
  Result<card::Evidence> ReadEvidence(bool withPhoto, std::span<const unsigned char> challenge,
                                      card::Deadline deadline = {}) override;
  Result<card::SignResult> Sign(std::span<const unsigned char> keyID, std::span<const unsigned char> tbs,
                                const std::string& digestAlg, bool prehashed,
                                const card::SignContext& ctx = {}) override;

 private:
  // Status and readers: the module's when there is one.
  card::CardClient& statusSource() const { return module_ ? *module_ : *pcsc_; }

  std::shared_ptr<card::CardClient> module_;  // null: no module loaded
  std::shared_ptr<card::CardClient> pcsc_;
  card::OperationGate gate_;
};

}  // namespace velora::app
