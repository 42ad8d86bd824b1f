// The card client: one loaded and initialised PKCS#11 module.
//
//   auto c = p11::Client::New("/usr/lib/libbeidpkcs11.so.0");
//   if (!c) return Error::wrap("pkcs11: ", c.error());
//   auto st = (*c)->Status();          // card present? slot and token labels
//   auto sig = (*c)->Sign(p11::SignKeyID, message, "SHA384", false);
//   (*c)->Close();                     // finalises; later calls answer ErrClosed()
//
// Every card operation takes the operation lock for its whole run, opens its
// own read-only session on the first slot holding a token, and closes it on
// every way out. The module is never unloaded.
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
#include "card/card_client.hpp"
#include "p11/pin_entry.hpp"

namespace velora::p11 {

// The records are the card client's; the names stay reachable here.
using card::CardStatus;
using card::CertificateInfo;
using card::Evidence;
using card::ReaderInfo;
using card::SignContext;
using card::SignResult;
using card::SlotInfo;
using card::TokenInfo;
using card::kChallengeSize;

// "pkcs11: client closed", wrapping card::ErrClosed()
const Error& ErrClosed();
// "private key not found"
const Error& ErrPrivateKeyNotFound();
// "pkcs11: card busy", wrapping card::ErrCardBusy(): a bounded wait for the card ended first.
const Error& ErrCardBusy();
// "data object not found": the module has no data object of that label
// (OpenSC has none at all).
const Error& ErrDataObjectNotFound();
// "pkcs11: failed to load module": what Client::New answers for a module it
// cannot load or that has no usable C_GetFunctionList.
const Error& ErrModuleLoad();

// Why the module at `path` does not load, for the person at the machine: the
// file missing, the loader's own reason, or the entry point missing.
std::string moduleLoadProblem(const std::string& path);

// What a person can do about ErrModuleLoad(): the path tried, the reason and
// the way out, in one sentence.
std::string moduleLoadAdvice(const std::string& path);

// How often a module that can only answer C_WaitForSlotEvent with
// CKF_DONT_BLOCK (OpenSC on pcsc-lite) is asked.
inline constexpr std::chrono::milliseconds kSlotEventPollPeriod{250};

// The card's key identifiers (CKA_ID).
extern const std::vector<unsigned char> AuthKeyID;  // 02 00 00 00 00 00 00 00
extern const std::vector<unsigned char> SignKeyID;  // 03 00 00 00 00 00 00 00

class Client final : public card::CardClient, public std::enable_shared_from_this<Client> {
 public:
  // Loads the module and calls C_Initialize with CKF_OS_LOCKING_OK.
  // Errors: "pkcs11: failed to load module", "pkcs11 initialize: <module error>".
  static Result<std::shared_ptr<Client>> New(const std::string& modulePath);

  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // C_Finalize once; waits for an operation in progress; a second call is a no-op.
  Result<void> Close() override;
  // The same, waiting for an operation in progress only until `deadline`:
  // ErrCardBusy() then, and the client stays open.
  Result<void> Close(std::chrono::steady_clock::time_point deadline) override;

  // Whether a card is present; readerPresent is left false by Status().
  Result<CardStatus> Status() override;
  // Status for a caller that must not queue behind a long card operation (a
  // signature waiting for its PIN): waits for the operation in progress at
  // most `bound`, and no longer once that operation has held the card for
  // `bound`, so that callers piling up behind it are answered at once.
  // ErrCardBusy() then; LastStatus() has what was seen before.
  Result<CardStatus> Status(std::chrono::milliseconds bound) override;
  Result<CardStatus> StatusDetailed() override;
  // StatusDetailed, waiting for an operation in progress only until
  // `deadline`: ErrCardBusy() then.
  Result<CardStatus> StatusDetailed(std::chrono::steady_clock::time_point deadline) override;
  // The status last read from the module by any of the status queries
  // (readerPresent as read); none before the first.
  std::optional<CardStatus> LastStatus() const override;
  // Whether a card operation has held the card for `bound` or longer by now:
  // Status(bound) would then answer ErrCardBusy() at once.
  bool BusyFor(std::chrono::milliseconds bound) const override;

  Result<std::vector<ReaderInfo>> ListReaders() override;

