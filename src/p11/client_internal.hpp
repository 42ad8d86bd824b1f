// Inside the card client: its state, the session runner and the object
// lookups that the card operations (status, reads, signing) are built from.
// Not part of the public interface; the p11 sources and their tests include it.
//
//   auto op = impl.beginOperation();           // opMu, and not closed
//   if (!op) return op.error();
//   return impl.withSession([&](CK_SESSION_HANDLE s) -> Result<Bytes> {
//     auto obj = findDataObject(s, impl.ctx, "DATA_FILE");
//     if (!obj) return obj.error();
//     return getAttrValue(s, impl.ctx, *obj, CKA_VALUE);
//   });
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "p11/client.hpp"
#include "platform/pkcs11.hpp"

namespace velora::p11 {

using Bytes = std::vector<unsigned char>;

// The standard's name of a CK_RV ("CKR_USER_NOT_LOGGED_IN"), or "" if unknown.
std::string_view rvName(CK_RV rv);

// The one translation of a module's return value into an Error:
// "pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN", carrying the CK_RV as its code.
Error rvError(CK_RV rv);

// A fixed-width, blank-padded CK_* text field without its trailing blanks.
std::string paddedText(const unsigned char* field, std::size_t width);

// Leading and trailing white space removed.
std::string trimSpace(std::string_view s);

// An open PKCS#11 session, closed (C_CloseSession, result ignored) when the
// guard goes away on any path.
class Session {
 public:
  // C_OpenSession on the slot with CKF_SERIAL_SESSION only: read-only, no
  // application pointer, no notification callback.
  static Result<Session> open(CK_FUNCTION_LIST* ctx, CK_SLOT_ID slot);

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  CK_SESSION_HANDLE handle() const { return handle_; }

 private:
  Session(CK_FUNCTION_LIST* ctx, CK_SESSION_HANDLE handle) : ctx_(ctx), handle_(handle) {}
  void close() noexcept;

  CK_FUNCTION_LIST* ctx_ = nullptr;  // nullptr once closed or moved from
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

// A running object search, finished (C_FindObjectsFinal, result ignored) when
// the guard goes away on any path.
class ObjectSearch {
 public:
  // C_FindObjectsInit with the template; its error is returned as is.
  static Result<ObjectSearch> start(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                    std::span<CK_ATTRIBUTE> tmpl);

  ObjectSearch(ObjectSearch&& other) noexcept;
  ObjectSearch& operator=(ObjectSearch&& other) noexcept;
  ObjectSearch(const ObjectSearch&) = delete;
  ObjectSearch& operator=(const ObjectSearch&) = delete;
  ~ObjectSearch();

  // C_FindObjects for at most `max` handles; an empty batch ends the search.
  Result<std::vector<CK_OBJECT_HANDLE>> next(CK_ULONG max);

 private:
  ObjectSearch(CK_FUNCTION_LIST* ctx, CK_SESSION_HANDLE session) : ctx_(ctx), session_(session) {}
  void finish() noexcept;

  CK_FUNCTION_LIST* ctx_ = nullptr;  // nullptr once finished or moved from
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

using Clock = std::chrono::steady_clock;

// The operation lock held for one card operation. While it is held, the
// client's busySince says since when, so that a caller who must not queue
// behind a long operation (a signature waiting for its PIN) can tell.
class OperationLock {
 public:
  // Waits for opMu without bound, or until `deadline`: ErrCardBusy() then.
  static Result<OperationLock> take(Client::Impl& impl, std::optional<Clock::time_point> deadline = std::nullopt);

  OperationLock(OperationLock&& other) noexcept = default;
  OperationLock& operator=(OperationLock&&) = delete;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;
  ~OperationLock();

 private:
  OperationLock(Client::Impl& impl, std::unique_lock<std::timed_mutex> lock);

  Client::Impl* impl_;
  std::unique_lock<std::timed_mutex> lock_;  // owns nothing once moved from
};

struct Client::Impl {
  explicit Impl(CK_FUNCTION_LIST* functions) : ctx(functions) {}

