// What the HTTP routes and the app ask of a card, whichever way it is
// reached: a PKCS#11 module (p11::Client), PC/SC directly (pcsc::Client), or
// both (app's auto source).
//
//   std::shared_ptr<card::CardClient> c = *p11::Client::New(path);
//   auto st = c->Status(std::chrono::milliseconds(1000));
//   auto id = c->ReadDataFile("DATA_FILE", deadline);
//   c->Close();
//
// Every implementation runs one card operation at a time across the
// process, and a wait for a busy card ends with ErrCardBusy() at the
// caller's deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velora::card {

// A reader as PKCS#11 describes it (CK_SLOT_INFO), fixed-width fields
// without their trailing blanks.
struct SlotInfo {
  std::string description;
  std::string manufacturerID;
  unsigned long flags = 0;
  unsigned hardwareMajor = 0, hardwareMinor = 0;
  unsigned firmwareMajor = 0, firmwareMinor = 0;
};

// A card as PKCS#11 describes it (CK_TOKEN_INFO), fixed-width fields without
// their trailing blanks.
struct TokenInfo {
  std::string label;
  std::string manufacturerID;
  std::string model;
  std::string serialNumber;
  unsigned long flags = 0;
};

struct ReaderInfo {
  std::string SlotDescription;
  std::string Manufacturer;
  std::string HardwareVersion;  // "%d.%d"
  std::string FirmwareVersion;  // "%d.%d"
  bool TokenPresent = false;
  std::string TokenLabel;
};

struct CardStatus {
  bool readerPresent = false;
  bool tokenPresent = false;
  std::optional<SlotInfo> slot;
  std::optional<TokenInfo> token;
};

// One certificate of the card.
struct CertificateInfo {
  std::string Label;                // CKA_LABEL bytes, unchanged
  std::string IDHex;                // CKA_ID, lower-case hexadecimal
  std::vector<unsigned char> DER;   // CKA_VALUE, neither parsed nor validated
  std::string Fingerprint;          // SHA-256 of DER, 64 lower-case hex digits
};

// What the card gave for one signature.
struct SignResult {
  std::vector<unsigned char> Sig;      // RSA: as C_Sign returned it; ECDSA: DER Ecdsa-Sig-Value
  std::string SigFormat;               // "pkcs1" or "der"
  std::string LogicalMech;             // "RSA-SHA256", "RSA-SHA384", "ECDSA-SHA256", "ECDSA-SHA384"
  std::string P11Mech;                 // the mechanism given to C_SignInit ("CKM_ECDSA", ...)
  std::vector<unsigned char> CertDER;  // the certificate stored for the key, unparsed
  std::string CertFP;                  // SHA-256 of CertDER, 64 lower-case hex digits
};

// What the card holds to show that its data is genuine, bytes exactly as the
// card holds them (zero padding included): the National Register's files and
// its signatures over them, its certificate, and on applet 1.8 cards the
// chip's answer to a challenge. Nothing here is checked: that is the job of
// whoever receives it, who must not trust this machine.
struct Evidence {
  std::vector<unsigned char> IdentityFile;  // DATA_FILE
  std::vector<unsigned char> IdentitySig;   // SIGN_DATA_FILE
  std::vector<unsigned char> AddressFile;   // ADDRESS_FILE
  std::vector<unsigned char> AddressSig;    // SIGN_ADDRESS_FILE
  std::vector<unsigned char> RRNCert;       // CERT_RN_FILE
  std::optional<std::vector<unsigned char>> Photo;         // PHOTO_FILE, when asked for
  std::optional<std::vector<unsigned char>> CardData;      // CARD_DATA, when the card has it
  std::optional<std::vector<unsigned char>> BasicKey;      // BASIC_KEY_FILE, when the card has it (applet 1.8)
  std::optional<std::vector<unsigned char>> ChallengeSig;  // raw r || s from the chip's key, when asked and present
};


// The length of a chip challenge: the size of a SHA-384 digest, what the
// chip's P-384 key signs raw.
inline constexpr std::size_t kChallengeSize = 48;

// "card busy": a bounded wait for the card ended first. Each source wraps
// it ("pkcs11: card busy"); callers test with is().
const Error& ErrCardBusy();
// "client closed", wrapped the same way.
const Error& ErrClosed();
// "signing needs the eID middleware or OpenSC": a source with no PKCS#11
// module asked for a signature.
const Error& ErrSigningNeedsModule();

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What a signature is for, for the words the person reads before any PIN is
// asked: a signature, or signing in to a site.
enum class SignPurpose { Signature, SignIn };

// Who asks for a signature and how long they wait: the requesting page's
// origin as its browser sent it (empty for a local program), for the words
// of the tray's notice and the PIN prompt, and until when the signature
// waits for a card another operation holds (ErrCardBusy() then).
struct SignContext {
  std::string origin;
  SignPurpose purpose = SignPurpose::Signature;
  Deadline deadline{};
};