  // Every slot that answers C_GetSlotInfo, with its token's information,
  // and the status StatusDetailed would give, in one card operation.
  Result<card::ReadersView> Readers(std::chrono::steady_clock::time_point deadline) override;
  // C_WaitForSlotEvent, on the caller's thread and never under the card
  // lock: blocking where the module can, else asked with CKF_DONT_BLOCK every
  // kSlotEventPollPeriod. Null when the module has no C_WaitForSlotEvent at
  // all (CKR_FUNCTION_NOT_SUPPORTED even with CKF_DONT_BLOCK). A blocking
  // wait ends when the client is closed (C_Finalize), not on stop().
  std::unique_ptr<card::ChangeWatch> WatchChanges() override;
  void SetHeldListener(std::function<void(bool)> listener) override;

  // The reads wait for an operation in progress without bound, or until
  // `deadline`: ErrCardBusy() then.

  // The CKA_VALUE of the data object with this label ("DATA_FILE", ...).
  Result<std::vector<unsigned char>> ReadDataFile(const std::string& label,
                                                  card::Deadline deadline = {}) override;
  // "PHOTO_FILE" in standard base64 with padding.
  Result<std::string> ReadPhotoBase64(card::Deadline deadline = {}) override;
  // Every certificate object in the order the module delivers them; one whose
  // label, ID and value cannot all be read is left out.
  Result<std::vector<CertificateInfo>> ReadCertificates(
      card::Deadline deadline = {}) override;

  // The card's evidence in one card transaction: the five files that are
  // always there, the photo when `withPhoto`, CARD_DATA and BASIC_KEY_FILE
  // when the card has them, and, when `challenge` is not empty and the card
  // has a private key labelled "Card", that key's CKM_ECDSA signature over
  // the challenge. The chip answers only so many challenges without a PIN,
  // so it is asked only when the caller sends one; no PIN is ever asked for
  // here. Errors name the object: "SIGN_DATA_FILE: data object not found",
  // "chip challenge: pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN". With a
  // `deadline`, a card held by another operation until then is ErrCardBusy().
  Result<Evidence> ReadEvidence(bool withPhoto, std::span<const unsigned char> challenge,
                                card::Deadline deadline = {}) override;

  // How a PIN is asked for when the module cannot ask itself (see
  // pin_entry.hpp); none by default. Set before serving; waits for an
  // operation in progress.
  void SetPinEntry(PinEntry pin);

  // Has the card sign with the key AuthKeyID or SignKeyID. `tbs` is the
  // message, or its digest when `prehashed`; `digestAlg` is "SHA256" or
  // "SHA384" ("" means "SHA384"). When the module answers C_Sign with
  // CKR_USER_NOT_LOGGED_IN, logs in once (the module asks for the PIN, or,
  // when it cannot, the PinEntry's prompt on behalf of `ctx`'s origin) and
  // signs again; the operation lock is held throughout, PIN entry included.
  // A card another operation holds is waited for until `ctx.deadline`
  // (ErrCardBusy() then); once the card is held, the PinEntry's announcer
  // hears `ctx` before anything can ask for the PIN.
  // PIN errors: ErrPinCancelled(), ErrPinBlocked(), ErrPinNotAskable(),
  // wrapped as "login: ...".
  Result<SignResult> Sign(std::span<const unsigned char> keyID, std::span<const unsigned char> tbs,
                          const std::string& digestAlg, bool prehashed, const SignContext& ctx = {}) override;

  struct Impl;

 private:
  // Reaches impl_ from outside the class, for tests; see client_internal.hpp.
  friend struct ClientInternals;

  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The raw ECDSA signature r || s (two big-endian halves of equal length) as
// the DER SEQUENCE { r INTEGER, s INTEGER } of RFC 3279, each INTEGER minimal.
// Error: "invalid raw ECDSA signature length" for an empty or odd-length input.
Result<std::vector<unsigned char>> RawECDSAToDER(std::span<const unsigned char> sig);

// The inverse: the DER SEQUENCE { r, s } as r || s, each half `half` bytes
// big-endian (the curve's size: 32 for P-256, 48 for P-384). Error "invalid
// DER ECDSA signature" for anything else, a half too long for `half` included.
Result<std::vector<unsigned char>> DERECDSAToRaw(std::span<const unsigned char> sig, std::size_t half);

}  // namespace velora::p11