  CK_FUNCTION_LIST* ctx;  // the loaded module's function list; never unloaded

  std::timed_mutex opMu;  // held for the whole of every card operation
  bool closed = false;  // read and written only under opMu
  // When the operation holding opMu took it (steady clock ticks since its
  // epoch), 0 while nobody holds it through an OperationLock.
  std::atomic<Clock::rep> busySince{0};
  // Told when an OperationLock takes and lets go of opMu (SetHeldListener).
  std::mutex heldListenerMu;
  std::function<void(bool)> heldListener;
  void tellHeld(bool held) {
    std::lock_guard lock(heldListenerMu);
    if (heldListener) heldListener(held);
  }

  // The last status read from the module, by any caller; its own lock, so
  // that it can be read while a card operation holds opMu.
  mutable std::mutex lastStatusMu;
  std::optional<CardStatus> lastStatus;

  // opMu for one card operation, waited for without bound or until
  // `deadline` (ErrCardBusy()); ErrClosed() on a closed client.
  Result<OperationLock> beginOperation(std::optional<Clock::time_point> deadline = std::nullopt);

  // Taken only while opMu is held (lock order: opMu, then mechMu). Guards
  // the per-card mechanism cache below and lastSerial.
  std::mutex mechMu;
  bool mechReady = false;
  std::string lastSerial;
  bool supportsEcdsaSha384 = false;
  bool supportsEcdsa = false;
  bool supportsRsaSha256 = false;
  bool supportsRsaSha384 = false;
  bool supportsRsaPkcs = false;

  // The session runner, called with opMu held: picks the working slot, opens
  // a read-only session on it, notes a changed card and runs fn(session);
  // the session is closed on every way out. Returns fn's result, or the error
  // that kept fn from running.
  template <class Fn>
  auto withSession(Fn&& fn) -> std::invoke_result_t<Fn&, CK_SESSION_HANDLE> {
    auto session = openWorkingSession();
    if (!session) return session.error();
    return fn(session->handle());
  }

  // firstTokenSlot, C_OpenSession, noteCard.
  Result<Session> openWorkingSession();

  // The first slot of C_GetSlotList(CK_TRUE); "no token present" when empty.
  Result<CK_SLOT_ID> firstTokenSlot();

  // Card change detection: logs a card not seen by the previous session
  // ("card: serial=... applet=... keytype=...") and drops the mechanism cache.
  void noteCard(CK_SLOT_ID slot, CK_SESSION_HANDLE session);

  // The token's serial number, trimmed; "" when C_GetTokenInfo fails.
  std::string tokenSerial(CK_SLOT_ID slot);

  // StatusDetailed without the lock and the closed check; remembers a
  // status it read as lastStatus.
  Result<CardStatus> statusDetailed();
  // Stores st as lastStatus and returns it.
  CardStatus remember(const CardStatus& st);
  // C_Finalize once, under opMu.
  Result<void> finalize();

  // The per-card mechanism scan, called with opMu held; takes mechMu. Reads
  // C_GetMechanismList of the working slot unless mechReady, and fails with
  // "token supports no known ECDSA or RSA signing mechanism" (leaving the
  // cache as it was) when none of the five signing mechanisms is listed.
  Result<void> ensureMechanisms();

  // Whether the scanned card lists `mech`; false for any mechanism other
  // than the five signing ones. Read under opMu, which every writer holds.
  bool mechSupported(CK_MECHANISM_TYPE mech) const;

  // How a PIN is asked for when the module cannot (SetPinEntry); read and
  // written under opMu.
  PinEntry pinEntry;

  // C_Login as CKU_USER with no PIN, so the module asks the user itself (its
  // dialog, or the reader's pad). When it refuses a login without a PIN and
  // the token has no protected authentication path, the PIN is asked for
  // through pinEntry for the key `keyID` on behalf of `ctx`, again after a
  // wrong one while the card has tries. CKR_USER_ALREADY_LOGGED_IN counts as
  // success. There is no logout.
  Result<void> LoginUser(CK_SESSION_HANDLE session, std::span<const unsigned char> keyID, const SignContext& ctx);

