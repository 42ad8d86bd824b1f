// The card over PC/SC, with no PKCS#11 module: everything that needs no PIN
// (the identity files, the photo, the certificates, the evidence and the
// chip's challenge), read with the card's own APDUs.
//
//   auto c = pcsc::Client::New();
//   auto st = c->Status();                    // the first reader with a Belgian eID card
//   auto id = c->ReadDataFile("DATA_FILE");
//   auto pin = c->VerifyPin("1234");           // the card's own answer
//
// Each operation takes the operation lock, finds the card, connects, and
// runs inside one card transaction; nothing is kept between operations but
// the PC/SC context, the reader last used and the card's block size.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "card/card_client.hpp"

namespace velora::pcsc {

// "pcsc: card busy", wrapping card::ErrCardBusy().
const Error& ErrCardBusy();
// "pcsc: client closed", wrapping card::ErrClosed().
const Error& ErrClosed();
// "pcsc: no Belgian eID card in any reader"
const Error& ErrNoCard();
// "pcsc: the card was taken out": the card left during the operation.
const Error& ErrCardRemoved();
// "pcsc: the reader is held by another program": still so at the deadline.
const Error& ErrReaderHeld();

// What the card answered to a PIN.
struct PinCheck {
  enum class Outcome { Verified, Wrong, Blocked };
  Outcome outcome = Outcome::Verified;
  int triesLeft = -1;  // Wrong: the card's count from 63Cx
};

// The card's PIN block (format 2): 0x2N with N the number of digits, the
// digits in BCD, 0xF after them, 8 bytes in all. Error for a PIN that is not
// 4 to 12 digits.
Result<std::array<unsigned char, 8>> pinBlock(std::string_view pin);

// How long a reader that another program holds exclusively is tried again
// when the caller gives no deadline.
inline constexpr std::chrono::seconds kHeldReaderWait{5};

class Client final : public card::CardClient {
 public:
  // Establishes no context yet: a service started before pcscd still starts.
  static std::shared_ptr<Client> New();

  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<void> Close() override;
  Result<void> Close(std::chrono::steady_clock::time_point deadline) override;
  // The reader and card as PC/SC shows them, with no APDU: slot
  // description = the reader's name, token label "BELPIC" for a card with a
  // Belgian eID ATR.
  Result<card::CardStatus> Status() override;
  Result<card::CardStatus> Status(std::chrono::milliseconds bound) override;
  Result<card::CardStatus> StatusDetailed() override;
  Result<card::CardStatus> StatusDetailed(std::chrono::steady_clock::time_point deadline) override;
  std::optional<card::CardStatus> LastStatus() const override;
  bool BusyFor(std::chrono::milliseconds bound) const override;
  Result<std::vector<card::ReaderInfo>> ListReaders() override;
  // Every reader as PC/SC shows it, the card's ATR as its id. After the
  // service went away and came back the first try fails on the old context:
  // a second one tells what is there now.
  Result<card::ReadersView> Readers(std::chrono::steady_clock::time_point deadline) override;
  // A Watcher (pcsc/watcher.hpp).
  std::unique_ptr<card::ChangeWatch> WatchChanges() override;
  void SetHeldListener(std::function<void(bool)> listener) override;

  // DATA_FILE, SIGN_DATA_FILE, ADDRESS_FILE, SIGN_ADDRESS_FILE, PHOTO_FILE,
  // BASIC_KEY_FILE, CERT_RN_FILE; "<label>: data object not found" for any
  // other label or a file the card does not have.
  Result<std::vector<unsigned char>> ReadDataFile(const std::string& label, card::Deadline deadline = {}) override;
  Result<std::string> ReadPhotoBase64(card::Deadline deadline = {}) override;
  // Authentication, Signature, CA, Root (those the card has written), each
  // the DER alone as the middleware's module gives it: the card's zero
  // padding after it is not the certificate's.
  Result<std::vector<card::CertificateInfo>> ReadCertificates(card::Deadline deadline = {}) override;
  // As the PKCS#11 path: the files as the card holds them but the RRN
  // certificate, DER alone; CARD_DATA in the middleware's form for the
  // applet (28 bytes, 31 with the PIN's tries on 1.8); the challenge goes
  // to INTERNAL AUTHENTICATE with the basic key on applet 1.8 cards, and is
  // not asked of older ones. Every read ends at `deadline` with an error
  // that is(card::ErrCardBusy()), the card given back.
  Result<card::Evidence> ReadEvidence(bool withPhoto, std::span<const unsigned char> challenge,
                                      card::Deadline deadline = {}) override;
  // card::ErrSigningNeedsModule(): signing takes the PIN through a module.
  Result<card::SignResult> Sign(std::span<const unsigned char> keyID, std::span<const unsigned char> tbs,
                                const std::string& digestAlg, bool prehashed,
                                const card::SignContext& ctx = {}) override;

  // VERIFY of the PIN with the card (no PIN pad): Verified, Wrong with the
  // tries the card says are left (63Cx), or Blocked (6983). The PIN block is
  // wiped after use.
  Result<PinCheck> VerifyPin(std::string_view pin, card::Deadline deadline = {});

  // The APDUs sent by the last finished operation (for tests and the bench).
  std::size_t LastApduCount() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora::pcsc
