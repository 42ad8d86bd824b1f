// A fake PKCS#11 module for tests: slots, tokens and objects held in memory,
// steered through fakep11_control() (see fakep11_control.hpp).
//
// It answers the calls the card client makes the way the standard says a
// module does (two-call length queries, CKR_BUFFER_TOO_SMALL, a search that
// stays open until C_FindObjectsFinal, a failed C_Sign ending the signing
// operation), and everything else with CKR_FUNCTION_NOT_SUPPORTED.

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "fakep11/fakep11_control.hpp"

namespace fakep11 {
namespace {

// Fills a fixed-width text field the way PKCS#11 structures want it: padded with spaces and with
// no terminating zero. "Velora test" is 11 characters, so in the 32-byte manufacturerID it is
// followed by 21 spaces. Text longer than the field is cut at the width, so nothing is written
// past it.
void putPadded(unsigned char* field, std::size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// The standard's length-query answer: the size with a null buffer,
// CKR_BUFFER_TOO_SMALL with a short one, else the items.
template <class T>
CK_RV answerList(const std::vector<T>& items, T* out, CK_ULONG* count) {
  // The caller's *count is read as the capacity of out and then overwritten with the real size.
  // With 3 items and *count at 2, nothing is copied, *count becomes 3 and the caller can retry
  // with a larger buffer. An empty list with a non-null buffer succeeds with a count of 0.
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  if (out == nullptr) {
    *count = items.size();
    return CKR_OK;
  }
  if (*count < items.size()) {
    *count = items.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(items.begin(), items.end(), out);
  *count = items.size();
  return CKR_OK;
}

// One open session. It refers to its slot by id and looks the slot up on every use, because the
// elements of slots_ can move or go away. Nothing sets removed back to false, so putting a new
// card in the slot does not revive a session opened on the old one.
struct SessionState {
  CK_SLOT_ID slot = 0;
  bool removed = false;  // its card was taken out
  bool findActive = false;
  // Handles of the matching objects, worked out once by findObjectsInit; foundPos is the next one
  // findObjects will hand out.
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t foundPos = 0;
  bool signActive = false;
  CK_MECHANISM_TYPE signMech = 0;
};

// The login belongs to the slot and not to a session, so a login through one session counts for
// all the sessions on that card.
struct SlotState {
  Slot slot;
  bool loggedIn = false;
};

// An injected failure. seen counts the matching calls since the fault was added, and the fault
// fires once that count reaches nth. With nth 3 and no repeat, two calls pass, the third returns
// rv and the fault is then spent; with repeat, the third and every later matching call fail.
struct Fault {
  std::string function;  // empty: every function
  unsigned nth = 1;
  CK_RV rv = CKR_OK;
  bool repeat = false;
  unsigned seen = 0;
  bool spent = false;
};

// The presets: "reader" is one empty reader; "card" (the same as "card18")
// puts into it an eID-like card with the evidence of the applet 1.8 fixture
// card, "card17" one with that of the applet 1.7 card.
bool isPreset(const std::string& name) {
  // "none" is not a preset: followPresetFile accepts it separately, while applyPreset treats it in
  // FAKEP11_PRESET as an unknown name and sets nothing.
  return name == "reader" || name == "card" || name == "card17" || name == "card18";
}

// The one reader of a preset, with its card. With FAKEP11_PIN the card
// checks that PIN, as OpenSC does on a reader without a pad.
Slot presetReader(const std::string& name) {
  Slot slot;
  // Every preset uses the same slot id, so that followPresetFile finds the existing reader and
  // changes its card instead of adding a second reader.
  slot.id = 1;
  if (name == "card" || name == "card18") slot.token = belgianCardWithEvidence("592123456789", Generation::Applet18);
  if (name == "card17") slot.token = belgianCardWithEvidence("592123456789", Generation::Applet17);
  // "reader" leaves the token empty, so the PIN is applied only where there is a card. An empty
  // variable counts as unset.
  if (const char* pin = std::getenv("FAKEP11_PIN"); slot.token && pin != nullptr && *pin != '\0') slot.token->pin = pin;
  return slot;
}

// Holds the whole state behind both the test's control panel and the C functions. Public methods
// take mu_ themselves, except checkPin, which expects it held, as do the private helpers other
// than get(). The mutex is not recursive, so a method holding it must call the helpers and not
// another locking method. A C function first passes enter() or start(), which records the call and
// applies due removals and faults, then checks its handle and arguments, and only then acts.
class Module final : public Control {
 public:
  // ---- Control ----------------------------------------------------------------

  void reset() override {
    std::lock_guard lock(mu_);
    initialized_ = false;
    slots_.clear();
    sessions_.clear();
    nextSession_ = 1;
    faults_.clear();
    faultsFired_ = 0;
    removal_.reset();
    signLogin_ = SignLogin::NotRequired;
    loginRv_ = CKR_OK;
    fixedSignature_.clear();
    blockNextSign_ = false;
    blockEverySign_ = false;
    signEntered_ = false;
    slotEvents_ = SlotEvents::Unsupported;
    pendingEvents_.clear();
    // The counter is moved on and not set back to zero, because a waiter compares it with the
    // value it saw when it began. A waiter that had seen 0 would otherwise notice no change and go
    // on sleeping. A released C_Sign then finds its session gone and returns
    // CKR_SESSION_HANDLE_INVALID.
    ++releaseGeneration_;  // lets a blocked C_Sign go, and a blocked C_WaitForSlotEvent
    cv_.notify_all();
    callCounts_.clear();
    calls_.clear();
    initArgsNull_ = false;
    initFlags_ = 0;
    openFlags_ = 0;
    findTemplate_.clear();
    findMax_ = 0;
    signMechanism_ = 0;
    signHadParameter_ = false;
    signInput_.clear();
    loginUser_ = 0;
    loginPinNull_ = false;
    loginPinLen_ = 0;
    loginPins_.clear();
  }

  void setSlots(std::vector<Slot> slots) override {
    std::lock_guard lock(mu_);
    // All sessions die, even if the new list reuses their slot ids. This keeps the rule that a
    // session not marked removed has a slot with a card in it, which login, findObjectsInit and
    // others rely on when they use findSlot() without a null check.
    for (auto& [handle, s] : sessions_) s.removed = true;
    // Old and new slots both raise an event. An id present in both lists still ends up with a
    // single pending event, as slotEvent drops duplicates.
    for (const SlotState& s : slots_) slotEvent(s.slot.id);
    slots_.clear();
    for (Slot& s : slots) {
      slotEvent(s.id);
      slots_.push_back(SlotState{std::move(s), false});
    }
  }

  void insertToken(CK_SLOT_ID slot, Token token) override {
    std::lock_guard lock(mu_);
    if (SlotState* s = findSlot(slot)) {
      // The old card has to leave first, so that its sessions are marked removed and its login is
      // dropped before the new card arrives. takeOut raises an event only if there was a card,
      // hence the explicit one below for a slot that was empty. An unknown slot id is ignored.
      takeOut(*s);
      s->slot.token = std::move(token);
      slotEvent(slot);
    }
  }

  void removeToken(CK_SLOT_ID slot) override {
    std::lock_guard lock(mu_);
    if (SlotState* s = findSlot(slot)) takeOut(*s);
  }

  void removeTokenAfter(CK_SLOT_ID slot, unsigned calls) override {
    std::lock_guard lock(mu_);
    // The count covers calls to any recorded function, not just those on this slot. With calls at
    // 2, two more calls see the card and the third finds it gone; with 0, the very next call does.
    // Only one removal can be pending, so a second request replaces the first.
    removal_ = Removal{slot, calls};
  }

  void setSlotInfoRv(CK_SLOT_ID slot, CK_RV rv) override {
    std::lock_guard lock(mu_);
    // Kept in the slot and not in the card, so the forced result survives a change of card and
    // lasts until it is set again or the slots are replaced.
    if (SlotState* s = findSlot(slot)) s->slot.slotInfoRv = rv;
  }

  void setTokenInfoRv(CK_SLOT_ID slot, CK_RV rv) override {
    std::lock_guard lock(mu_);
    if (SlotState* s = findSlot(slot)) s->slot.tokenInfoRv = rv;
  }

  void setMechanisms(CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE> mechanisms) override {
    std::lock_guard lock(mu_);
    // The mechanisms belong to the card: an empty slot ignores this, and a card inserted later
    // brings its own list.
    if (SlotState* s = findSlot(slot); s && s->slot.token) s->slot.token->mechanisms = std::move(mechanisms);
  }

  void setSlotEvents(SlotEvents mode) override {
    std::lock_guard lock(mu_);
    slotEvents_ = mode;
  }

  bool waitSlotEventWaiter(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    // Lets a test make sure that another thread is really blocked in C_WaitForSlotEvent before it
    // causes an event. Returns false if none is there when the timeout runs out.
    return cv_.wait_for(lock, timeout, [this] { return slotEventWaiters_ > 0; });
  }

  void failCall(const std::string& function, unsigned nth, CK_RV rv, bool repeat) override {
    std::lock_guard lock(mu_);
    // An nth of 0 is taken as 1. Faults add up: each counts its own matching calls, starting from
    // the moment it is added.
    faults_.push_back(Fault{function, std::max(nth, 1u), rv, repeat});
  }

  void clearFaults() override {
    std::lock_guard lock(mu_);
    // faultsFired_ keeps its total here; only reset() sets it to zero.
    faults_.clear();
  }

  unsigned faultsFired() const override {
    std::lock_guard lock(mu_);
    return faultsFired_;
  }

  void setSignLogin(SignLogin mode) override {
    std::lock_guard lock(mu_);
    signLogin_ = mode;
  }

  void setLoginRv(CK_RV rv) override {
    std::lock_guard lock(mu_);
    loginRv_ = rv;
  }

  void setSignature(Bytes signature) override {
    std::lock_guard lock(mu_);
    // An empty signature brings back the one computed by fakeSignature.
    fixedSignature_ = std::move(signature);
  }

  void blockNextSign() override {
    std::lock_guard lock(mu_);
    blockNextSign_ = true;
    // Cleared so that waitSignEntered waits for the coming C_Sign and is not satisfied by an
    // earlier one. The order for a test is blockNextSign, C_Sign on another thread,
    // waitSignEntered, then releaseSign.
    signEntered_ = false;
  }

  // Not on the control panel: set from the environment only.
  void blockEverySign() {
    std::lock_guard lock(mu_);
    blockEverySign_ = true;
  }

  bool waitSignEntered(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return signEntered_; });
  }

  void releaseSign() override {
    std::lock_guard lock(mu_);
    // Has no lasting effect: a C_Sign that starts waiting afterwards takes the new count as its
    // starting point and stays blocked. A test therefore needs waitSignEntered to succeed before
    // it releases.
    ++releaseGeneration_;
    cv_.notify_all();
  }

  unsigned openSessions() const override {
    std::lock_guard lock(mu_);
    // Sessions whose card was taken out are counted too, until they are closed.
    return static_cast<unsigned>(sessions_.size());
  }

  unsigned activeSearches() const override {
    std::lock_guard lock(mu_);
    return static_cast<unsigned>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s.second.findActive; }));
  }

  unsigned callCount(const std::string& function) const override {
    std::lock_guard lock(mu_);
    auto it = callCounts_.find(function);
    return it == callCounts_.end() ? 0 : it->second;
  }

  unsigned totalCalls() const override {
    std::lock_guard lock(mu_);
    return static_cast<unsigned>(calls_.size());
  }

  std::vector<std::string> calls() const override {
    std::lock_guard lock(mu_);
    return calls_;
  }

  void clearCalls() override {
    std::lock_guard lock(mu_);
    calls_.clear();
    callCounts_.clear();
  }

  bool initialized() const override { return get(initialized_); }
  bool initializeArgsNull() const override { return get(initArgsNull_); }
  CK_FLAGS initializeFlags() const override { return get(initFlags_); }
  CK_FLAGS lastOpenSessionFlags() const override { return get(openFlags_); }
  std::vector<Object::Attribute> lastFindTemplate() const override { return get(findTemplate_); }
  CK_ULONG lastFindMax() const override { return get(findMax_); }
  CK_MECHANISM_TYPE lastSignMechanism() const override { return get(signMechanism_); }
  bool lastSignHadParameter() const override { return get(signHadParameter_); }
  Bytes lastSignInput() const override { return get(signInput_); }
  CK_USER_TYPE lastLoginUser() const override { return get(loginUser_); }
  bool lastLoginPinNull() const override { return get(loginPinNull_); }
  CK_ULONG lastLoginPinLen() const override { return get(loginPinLen_); }
  std::vector<std::string> loginPins() const override { return get(loginPins_); }
  int pinTriesLeft(CK_SLOT_ID slot) const override {
    std::lock_guard lock(mu_);
    for (const SlotState& s : slots_) {
      if (s.slot.id == slot && s.slot.token) return s.slot.token->pinTries;
    }
    // -1 stands for an unknown slot or one without a card, to keep it apart from 0, a locked PIN.
    return -1;
  }

  bool loggedIn(CK_SLOT_ID slot) const override {
    std::lock_guard lock(mu_);
    for (const SlotState& s : slots_) {
      if (s.slot.id == slot) return s.loggedIn;
    }
    return false;
  }

  // ---- The module's functions ---------------------------------------------------

  CK_RV getFunctionList(CK_FUNCTION_LIST_PTR_PTR list, CK_FUNCTION_LIST* functions) {
    std::lock_guard lock(mu_);
    // Uses enter() and not start(), because a caller must be able to get the function list before
    // C_Initialize.
    if (auto fault = enter("C_GetFunctionList")) return *fault;
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = functions;
    return CKR_OK;
  }

  CK_RV initialize(void* args) {
    std::lock_guard lock(mu_);
    if (auto fault = enter("C_Initialize")) return *fault;
    if (initialized_) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // Recorded before the arguments are checked, so a test can see what was passed even when the
    // call is then refused.
    initArgsNull_ = args == nullptr;
    initFlags_ = 0;
    if (args != nullptr) {
      auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
      if (a->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
      // The standard wants the four mutex callbacks given all together or not at all, so a count
      // of 1, 2 or 3 is refused. The callbacks are only counted, never used: locking is done with
      // mu_.
      const int callbacks = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) +
                            (a->LockMutex != nullptr) + (a->UnlockMutex != nullptr);
      if (callbacks != 0 && callbacks != 4) return CKR_ARGUMENTS_BAD;
      initFlags_ = a->flags;
    }
    initialized_ = true;
    // Drops events raised before this point, such as those from setSlots while a test prepares its
    // readers, so that the first C_WaitForSlotEvent reports only changes noticed after
    // initialisation.
    pendingEvents_.clear();
    return CKR_OK;
  }

  CK_RV finalize(void* reserved) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_Finalize")) return rv;
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    // The slots and their cards stay, with their remaining PIN tries, so a later C_Initialize
    // finds the same readers. nextSession_ also goes on counting, so that a handle from before is
    // not given out again.
    initialized_ = false;
    sessions_.clear();
    for (SlotState& s : slots_) s.loggedIn = false;
    cv_.notify_all();  // a blocked C_WaitForSlotEvent returns
    return CKR_OK;
  }

  CK_RV getInfo(CK_INFO* info) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_GetInfo")) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    *info = CK_INFO{};
    info->cryptokiVersion = CK_VERSION{2, 40};
    putPadded(info->manufacturerID, sizeof info->manufacturerID, "Velora test");
    putPadded(info->libraryDescription, sizeof info->libraryDescription, "fake PKCS#11 module");
    info->libraryVersion = CK_VERSION{1, 0};
    return CKR_OK;
  }

  CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
    std::unique_lock lock(mu_);
    const bool dontBlock = (flags & CKF_DONT_BLOCK) != 0;
    // enter() and not start(), because a mode that does not support the call must answer
    // CKR_FUNCTION_NOT_SUPPORTED even before initialisation. In DontBlockOnly mode, only calls
    // carrying CKF_DONT_BLOCK get past the check below.
    if (auto fault = enter("C_WaitForSlotEvent")) return *fault;
    if (slotEvents_ == SlotEvents::Unsupported || (!dontBlock && slotEvents_ == SlotEvents::DontBlockOnly)) {
      return CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
    // The file is read before looking at the pending events, so that a polling caller also learns
    // of a change that no C_GetSlotList has picked up yet.
    followPresetFile();
    if (pendingEvents_.empty() && dontBlock) return CKR_NO_EVENT;
    // The lock is let go while waiting, so other calls go on; only C_Finalize
    // (or the test's reset) ends the wait without an event.
    const std::uint64_t generation = releaseGeneration_;
    // Raised before the notification and with the lock still held. waitSlotEventWaiter can only
    // see the new count once this thread has let go of the lock inside the wait, so an event
    // caused after that cannot be missed.
    ++slotEventWaiters_;
    cv_.notify_all();
    while (pendingEvents_.empty() && initialized_ && releaseGeneration_ == generation) {
      if (presetFile_.empty()) {
        cv_.wait(lock);
      } else {
        // Another process steers this one through the file: looked at often.
        cv_.wait_for(lock, std::chrono::milliseconds(20));
        followPresetFile();
      }
    }
    --slotEventWaiters_;
    // The end of the module wins over an event that is still pending.
    if (!initialized_ || pendingEvents_.empty()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    *slot = pendingEvents_.front();
    // Only the oldest event is taken; events of other slots stay for the following calls.
    pendingEvents_.erase(pendingEvents_.begin());
    return CKR_OK;
  }

  CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_GetSlotList")) return rv;
    // Read at both the length query and the call that fetches the list. If a reader appears
    // between the two, the second call answers CKR_BUFFER_TOO_SMALL with the new count, and the
    // caller has to retry.
    followPresetFile();
    std::vector<CK_SLOT_ID> ids;
    for (const SlotState& s : slots_) {
      if (tokenPresent == CK_FALSE || s.slot.token) ids.push_back(s.slot.id);
    }
    return answerList(ids, list, count);
  }

  CK_RV getSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_GetSlotInfo")) return rv;
    SlotState* s = findSlot(id);
    if (s == nullptr) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    if (s->slot.slotInfoRv != CKR_OK) return s->slot.slotInfoRv;
    *info = CK_SLOT_INFO{};
    putPadded(info->slotDescription, sizeof info->slotDescription, s->slot.description);
    putPadded(info->manufacturerID, sizeof info->manufacturerID, s->slot.manufacturer);
    // The token flag follows the card at the moment of the call, so a caller can see a card come
    // and go without opening a session.
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (s->slot.token ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = s->slot.hardware;
    info->firmwareVersion = s->slot.firmware;
    return CKR_OK;
  }

  CK_RV getTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_GetTokenInfo")) return rv;
    SlotState* s = findSlot(id);
    if (s == nullptr) return CKR_SLOT_ID_INVALID;
    // A missing card is reported before the result forced by setTokenInfoRv, which therefore only
    // shows while a card is in the slot.
    if (!s->slot.token) return CKR_TOKEN_NOT_PRESENT;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    if (s->slot.tokenInfoRv != CKR_OK) return s->slot.tokenInfoRv;
    const Token& t = *s->slot.token;
    *info = CK_TOKEN_INFO{};
    putPadded(info->label, sizeof info->label, t.label);
    putPadded(info->manufacturerID, sizeof info->manufacturerID, t.manufacturer);
    putPadded(info->model, sizeof info->model, t.model);
    putPadded(info->serialNumber, sizeof info->serialNumber, t.serial);
    info->flags = t.flags;
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulMaxPinLen = 12;
    info->ulMinPinLen = 4;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = s->slot.hardware;
    info->firmwareVersion = s->slot.firmware;
    // An empty text gives a field of nothing but spaces, the form for a token without a clock.
    putPadded(info->utcTime, sizeof info->utcTime, "");
    return CKR_OK;
  }

  CK_RV getMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_GetMechanismList")) return rv;
    SlotState* s = findSlot(id);
    if (s == nullptr) return CKR_SLOT_ID_INVALID;
    if (!s->slot.token) return CKR_TOKEN_NOT_PRESENT;
    return answerList(s->slot.token->mechanisms, list, count);
  }

  CK_RV openSession(CK_SLOT_ID id, CK_FLAGS flags, CK_SESSION_HANDLE* handle) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_OpenSession")) return rv;
    SlotState* s = findSlot(id);
    if (s == nullptr) return CKR_SLOT_ID_INVALID;
    if (!s->slot.token) return CKR_TOKEN_NOT_PRESENT;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (handle == nullptr) return CKR_ARGUMENTS_BAD;
    // Recorded only for a session that is really opened. The flags are not kept with the session:
    // getSessionInfo reports a serial, read-only one in every case. Handles start at 1, as 0 is
    // the invalid handle in PKCS#11.
    openFlags_ = flags;
    *handle = nextSession_++;
    SessionState session;
    session.slot = id;
    sessions_[*handle] = std::move(session);
    return CKR_OK;
  }

  CK_RV closeSession(CK_SESSION_HANDLE handle) {
    std::lock_guard lock(mu_);
    // Does not use start(), because the session must be erased even when a fault is injected.
    // Otherwise a test that makes the close fail would see a leaked session although the caller
    // did its part. An injected result takes precedence over the codes for an unknown handle and
    // for a removed card.
    auto fault = enter("C_CloseSession");
    if (!fault && !initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return fault.value_or(CKR_SESSION_HANDLE_INVALID);
    const bool removed = it->second.removed;
    sessions_.erase(it);
    if (fault) return *fault;
    return removed ? CKR_DEVICE_REMOVED : CKR_OK;
  }

  CK_RV login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pinLen) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_Login")) return rv;
    SessionState* s = nullptr;
    if (CK_RV rv = liveSession(handle, &s)) return rv;
    // What the caller passed is recorded before any PIN check, so refused attempts show up too. A
    // null PIN is listed as an empty string, and loginPinNull_ tells it from a PIN that was given
    // but empty.
    loginUser_ = user;
    loginPinNull_ = pin == nullptr;
    loginPinLen_ = pinLen;
    loginPins_.emplace_back(pin == nullptr ? "" : std::string(reinterpret_cast<const char*>(pin), pinLen));
    SlotState* slot = findSlot(s->slot);
    // A card with its own PIN checks it, unless the caller passes a null PIN to a card with a
    // protected authentication path, where the PIN would be typed on the reader. That case, and
    // cards without a PIN, get the result set by setLoginRv.
    if (slot->slot.token && slot->slot.token->pin &&
        !(pin == nullptr && (slot->slot.token->flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0)) {
      return checkPin(*slot, pin, pinLen);
    }
    // CKR_USER_ALREADY_LOGGED_IN also means that the user is logged in, so private objects have to
    // become visible after it as well.
    if (loginRv_ == CKR_OK || loginRv_ == CKR_USER_ALREADY_LOGGED_IN) slot->loggedIn = true;
    return loginRv_;
  }

  // The token's own PIN (Token::pin), lock held.
  static CK_RV checkPin(SlotState& slot, const CK_UTF8CHAR* pin, CK_ULONG pinLen) {
    // The caller must have made sure that the slot has a card and the card has a PIN. A PIN of the
    // wrong length is refused before the counter is touched and costs no try, and a locked card
    // refuses even the right PIN.
    Token& t = *slot.slot.token;
    if (pin == nullptr || pinLen < 4 || pinLen > 12) return CKR_PIN_LEN_RANGE;
    if (t.pinTries <= 0) return CKR_PIN_LOCKED;
    const bool right = std::string(reinterpret_cast<const char*>(pin), pinLen) == *t.pin;
    // With 3 tries at most and 3 left, a first wrong PIN leaves 2 and a second leaves 1, both
    // answered CKR_PIN_INCORRECT; a third leaves 0 and is itself answered CKR_PIN_LOCKED. The
    // right PIN before that restores all 3.
    t.pinTries = right ? t.pinMaxTries : t.pinTries - 1;
    if (t.pinFlags) {
      // The three flags are cleared and worked out again from the counter each time. With 3 tries
      // at most, 2 left gives only the low flag, 1 adds the final-try flag, and 0 gives low and
      // locked. Without pinFlags, the card's flags never reflect the counter.
      t.flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
      if (t.pinTries < t.pinMaxTries) t.flags |= CKF_USER_PIN_COUNT_LOW;
      if (t.pinTries == 1) t.flags |= CKF_USER_PIN_FINAL_TRY;
      if (t.pinTries == 0) t.flags |= CKF_USER_PIN_LOCKED;
    }
    if (right) {
      slot.loggedIn = true;
      return CKR_OK;
    }
    return t.pinTries == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }

  CK_RV getSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO* info) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_GetSessionInfo")) return rv;
    SessionState* s = nullptr;
    if (CK_RV rv = liveSession(handle, &s)) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    *info = CK_SESSION_INFO{};
    info->slotID = s->slot;
    // The state is derived from the slot's login, so a login through another session on the same
    // card shows here at once.
    info->state = findSlot(s->slot)->loggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION;
    return CKR_OK;
  }

  CK_RV findObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_FindObjectsInit")) return rv;
    SessionState* s = nullptr;
    if (CK_RV rv = liveSession(handle, &s)) return rv;
    // A second search in the same session is refused until findObjectsFinal has closed the first,
    // even if that one has already returned all its results.
    if (s->findActive) return CKR_OPERATION_ACTIVE;
    if (tmpl == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
    findTemplate_.clear();
    for (CK_ULONG i = 0; i < count; ++i) {
      const auto* p = static_cast<const unsigned char*>(tmpl[i].pValue);
      // The template is copied, so lastFindTemplate can still be read after the caller's buffers
      // are gone. A null value becomes an empty one, and matches only an object that holds the
      // attribute with an empty value.
      findTemplate_.push_back({tmpl[i].type, p ? Bytes(p, p + tmpl[i].ulValueLen) : Bytes()});
    }
    s->found.clear();
    s->foundPos = 0;
    const SlotState& slot = *findSlot(s->slot);
    const Token& token = *slot.slot.token;
    for (std::size_t i = 0; i < token.objects.size(); ++i) {
      const Object& o = token.objects[i];
      // Private objects stay out of sight until the user logs in.
      const Bytes* priv = o.get(CKA_PRIVATE);
      // An object without CKA_PRIVATE counts as public. The check is made now, so a login during
      // an open search adds nothing to it; the caller has to start a new search.
      if (priv != nullptr && !priv->empty() && (*priv)[0] != 0 && !slot.loggedIn) continue;
      // An object matches if it has every attribute of the template with exactly the same bytes.
      // An empty template therefore matches every visible object.
      const bool match = std::all_of(findTemplate_.begin(), findTemplate_.end(), [&o](const Object::Attribute& a) {
        const Bytes* v = o.get(a.type);
        return v != nullptr && *v == a.value;
      });
      // A handle is the object's position plus one, since 0 is the invalid handle. findObject does
      // the reverse, so the two must change together.
      if (match) s->found.push_back(i + 1);
    }
    s->findActive = true;
    return CKR_OK;
  }

  CK_RV findObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_FindObjects")) return rv;
    SessionState* s = nullptr;
    if (CK_RV rv = liveSession(handle, &s)) return rv;
    if (!s->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    if (out == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
    findMax_ = max;
    // Each call goes on where the previous one stopped. With 5 matches and max at 2, the calls
    // give 2, 2, 1 and then 0, and the 0 tells the caller that the search is exhausted. The search
    // stays active even then.
    CK_ULONG n = 0;
    while (n < max && s->foundPos < s->found.size()) out[n++] = s->found[s->foundPos++];
    *count = n;
    return CKR_OK;
  }

  CK_RV findObjectsFinal(CK_SESSION_HANDLE handle) {
    std::lock_guard lock(mu_);
    // As in closeSession, the work is done even when a fault is injected or the card has gone: the
    // search is ended first and the result chosen afterwards, so activeSearches does not count a
    // search that the caller tried to close.
    auto fault = enter("C_FindObjectsFinal");
    if (!fault && !initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return fault.value_or(CKR_SESSION_HANDLE_INVALID);
    SessionState& s = it->second;
    const bool wasActive = std::exchange(s.findActive, false);
    s.found.clear();
    if (fault) return *fault;
    if (s.removed) return CKR_DEVICE_REMOVED;
    return wasActive ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
  }

  CK_RV getAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_GetAttributeValue")) return rv;
    SessionState* s = nullptr;
    if (CK_RV rv = liveSession(handle, &s)) return rv;
    const Object* o = findObject(*s, obj);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (tmpl == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
    // Every attribute is answered; the return value reports the worst case.
    CK_RV rv = CKR_OK;
    // A missing attribute outranks a short buffer. If the first buffer is too short, the second
    // attribute is missing and the third is fine, the third is still copied and the call returns
    // CKR_ATTRIBUTE_TYPE_INVALID.
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_ATTRIBUTE& a = tmpl[i];
      const Bytes* v = o->get(a.type);
      if (v == nullptr) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (a.pValue == nullptr) {
        a.ulValueLen = v->size();
      } else if (a.ulValueLen < v->size()) {
        // A short buffer does not learn the size it needs, only that the value was not given; the
        // caller has to ask with a null pValue.
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
      } else {
        std::copy(v->begin(), v->end(), static_cast<unsigned char*>(a.pValue));
        a.ulValueLen = v->size();
      }
    }
    return rv;
  }

  CK_RV signInit(CK_SESSION_HANDLE handle, CK_MECHANISM* mech, CK_OBJECT_HANDLE key) {
    std::lock_guard lock(mu_);
    if (CK_RV rv = start("C_SignInit")) return rv;
    SessionState* s = nullptr;
    if (CK_RV rv = liveSession(handle, &s)) return rv;
    if (mech == nullptr) return CKR_ARGUMENTS_BAD;
    if (s->signActive) return CKR_OPERATION_ACTIVE;
    const Object* o = findObject(*s, key);
    // A handle that names no object and an object without CKA_CLASS both end as a null cls, and so
    // as an invalid key. The class is compared as the raw bytes of a CK_OBJECT_CLASS, so the
    // object must store it with that exact size and byte order.
    const Bytes* cls = o ? o->get(CKA_CLASS) : nullptr;
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    if (cls == nullptr || cls->size() != sizeof privateKey || std::memcmp(cls->data(), &privateKey, sizeof privateKey) != 0) {
      return CKR_KEY_HANDLE_INVALID;
    }
    signMechanism_ = mech->mechanism;
    signHadParameter_ = mech->pParameter != nullptr || mech->ulParameterLen != 0;
    s->signActive = true;
    s->signMech = mech->mechanism;
    return CKR_OK;
  }

  CK_RV sign(CK_SESSION_HANDLE handle, CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig, CK_ULONG* sigLen) {
    std::unique_lock lock(mu_);
    // enter() and not start(), because an injected fault also has to close the session's signing
    // operation before it is returned; the caller must then call C_SignInit again.
    if (auto fault = enter("C_Sign")) {
      // A failed C_Sign ends the signing operation, injected or not.
      if (auto it = sessions_.find(handle); it != sessions_.end()) it->second.signActive = false;
      return *fault;
    }
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionState* s = nullptr;
    if (CK_RV rv = liveSession(handle, &s)) return rv;
    if (!s->signActive) return CKR_OPERATION_NOT_INITIALIZED;
    if (sigLen == nullptr || (data == nullptr && dataLen > 0)) return CKR_ARGUMENTS_BAD;
    signInput_.assign(data, data + dataLen);

    if (blockNextSign_ || blockEverySign_) {
      // Stands for a module waiting on the user's PIN: the lock is given up
      // while waiting, so the test (and anyone else) can still use the module.
      blockNextSign_ = false;
      signEntered_ = true;
      cv_.notify_all();
      // Read under the lock, before the wait gives it up, so a release that comes right afterwards
      // is noticed. The comparison also sends the thread back to sleep after a spurious wake-up.
      const std::uint64_t generation = releaseGeneration_;
      cv_.wait(lock, [&] { return releaseGeneration_ != generation; });
      // The world may have changed meanwhile.
      if (CK_RV rv = liveSession(handle, &s)) return rv;
      // The session pointer was fetched again above, as the session may have been closed and
      // erased during the wait. The operation is checked again because another C_Sign on the same
      // session may have ended it.
      if (!s->signActive) return CKR_OPERATION_NOT_INITIALIZED;
    }

    // Looked up after the wait, so a login made while this call was blocked counts.
    const bool loggedIn = findSlot(s->slot)->loggedIn;
    if (signLogin_ == SignLogin::Always || (signLogin_ == SignLogin::UntilLogin && !loggedIn)) {
      // The refusal ends the operation, so after logging in the caller must start again with
      // C_SignInit and not just repeat C_Sign.
      s->signActive = false;
      return CKR_USER_NOT_LOGGED_IN;
    }
    const Bytes out = fixedSignature_.empty() ? fakeSignature(s->signMech, signInput_) : fixedSignature_;
    if (sig == nullptr) {
      *sigLen = out.size();
      return CKR_OK;  // a length query leaves the operation active
    }
    if (*sigLen < out.size()) {
      *sigLen = out.size();
      // Like the length query, this leaves the operation active, so the caller can repeat C_Sign
      // with a large enough buffer. Only a delivered signature ends it, below.
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(out.begin(), out.end(), sig);
    *sigLen = out.size();
    s->signActive = false;
    return CKR_OK;
  }

 private:
  struct Removal {
    CK_SLOT_ID slot;
    unsigned callsLeft;
  };

  template <class T>
  T get(const T& field) const {
    // Returns a copy made under the lock, so the caller can go on using the value while other
    // threads make calls.
    std::lock_guard lock(mu_);
    return field;
  }

  // Every call comes through here first (lock held): it is recorded, a due
  // card removal happens, and an injected fault that falls on this call is
  // returned.
  std::optional<CK_RV> enter(const char* function) {
    calls_.emplace_back(function);
    ++callCounts_[function];
    if (removal_) {
      if (removal_->callsLeft == 0) {
        // The removal comes before the faults and before the function's own work, so the call on
        // which it falls already finds the slot empty.
        if (SlotState* s = findSlot(removal_->slot)) takeOut(*s);
        removal_.reset();
      } else {
        --removal_->callsLeft;
      }
    }
    std::optional<CK_RV> fired;
    // The loop does not stop at the first hit: each matching fault has to count this call. If two
    // fall due together, both are used up, the one added first gives the result, and faultsFired_
    // rises by one.
    for (Fault& f : faults_) {
      if (f.spent || (!f.function.empty() && f.function != function)) continue;
      ++f.seen;
      if (f.seen < f.nth) continue;
      if (!f.repeat) f.spent = true;
      if (!fired) fired = f.rv;
    }
    if (fired) ++faultsFired_;
    return fired;
  }

 public:
  // Set by FAKEP11_PRESET_FILE: a file holding "none" or a preset's name,
  // read again at each C_GetSlotList, so that a whole-process test can take
  // the reader away or put the card in.
  void watchPresetFile(std::string path) {
    std::lock_guard lock(mu_);
    presetFile_ = std::move(path);
    // Read at once, so the slots are in place before the first call is answered.
    followPresetFile();
  }

 private:
  void followPresetFile() {
    if (presetFile_.empty()) return;
    std::string state;
    // A file that cannot be opened gives an empty state, which is not a known word, so the readers
    // stay as they are. The same goes for a file caught empty or half written.
    if (FILE* f = std::fopen(presetFile_.c_str(), "r")) {
      char buf[32] = {};
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      state.assign(buf, n);
      while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
    }
    // An unchanged word does nothing, so reading the file over and over does not disturb open
    // sessions. The words themselves are compared: going from "card" to "card18" counts as a
    // change and puts in a fresh card.
    if (state == presetState_ || (state != "none" && !isPreset(state))) return;
    presetState_ = state;
    if (state == "none") {
      for (auto& [handle, s] : sessions_) s.removed = true;
      for (const SlotState& s : slots_) slotEvent(s.slot.id);
      slots_.clear();
      return;
    }
    Slot reader = presetReader(state);
    slotEvent(reader.id);
    if (SlotState* s = findSlot(reader.id)) {
      // The slot is kept and only its card is replaced, so the old card's sessions and login end
      // while the reader's forced results stay. For "reader" the new token is empty, which leaves
      // the slot without a card.
      takeOut(*s);
      s->slot.token = std::move(reader.token);
    } else {
      slots_.push_back(SlotState{std::move(reader), false});
    }
  }

  // enter(), then the not-initialised check: CKR_OK means go on.
  CK_RV start(const char* function) {
    // An injected fault takes precedence over the not-initialised answer.
    if (auto fault = enter(function)) return *fault;
    return initialized_ ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
  }

  // An event of the slot, for C_WaitForSlotEvent (once per slot until returned).
  void slotEvent(CK_SLOT_ID id) {
    // Taking a card out and putting another in raises two events for one slot, but a single entry
    // is kept, in the place of the first.
    if (std::find(pendingEvents_.begin(), pendingEvents_.end(), id) == pendingEvents_.end()) {
      pendingEvents_.push_back(id);
    }
    cv_.notify_all();
  }

  SlotState* findSlot(CK_SLOT_ID id) {
    // The pointer leads into slots_ and is good only until that list changes, so it must not be
    // kept across a wait that gives up the lock.
    for (SlotState& s : slots_) {
      if (s.slot.id == id) return &s;
    }
    return nullptr;
  }

  // The card leaves the slot; its sessions stay listed (so that leak checks
  // see whether they get closed) but only answer CKR_DEVICE_REMOVED.
  void takeOut(SlotState& s) {
    // An event is raised only if a card was really there, so the check must come before the reset.
    if (s.slot.token) slotEvent(s.slot.id);
    s.slot.token.reset();
    s.loggedIn = false;
    for (auto& [handle, session] : sessions_) {
      if (session.slot == s.slot.id) session.removed = true;
    }
  }

  CK_RV liveSession(CK_SESSION_HANDLE handle, SessionState** out) {
    // CKR_OK also promises that the session's slot exists and holds a card, since every path that
    // takes away a slot or a card marks its sessions removed or erases them. A new path must do
    // the same. *out is left alone on failure.
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
    if (it->second.removed) return CKR_DEVICE_REMOVED;
    *out = &it->second;
    return CKR_OK;
  }

  const Object* findObject(const SessionState& s, CK_OBJECT_HANDLE handle) {
    SlotState* slot = findSlot(s.slot);
    if (slot == nullptr || !slot->slot.token) return nullptr;
    const auto& objects = slot->slot.token->objects;
    // Handle 3 is objects[2]. 0 and anything past the last object are refused, and a handle is
    // valid in every session on the same card.
    if (handle == 0 || handle > objects.size()) return nullptr;
    return &objects[handle - 1];
  }

  mutable std::mutex mu_;
  // Shared by all the waits: a blocked C_Sign, a blocked C_WaitForSlotEvent and the test's two
  // waiting calls. Every notification must be notify_all, as notify_one could wake a thread that
  // waits for something else.
  std::condition_variable cv_;

  bool initialized_ = false;
  std::vector<SlotState> slots_;
  std::map<CK_SESSION_HANDLE, SessionState> sessions_;
  CK_SESSION_HANDLE nextSession_ = 1;

  std::vector<Fault> faults_;
  unsigned faultsFired_ = 0;
  std::optional<Removal> removal_;

  SignLogin signLogin_ = SignLogin::NotRequired;
  CK_RV loginRv_ = CKR_OK;
  Bytes fixedSignature_;
  bool blockNextSign_ = false;
  bool signEntered_ = false;
  // Set by FAKEP11_BLOCK_SIGN: every C_Sign waits like a PIN prompt that
  // nobody answers (only reset() lets it go).
  bool blockEverySign_ = false;
  // Only ever goes up. Both blocking calls remember its value when they start to wait and stop
  // once it differs.
  std::uint64_t releaseGeneration_ = 0;
  SlotEvents slotEvents_ = SlotEvents::Unsupported;
  std::vector<CK_SLOT_ID> pendingEvents_;  // slots with an event not yet returned, oldest first
  // A count and not a flag, because several threads may be waiting at the same time.
  unsigned slotEventWaiters_ = 0;

  std::map<std::string, unsigned> callCounts_;
  std::vector<std::string> calls_;
  std::string presetFile_;
  // The last word from the file that was acted on; unknown words are not stored here.
  std::string presetState_;
  bool initArgsNull_ = false;
  CK_FLAGS initFlags_ = 0;
  CK_FLAGS openFlags_ = 0;
  std::vector<Object::Attribute> findTemplate_;
  CK_ULONG findMax_ = 0;
  CK_MECHANISM_TYPE signMechanism_ = 0;
  bool signHadParameter_ = false;
  Bytes signInput_;
  CK_USER_TYPE loginUser_ = 0;
  bool loginPinNull_ = false;
  CK_ULONG loginPinLen_ = 0;
  std::vector<std::string> loginPins_;
};

// A process that loads the module with no test to steer it (the helper
// itself, in whole-process tests) takes its slots from FAKEP11_PRESET:
// "reader" is one empty reader, "card" the same reader with an eID-like card
// of applet 1.8, "card17" with one of applet 1.7 (see presetReader).
// FAKEP11_PRESET_FILE names a file of the same words ("none" too), followed
// at each C_GetSlotList.
// FAKEP11_BLOCK_SIGN=1 makes every C_Sign of such a process wait for good, as
// a PIN prompt that nobody answers. FAKEP11_PIN=TEXT gives the card that PIN
// and has it sign only after a login, as the card's keys need the PIN.
// FAKEP11_SLOT_EVENTS=blocking (or dontblock) gives it C_WaitForSlotEvent
// (only with CKF_DONT_BLOCK).
void applyPreset(Module& m) {
  // The file wins over FAKEP11_PRESET if both are set. With neither, or with an unknown preset
  // name, the function returns early and the remaining variables have no effect.
  if (const char* file = std::getenv("FAKEP11_PRESET_FILE"); file != nullptr && *file != '\0') {
    m.watchPresetFile(file);
  } else if (const char* preset = std::getenv("FAKEP11_PRESET"); preset != nullptr) {
    std::string name = preset;
    if (!isPreset(name)) return;
    m.setSlots({presetReader(name)});
  } else {
    return;
  }
  if (const char* block = std::getenv("FAKEP11_BLOCK_SIGN"); block != nullptr && std::string(block) == "1") {
    m.blockEverySign();
  }
  if (const char* pin = std::getenv("FAKEP11_PIN"); pin != nullptr && *pin != '\0') {
    m.setSignLogin(SignLogin::UntilLogin);
  }
  if (const char* events = std::getenv("FAKEP11_SLOT_EVENTS"); events != nullptr) {
    const std::string mode = events;
    // Any other word leaves the mode as it is, which is Unsupported at this point.
    if (mode == "blocking") m.setSlotEvents(SlotEvents::Blocking);
    if (mode == "dontblock") m.setSlotEvents(SlotEvents::DontBlockOnly);
  }
}

// The first use, from the C functions or from fakep11_control(), builds the module and applies the
// environment once; C++ makes the initialisation of local statics thread-safe. reset() does not
// apply the preset again. applyPreset gets the module as an argument because calling module() from
// inside it would re-enter the initialisation still under way.
Module& module() {
  static Module m;
  static const bool preset = (applyPreset(m), true);
  (void)preset;
  return m;
}

// ---- The function list ----------------------------------------------------------

CK_FUNCTION_LIST* functionList();

// The function table needs plain function pointers, so each entry it supports has a free function
// that passes the call on to the one Module.
CK_RV fakeGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) { return module().getFunctionList(list, functionList()); }
CK_RV fakeInitialize(void* args) { return module().initialize(args); }
CK_RV fakeFinalize(void* reserved) { return module().finalize(reserved); }
CK_RV fakeGetInfo(CK_INFO* info) { return module().getInfo(info); }
CK_RV fakeGetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
  return module().getSlotList(present, list, count);
}
CK_RV fakeGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) { return module().getSlotInfo(slot, info); }
CK_RV fakeWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
  return module().waitForSlotEvent(flags, slot, reserved);
}
CK_RV fakeGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) { return module().getTokenInfo(slot, info); }
CK_RV fakeGetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
  return module().getSessionInfo(session, info);
}
CK_RV fakeGetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  return module().getMechanismList(slot, list, count);
}
// The application pointer and the notification callback are dropped, so the module never calls
// back.
CK_RV fakeOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  return module().openSession(slot, flags, session);
}
CK_RV fakeCloseSession(CK_SESSION_HANDLE session) { return module().closeSession(session); }
CK_RV fakeLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pinLen) {
  return module().login(session, user, pin, pinLen);
}
CK_RV fakeFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  return module().findObjectsInit(session, tmpl, count);
}
CK_RV fakeFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
  return module().findObjects(session, out, max, count);
}
CK_RV fakeFindObjectsFinal(CK_SESSION_HANDLE session) { return module().findObjectsFinal(session); }
CK_RV fakeGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  return module().getAttributeValue(session, obj, tmpl, count);
}
CK_RV fakeSignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mech, CK_OBJECT_HANDLE key) {
  return module().signInit(session, mech, key);
}
CK_RV fakeSign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig, CK_ULONG* sigLen) {
  return module().sign(session, data, dataLen, sig, sigLen);
}