// One reader and the card in it, as the card events tell changes apart.
struct ReaderView {
  std::string name;  // the reader's name as /status shows it (slot_description)
  std::optional<SlotInfo> slot;
  bool cardPresent = false;
  std::optional<TokenInfo> token;  // what the source can tell of the card
  std::string cardId;              // another card in the same reader has another
};

// Every reader at one moment, with what StatusDetailed says of them then.
struct ReadersView {
  std::vector<ReaderView> readers;
  CardStatus status;
};

// What a change watch learnt beyond "something may have changed".
struct ChangeHint {
  // Readers whose card was exchanged for another while nobody looked, so
  // that the same card id before and after is still another card.
  std::vector<std::string> swapped;
};

// How a card source notices a change when it happens, on a thread of the
// caller's that does nothing else:
//
//   auto watch = client->WatchChanges();     // null: the source cannot; poll Readers()
//   while (auto hint = watch->wait()) readAgain(*hint);
//   // elsewhere: watch->stop();
class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  // The first call returns at once: from then on no change is missed. Each
  // later one blocks until a reader or a card may have changed. ErrClosed()
  // once stop() was called, or the source's client was closed; any other
  // error means the source cannot watch after all.
  virtual Result<ChangeHint> wait() = 0;
  // Ends a wait in progress and every later one; from any thread. One that
  // comes just as a wait begins may miss it: call it again until wait()
  // has returned. A wait inside a PKCS#11 module ends only when its client
  // is closed.
  virtual void stop() = 0;
  // How it waits, for the log ("SCardGetStatusChange", ...).
  virtual std::string how() const = 0;
};

class CardClient {
 public:
  virtual ~CardClient() = default;

  // Ends the client once; waits for an operation in progress (until
  // `deadline`: ErrCardBusy() then, and the client stays open).
  virtual Result<void> Close() = 0;
  virtual Result<void> Close(std::chrono::steady_clock::time_point deadline) = 0;

  // Whether a card is present; readerPresent is left false by Status().
  virtual Result<CardStatus> Status() = 0;
  // Status for a caller that must not queue behind a long card operation:
  // waits for the operation in progress at most `bound`, and no longer once
  // that operation has held the card for `bound`.
  virtual Result<CardStatus> Status(std::chrono::milliseconds bound) = 0;
  virtual Result<CardStatus> StatusDetailed() = 0;
  virtual Result<CardStatus> StatusDetailed(std::chrono::steady_clock::time_point deadline) = 0;
  // The status last read by any of the status queries; none before the first.
  virtual std::optional<CardStatus> LastStatus() const = 0;
  // Whether a card operation has held the card for `bound` or longer by now.
  virtual bool BusyFor(std::chrono::milliseconds bound) const = 0;

  virtual Result<std::vector<ReaderInfo>> ListReaders() = 0;

  // The reads wait for an operation in progress without bound, or until
  // `deadline`: ErrCardBusy() then.

  // The file with this data object label ("DATA_FILE", "PHOTO_FILE", ...).
  virtual Result<std::vector<unsigned char>> ReadDataFile(const std::string& label, Deadline deadline = {}) = 0;
  // "PHOTO_FILE" in standard base64 with padding.
  virtual Result<std::string> ReadPhotoBase64(Deadline deadline = {}) = 0;
  virtual Result<std::vector<CertificateInfo>> ReadCertificates(Deadline deadline = {}) = 0;
  // The card's evidence in one card transaction (see p11::Client::ReadEvidence).
  virtual Result<Evidence> ReadEvidence(bool withPhoto, std::span<const unsigned char> challenge,
                                        Deadline deadline = {}) = 0;
  virtual Result<SignResult> Sign(std::span<const unsigned char> keyID, std::span<const unsigned char> tbs,
                                  const std::string& digestAlg, bool prehashed, const SignContext& ctx = {}) = 0;

  // Every reader with its card, and the status, in one card operation that
  // waits for one in progress until `deadline` (ErrCardBusy() then). Updates
  // LastStatus().
  virtual Result<ReadersView> Readers(std::chrono::steady_clock::time_point deadline) = 0;
  // How this source notices changes as they happen; null (the default) when
  // it cannot, and Readers() must be asked again and again.
  virtual std::unique_ptr<ChangeWatch> WatchChanges();
  // Tells `listener(true)` when a card operation takes the card and
  // `listener(false)` when it lets go, on the operation's thread while it
  // holds the card: it must return at once. Replaces the listener before;
  // empty for none. By default nothing is told.
  virtual void SetHeldListener(std::function<void(bool held)> listener);
};

}  // namespace velora::card