  // The asking loop of LoginUser, for a module that cannot ask itself.
  Result<void> loginWithPrompt(CK_SESSION_HANDLE session, CK_SLOT_ID slot, std::span<const unsigned char> keyID,
                               const SignContext& ctx);

  // Whether nobody is logged in on the session while its token says login
  // is required: a key that was not found may then only be out of sight.
  // False whenever the module cannot tell.
  bool hidesKeysUntilLogin(CK_SESSION_HANDLE session) const;

  // Sign's card work on an open session (opMu held).
  Result<SignResult> signInSession(CK_SESSION_HANDLE session, std::span<const unsigned char> keyID,
                                   std::span<const unsigned char> tbs, const std::string& digestAlg,
                                   bool prehashed, const SignContext& signCtx);
};

// The client's inside, from outside the class (tests).
struct ClientInternals {
  static Client::Impl& of(Client& c) { return *c.impl_; }
};

// How often a list is asked for again when it grows between its two calls.
inline constexpr int kListAttempts = 4;

// A list the module hands out in two calls (C_GetSlotList,
// C_GetMechanismList): `call(nullptr, &count)` for the length, then
// `call(buffer, &count)` for the items. A list that grew in between (a reader
// plugged in at that moment) answers CKR_BUFFER_TOO_SMALL: then both calls
// are made again, kListAttempts times at most.
template <class T, class Call>
Result<std::vector<T>> readList(Call&& call) {
  for (int attempt = 1;; ++attempt) {
    CK_ULONG count = 0;
    CK_RV rv = call(nullptr, &count);
    if (rv != CKR_OK) return rvError(rv);
    std::vector<T> items(count);
    if (count == 0) return items;
    rv = call(items.data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL && attempt < kListAttempts) continue;
    if (rv != CKR_OK) return rvError(rv);
    items.resize(std::min<CK_ULONG>(count, items.size()));
    return items;
  }
}

// Slot IDs in list order: C_GetSlotList(tokenPresent).
Result<std::vector<CK_SLOT_ID>> slotList(CK_FUNCTION_LIST* ctx, bool tokenPresent);

// The mechanisms of the slot's token: C_GetMechanismList.
Result<std::vector<CK_MECHANISM_TYPE>> mechanismList(CK_FUNCTION_LIST* ctx, CK_SLOT_ID slot);

// C_GetSlotInfo / C_GetTokenInfo as records with their texts unpadded.
Result<SlotInfo> slotInfo(CK_FUNCTION_LIST* ctx, CK_SLOT_ID slot);
Result<TokenInfo> tokenInfo(CK_FUNCTION_LIST* ctx, CK_SLOT_ID slot);

// Object lookups. Each asks for at most two handles, always finishes the
// search, and takes the first handle; a second match is ignored.

// Search with the template; nullopt when nothing matches.
Result<std::optional<CK_OBJECT_HANDLE>> findFirstObject(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                                        std::span<CK_ATTRIBUTE> tmpl);

// CKA_CLASS = cls and one more attribute (CKA_ID or CKA_LABEL) equal to value.
Result<std::optional<CK_OBJECT_HANDLE>> findObjectBy(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                                     CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE attr,
                                                     std::span<const unsigned char> value);

// C_SignInit with a mechanism that takes no parameter.
Result<void> signInit(CK_FUNCTION_LIST* ctx, CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key);
// C_Sign over `input`, asked for the length first, then for the signature.
Result<Bytes> signData(CK_FUNCTION_LIST* ctx, CK_SESSION_HANDLE session, Bytes& input);

// CKO_PRIVATE_KEY with CKA_ID = keyID; ErrPrivateKeyNotFound() when absent.
Result<CK_OBJECT_HANDLE> findPrivateKey(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                        std::span<const unsigned char> keyID);

// CKO_DATA with CKA_LABEL = label; "data object not found" when absent.
Result<CK_OBJECT_HANDLE> findDataObject(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                        std::string_view label);

// C_GetAttributeValue of several attributes in one call, length then value.
// An entry is nullopt when the module reports the attribute unavailable
// (CK_UNAVAILABLE_INFORMATION) alongside an OK return value.
Result<std::vector<std::optional<Bytes>>> getAttrValues(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                                        CK_OBJECT_HANDLE obj,
                                                        std::span<const CK_ATTRIBUTE_TYPE> types);

// One attribute's value (possibly empty); "attribute missing" when the
// answer holds none.
Result<Bytes> getAttrValue(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx, CK_OBJECT_HANDLE obj,
                           CK_ATTRIBUTE_TYPE attrType);

// CKA_KEY_TYPE as a little-endian integer of at most its first eight bytes.
// Errors: "read key type: <cause>", "empty CKA_KEY_TYPE".
Result<CK_KEY_TYPE> keyTypeOf(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx, CK_OBJECT_HANDLE key);

// The "carddata_appl_version" data object as "major.minor"; "?" on any error.
std::string readAppletVersion(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx);

// "RSA", "EC" or "0x<hex>" for the authentication key's type; "?" on any error.
std::string authKeyTypeName(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx);

// One byte 0xMN gives "M.N"; any other length gives "?".
std::string formatAppletVersion(std::span<const unsigned char> value);

// ---- Signing -------------------------------------------------------------------

// The DER DigestInfo prefixes put before a digest for CKM_RSA_PKCS
// (RFC 8017 section 9.2, note 1).
extern const std::array<unsigned char, 19> digestInfoSHA256;  // ends 04 20
extern const std::array<unsigned char, 19> digestInfoSHA384;  // ends 04 30

// The standard's name of one of the five signing mechanisms, "" otherwise.
std::string_view mechName(CK_MECHANISM_TYPE mech);

// How one signature is made: which mechanism, what C_Sign gets, and what the
// caller is told.
struct signPlan {
  CK_MECHANISM_TYPE mech = 0;
  std::string p11Mech;    // mechName(mech)
  std::string logical;    // "RSA-SHA256", ..., "ECDSA-SHA384"
  std::string sigFormat;  // "pkcs1" or "der"
  Bytes signInput;        // exactly the bytes given to C_Sign
  bool ecdsaDER = false;  // the raw r || s from C_Sign becomes DER
};

// The plan for a key type, digest algorithm ("" means "SHA384") and input.
// Errors, checked in this order: unsupported digest_alg "sha256", prehashed
// SHA384 digest must be 48 bytes, got 32, unsupported key type 0x10.
Result<signPlan> planSign(CK_KEY_TYPE keyType, std::string_view digestAlg, bool prehashed,
                          std::span<const unsigned char> tbs);

// Whether the error is, or wraps, the module's CKR_USER_NOT_LOGGED_IN.
bool isUserNotLoggedIn(const Error& err);

// The card label of a key: "Signature" for SignKeyID, else "Authentication".
std::string labelForKey(std::span<const unsigned char> keyID);

// CKO_PRIVATE_KEY with CKA_LABEL = label; ErrPrivateKeyNotFound() when absent.
Result<CK_OBJECT_HANDLE> findPrivateKeyByLabel(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                               std::string_view label);

// The CKA_VALUE of the certificate with CKA_ID = keyID or, when that search
// fails or finds nothing, of the one labelled labelForKey(keyID).
Result<Bytes> findCertificate(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                              std::span<const unsigned char> keyID);

// CKO_CERTIFICATE with CKA_LABEL = label; "certificate not found" when absent.
Result<Bytes> findCertByLabel(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx, std::string_view label);

// Go's %q of a text: double quotes, with quotes, backslashes, control bytes,
// invalid UTF-8 and other unprintable characters written as escapes.
std::string quoteText(std::string_view s);

}  // namespace velora::p11