// Everything the card client never calls: a function of the entry's exact
// type answering CKR_FUNCTION_NOT_SUPPORTED.
template <class Fn>
struct Unsupported;
// Takes the argument types from the function pointer type that the PKCS#11 header declares for
// each entry, so the stub has the right signature without being written out.
template <class... Args>
struct Unsupported<CK_RV (*)(Args...)> {
  // Does not pass through enter(), so these calls are neither recorded in calls() nor open to
  // injected faults, and they do not count towards removeTokenAfter.
  static CK_RV call(Args...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};
// Works only inside makeFunctionList, as it assigns to the local variable l; it is undefined again
// right after that function.
#define FAKEP11_UNSUPPORTED(name) l.name = Unsupported<CK_##name>::call

CK_FUNCTION_LIST makeFunctionList() {
  // Starts with every entry null. Each one has to be filled below, since a client calling through
  // a null entry would crash and not get an error code.
  CK_FUNCTION_LIST l{};
  l.version = CK_VERSION{2, 40};
  l.C_Initialize = fakeInitialize;
  l.C_Finalize = fakeFinalize;
  l.C_GetInfo = fakeGetInfo;
  l.C_GetFunctionList = fakeGetFunctionList;
  l.C_GetSlotList = fakeGetSlotList;
  l.C_GetSlotInfo = fakeGetSlotInfo;
  l.C_GetTokenInfo = fakeGetTokenInfo;
  l.C_GetMechanismList = fakeGetMechanismList;
  l.C_OpenSession = fakeOpenSession;
  l.C_CloseSession = fakeCloseSession;
  l.C_Login = fakeLogin;
  l.C_FindObjectsInit = fakeFindObjectsInit;
  l.C_FindObjects = fakeFindObjects;
  l.C_FindObjectsFinal = fakeFindObjectsFinal;
  l.C_GetAttributeValue = fakeGetAttributeValue;
  l.C_SignInit = fakeSignInit;
  l.C_Sign = fakeSign;
  FAKEP11_UNSUPPORTED(C_GetMechanismInfo);
  FAKEP11_UNSUPPORTED(C_InitToken);
  FAKEP11_UNSUPPORTED(C_InitPIN);
  FAKEP11_UNSUPPORTED(C_SetPIN);
  FAKEP11_UNSUPPORTED(C_CloseAllSessions);
  l.C_GetSessionInfo = fakeGetSessionInfo;
  FAKEP11_UNSUPPORTED(C_GetOperationState);
  FAKEP11_UNSUPPORTED(C_SetOperationState);
  // With no logout, a login lasts until the card leaves its slot, the slots are replaced, or the
  // module is finalised or reset.
  FAKEP11_UNSUPPORTED(C_Logout);
  FAKEP11_UNSUPPORTED(C_CreateObject);
  FAKEP11_UNSUPPORTED(C_CopyObject);
  FAKEP11_UNSUPPORTED(C_DestroyObject);
  FAKEP11_UNSUPPORTED(C_GetObjectSize);
  FAKEP11_UNSUPPORTED(C_SetAttributeValue);
  FAKEP11_UNSUPPORTED(C_EncryptInit);
  FAKEP11_UNSUPPORTED(C_Encrypt);
  FAKEP11_UNSUPPORTED(C_EncryptUpdate);
  FAKEP11_UNSUPPORTED(C_EncryptFinal);
  FAKEP11_UNSUPPORTED(C_DecryptInit);
  FAKEP11_UNSUPPORTED(C_Decrypt);
  FAKEP11_UNSUPPORTED(C_DecryptUpdate);
  FAKEP11_UNSUPPORTED(C_DecryptFinal);
  FAKEP11_UNSUPPORTED(C_DigestInit);
  FAKEP11_UNSUPPORTED(C_Digest);
  FAKEP11_UNSUPPORTED(C_DigestUpdate);
  FAKEP11_UNSUPPORTED(C_DigestKey);
  FAKEP11_UNSUPPORTED(C_DigestFinal);
  FAKEP11_UNSUPPORTED(C_SignUpdate);
  FAKEP11_UNSUPPORTED(C_SignFinal);
  FAKEP11_UNSUPPORTED(C_SignRecoverInit);
  FAKEP11_UNSUPPORTED(C_SignRecover);
  FAKEP11_UNSUPPORTED(C_VerifyInit);
  FAKEP11_UNSUPPORTED(C_Verify);
  FAKEP11_UNSUPPORTED(C_VerifyUpdate);
  FAKEP11_UNSUPPORTED(C_VerifyFinal);
  FAKEP11_UNSUPPORTED(C_VerifyRecoverInit);
  FAKEP11_UNSUPPORTED(C_VerifyRecover);
  FAKEP11_UNSUPPORTED(C_DigestEncryptUpdate);
  FAKEP11_UNSUPPORTED(C_DecryptDigestUpdate);
  FAKEP11_UNSUPPORTED(C_SignEncryptUpdate);
  FAKEP11_UNSUPPORTED(C_DecryptVerifyUpdate);
  FAKEP11_UNSUPPORTED(C_GenerateKey);
  FAKEP11_UNSUPPORTED(C_GenerateKeyPair);
  FAKEP11_UNSUPPORTED(C_WrapKey);
  FAKEP11_UNSUPPORTED(C_UnwrapKey);
  FAKEP11_UNSUPPORTED(C_DeriveKey);
  FAKEP11_UNSUPPORTED(C_SeedRandom);
  FAKEP11_UNSUPPORTED(C_GenerateRandom);
  FAKEP11_UNSUPPORTED(C_GetFunctionStatus);
  FAKEP11_UNSUPPORTED(C_CancelFunction);
  // Always a real entry: whether the call is supported depends on setSlotEvents and is decided at
  // each call.
  l.C_WaitForSlotEvent = fakeWaitForSlotEvent;
  return l;
}
#undef FAKEP11_UNSUPPORTED

CK_FUNCTION_LIST* functionList() {
  // Built once and kept until the process ends, so every C_GetFunctionList returns the same
  // pointer and clients may hold on to it.
  static CK_FUNCTION_LIST list = makeFunctionList();
  return &list;
}

}  // namespace
}  // namespace fakep11

// The module's entry point, as every PKCS#11 module exports it. On Windows
// p11-kit declares it dllimport, for callers; this definition drops that and
// the DLL exports it like all its other symbols.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) { return fakep11::fakeGetFunctionList(list); }
#pragma GCC diagnostic pop

// Gives out the same object that answers the C functions, so what a test sets here shows in the
// module's next calls. The module keeps ownership, and the caller must not delete it.
extern "C" fakep11::Control* fakep11_control() { return &fakep11::module(); }
