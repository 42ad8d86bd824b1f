// The card client's life (load, initialise, close) and its status and reader
// queries; the session runner's slot choice.

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/utf8.hpp"
#include "p11/client_internal.hpp"
#include "platform/platform.hpp"

namespace velora::p11 {

namespace {

// The constant key identifiers, decoded at start-up; a typo is a bug, so it
// stops the program there.
std::vector<unsigned char> mustHex(std::string_view hex) {
  auto bytes = codec::hexDecode(hex);
  if (!bytes) std::abort();
  return std::move(*bytes);
}

}  // namespace

// These are filled during static initialisation, so start-up code in another source file must not
// read them before main. Sixteen hex digits give eight bytes.
const std::vector<unsigned char> AuthKeyID = mustHex("0200000000000000");
const std::vector<unsigned char> SignKeyID = mustHex("0300000000000000");

const Error& ErrClosed() {
  // Built on the first call rather than at start-up, so it does not depend on the order in which
  // source files are initialised; the returned reference stays valid until the program exits.
  static const Error e = Error::wrap("pkcs11: ", card::ErrClosed());
  return e;
}

const Error& ErrPrivateKeyNotFound() {
  static const Error e("private key not found");
  return e;
}

const Error& ErrCardBusy() {
  static const Error e = Error::wrap("pkcs11: ", card::ErrCardBusy());
  return e;
}

const Error& ErrDataObjectNotFound() {
  static const Error e("data object not found");
  return e;
}

const Error& ErrModuleLoad() {
  static const Error e("pkcs11: failed to load module");
  return e;
}

// Walks through the same steps as Client::New to find which one fails, but stops short of
// C_Initialize, so asking has no effect on a module already in use.
std::string moduleLoadProblem(const std::string& path) {
  if (path.empty()) return "no module path given";
  if (!platform::pathExists(path)) return "no such file";
  auto lib = platform::Library::open(path);
  if (!lib) return lib.error().message();
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(lib->symbol("C_GetFunctionList"));
  if (getFunctionList == nullptr) return "it has no C_GetFunctionList: not a PKCS#11 module";
  CK_FUNCTION_LIST* functions = nullptr;
  if (getFunctionList(&functions) != CKR_OK || functions == nullptr) return "its C_GetFunctionList failed";
  // Reached when the failure does not repeat, for instance because the file was put in place after
  // New had tried it.
  return "it loads now";
}

std::string moduleLoadAdvice(const std::string& path) {
  return fmt::format("Could not load the PKCS#11 module \"{}\": {}. Install the eID middleware, or pass -module-path.",
                     path, moduleLoadProblem(path));
}

// PKCS#11 text fields are blank-padded and carry no terminating NUL, so the width has to come from
// the caller. "ACME    " with width 8 gives "ACME"; an all-blank field gives an empty string, and
// leading blanks stay.
std::string paddedText(const unsigned char* field, std::size_t width) {
  std::string s(reinterpret_cast<const char*>(field), width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string trimSpace(std::string_view s) { return std::string(utf8::trimSpace(s)); }

// ---- Module queries ------------------------------------------------------------

Result<std::vector<CK_SLOT_ID>> slotList(CK_FUNCTION_LIST* ctx, bool tokenPresent) {
  const CK_BBOOL present = tokenPresent ? CK_TRUE : CK_FALSE;
  // readList runs this lambda twice per attempt, first with a null buffer to learn the count, then
  // with room for that many items.
  return readList<CK_SLOT_ID>(
      [&](CK_SLOT_ID* slots, CK_ULONG* count) { return ctx->C_GetSlotList(present, slots, count); });
}

Result<std::vector<CK_MECHANISM_TYPE>> mechanismList(CK_FUNCTION_LIST* ctx, CK_SLOT_ID slot) {
  return readList<CK_MECHANISM_TYPE>(
      [&](CK_MECHANISM_TYPE* mechs, CK_ULONG* count) { return ctx->C_GetMechanismList(slot, mechs, count); });
}

Result<SlotInfo> slotInfo(CK_FUNCTION_LIST* ctx, CK_SLOT_ID slot) {
  CK_SLOT_INFO raw{};
  CK_RV rv = ctx->C_GetSlotInfo(slot, &raw);
  if (rv != CKR_OK) return rvError(rv);
  SlotInfo info;
  // sizeof yields the padded width only because the raw fields are arrays; with a pointer it would
  // give the pointer's size.
  info.description = paddedText(raw.slotDescription, sizeof raw.slotDescription);
  info.manufacturerID = paddedText(raw.manufacturerID, sizeof raw.manufacturerID);
  info.flags = raw.flags;
  info.hardwareMajor = raw.hardwareVersion.major;
  info.hardwareMinor = raw.hardwareVersion.minor;
  info.firmwareMajor = raw.firmwareVersion.major;
  info.firmwareMinor = raw.firmwareVersion.minor;
  return info;
}

Result<TokenInfo> tokenInfo(CK_FUNCTION_LIST* ctx, CK_SLOT_ID slot) {
  CK_TOKEN_INFO raw{};
  CK_RV rv = ctx->C_GetTokenInfo(slot, &raw);
  if (rv != CKR_OK) return rvError(rv);
  TokenInfo info;
  info.label = paddedText(raw.label, sizeof raw.label);
  info.manufacturerID = paddedText(raw.manufacturerID, sizeof raw.manufacturerID);
  info.model = paddedText(raw.model, sizeof raw.model);
  info.serialNumber = paddedText(raw.serialNumber, sizeof raw.serialNumber);
  info.flags = raw.flags;
  return info;
}

// ---- Client ------------------------------------------------------------------------

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A client dropped without Close still finalises the module, so that a new
// client can initialise it again.
Client::~Client() { (void)Close(); }

Result<std::shared_ptr<Client>> Client::New(const std::string& modulePath) {
  // Each load failure below gives this same error; moduleLoadProblem is what tells the causes
  // apart.
  const Error& loadFailed = ErrModuleLoad();
  auto lib = platform::Library::open(modulePath);
  if (!lib) return loadFailed;
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(lib->symbol("C_GetFunctionList"));
  if (getFunctionList == nullptr) return loadFailed;
  CK_FUNCTION_LIST* functions = nullptr;
  if (getFunctionList(&functions) != CKR_OK || functions == nullptr) return loadFailed;

  // The module may use the system's locks; the client never calls it from
  // two threads at once anyway.
  CK_C_INITIALIZE_ARGS args{};
  // The zeroed args leave the mutex callbacks null, which together with this flag tells the module
  // to use the system's own locking.
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = functions->C_Initialize(&args);
  // A module already initialised in this process answers with an error code too, so New fails
  // while another client of the same module is still open.
  if (rv != CKR_OK) return Error::wrap("pkcs11 initialize: ", rvError(rv));

  // The client is created only after C_Initialize succeeded, so the C_Finalize made by Close or
  // the destructor has an initialisation to match. The private constructor rules out
  // std::make_shared.
  return std::shared_ptr<Client>(new Client(std::make_unique<Impl>(functions)));
}

// ---- The operation lock ------------------------------------------------------------

OperationLock::OperationLock(Client::Impl& impl, std::unique_lock<std::timed_mutex> lock)
    : impl_(&impl), lock_(std::move(lock)) {
  impl_->busySince.store(Clock::now().time_since_epoch().count());
  // The listener runs with opMu held, here and in the destructor, so it must not start a card
  // operation on this client.
  impl_->tellHeld(true);
}

OperationLock::~OperationLock() {
  // A guard that was moved from, as when take returns one inside a Result, owns nothing and must
  // not mark the card free while its successor still holds it.
  if (!lock_.owns_lock()) return;
  // lock_ is released only after this body ends, so the reset cannot overwrite the start time
  // stored by the next holder.
  impl_->busySince.store(0);
  impl_->tellHeld(false);
}

Result<OperationLock> OperationLock::take(Client::Impl& impl, std::optional<Clock::time_point> deadline) {
  if (!deadline) return OperationLock(impl, std::unique_lock(impl.opMu));
  // A deadline already past still gets one attempt without waiting, so a free card can be taken
  // even then.
  std::unique_lock lock(impl.opMu, *deadline);
  if (!lock) return ErrCardBusy();
  return OperationLock(impl, std::move(lock));
}

Result<OperationLock> Client::Impl::beginOperation(std::optional<Clock::time_point> deadline) {
  auto op = OperationLock::take(*this, deadline);
  // Checked only once the lock is held, because finalize sets closed under it: a caller that
  // queued behind Close gets ErrClosed() and never reaches the finalised module.
  if (op && closed) return ErrClosed();
  return op;
}

// ---- Life -------------------------------------------------------------------------

Result<void> Client::Close() {
  // Uses take instead of beginOperation, so that closing twice reaches finalize's early return
  // instead of ErrClosed(). Without a deadline take cannot fail, hence no check.
  auto op = OperationLock::take(*impl_);
  return impl_->finalize();
}

Result<void> Client::Close(std::chrono::steady_clock::time_point deadline) {
  auto op = OperationLock::take(*impl_, deadline);
  if (!op) return op.error();
  return impl_->finalize();
}

Result<void> Client::Impl::finalize() {
  if (closed) return {};
  // Set before the module answers: if C_Finalize fails, the client still counts as closed and a
  // second Close returns success without retrying.
  closed = true;
  CK_RV rv = ctx->C_Finalize(nullptr);
  if (rv != CKR_OK) return rvError(rv);
  return {};
}

// ---- Status -------------------------------------------------------------------------

Result<CardStatus> Client::Status() {
  auto st = StatusDetailed();
  // Changes only the returned copy; lastStatus keeps readerPresent as it was read.
  if (st) st->readerPresent = false;
  return st;
}

Result<CardStatus> Client::Status(std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  // An operation that has held the card for the whole bound already is
  // waited for no more: a status query has then learnt all it can.
  if (const Clock::rep since = impl_->busySince.load(); since != 0) {
    // With a bound of 500 ms, an operation begun 300 ms ago is waited for another 200 ms; one
    // begun 800 ms ago puts the deadline in the past, leaving a single immediate try.
    deadline = std::min(deadline, Clock::time_point(Clock::duration(since)) + bound);
  }
  auto op = impl_->beginOperation(deadline);
  if (!op) return op.error();
  // Calls the Impl version because opMu is already held; StatusDetailed() would try to take it
  // again.
  auto st = impl_->statusDetailed();
  if (st) st->readerPresent = false;
  return st;
}

Result<CardStatus> Client::StatusDetailed() {
  auto op = impl_->beginOperation();
  if (!op) return op.error();
  return impl_->statusDetailed();
}

Result<CardStatus> Client::StatusDetailed(std::chrono::steady_clock::time_point deadline) {
  auto op = impl_->beginOperation(deadline);
  if (!op) return op.error();
  return impl_->statusDetailed();
}

bool Client::BusyFor(std::chrono::milliseconds bound) const {
  const Clock::rep since = impl_->busySince.load();
  // Reads only the atomic, so it answers without waiting for the card. Zero means that nobody
  // holds it, not a start at the clock's epoch.
  return since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) >= bound;
}

std::optional<CardStatus> Client::LastStatus() const {
  // Takes lastStatusMu rather than opMu, so the answer comes even while a signature is waiting for
  // its PIN.
  std::lock_guard lock(impl_->lastStatusMu);
  return impl_->lastStatus;
}

CardStatus Client::Impl::remember(const CardStatus& st) {
  std::lock_guard lock(lastStatusMu);
  lastStatus = st;
  return st;
}

Result<CardStatus> Client::Impl::statusDetailed() {
  // Asks for empty slots as well, since a reader without a card must still be reported.
  auto slots = slotList(ctx, false);
  if (!slots) return slots.error();
  CardStatus st;
  for (CK_SLOT_ID id : *slots) {
    auto slot = slotInfo(ctx, id);
    if (!slot) continue;  // an unanswering slot is not a reader
    if (slot->flags & CKF_TOKEN_PRESENT) {
      st.readerPresent = true;
      st.tokenPresent = true;
      st.slot = std::move(*slot);
      // A token that cannot be read does not fail the query: tokenPresent stays true and only its
      // details are lacking.
      if (auto token = tokenInfo(ctx, id)) st.token = std::move(*token);
      return remember(st);
    }
    st.readerPresent = true;
    // Keeps the first answering reader as a fallback. With an empty reader listed before one
    // holding a card, the later one replaces it above.
    if (!st.slot) st.slot = std::move(*slot);
  }
  return remember(st);
}

Result<std::vector<ReaderInfo>> Client::ListReaders() {
  auto op = impl_->beginOperation();
  if (!op) return op.error();
  CK_FUNCTION_LIST* ctx = impl_->ctx;
  auto slots = slotList(ctx, false);
  if (!slots) return slots.error();
  std::vector<ReaderInfo> readers;
  for (CK_SLOT_ID id : *slots) {
    auto slot = slotInfo(ctx, id);
    if (!slot) continue;
    ReaderInfo r;
    r.SlotDescription = trimSpace(slot->description);
    r.Manufacturer = trimSpace(slot->manufacturerID);
    r.HardwareVersion = fmt::format("{}.{}", slot->hardwareMajor, slot->hardwareMinor);
    r.FirmwareVersion = fmt::format("{}.{}", slot->firmwareMajor, slot->firmwareMinor);
    r.TokenPresent = (slot->flags & CKF_TOKEN_PRESENT) != 0;
    if (r.TokenPresent) {
      // A failed token query leaves the label unset, but the reader is still listed.
      if (auto token = tokenInfo(ctx, id)) r.TokenLabel = trimSpace(token->label);
    }
    readers.push_back(std::move(r));
  }
  return readers;
}

// ---- Session runner ------------------------------------------------------------------

Result<CK_SLOT_ID> Client::Impl::firstTokenSlot() {
  auto slots = slotList(ctx, true);
  if (!slots) return slots.error();
  // With several cards, the one in the first listed slot is used.
  if (slots->empty()) return Error("no token present");
  return slots->front();
}

Result<Session> Client::Impl::openWorkingSession() {
  auto slot = firstTokenSlot();
  if (!slot) return slot.error();
  auto session = Session::open(ctx, *slot);
  if (!session) return session.error();
  // Done before the caller's work on the session, so that mechanisms cached for a previous card
  // are dropped before anything relies on them.
  noteCard(*slot, session->handle());
  return session;
}

}  // namespace velora::p11
