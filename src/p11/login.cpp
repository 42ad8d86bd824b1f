// Logging in: only when the card asks for it, with the PIN asked for by the
// module itself, or, when the module cannot ask, by our own prompt.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "logging/logging.hpp"
#include "p11/client_internal.hpp"

namespace velora::p11 {

namespace {

// What a module answers to a login without a PIN when it has no way to ask
// for one: OpenSC 0.23 says CKR_PIN_LEN_RANGE on a reader without a pad;
// others call the missing PIN a bad argument or an invalid PIN.
bool needsPinFromUs(CK_RV rv) { return rv == CKR_PIN_LEN_RANGE || rv == CKR_ARGUMENTS_BAD || rv == CKR_PIN_INVALID; }

// A PIN the card or module turned down, as opposed to a module failure. A
// PIN of the wrong length or form costs no try but is asked for again all
// the same.
bool pinRefused(CK_RV rv) { return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_INVALID; }

PinKey pinKeyFor(std::span<const unsigned char> keyID) {
  return std::equal(keyID.begin(), keyID.end(), SignKeyID.begin(), SignKeyID.end()) ? PinKey::Signature
                                                                                    : PinKey::Authentication;
}

}  // namespace

bool isUserNotLoggedIn(const Error& err) { return err.code() == std::optional<std::uint64_t>(CKR_USER_NOT_LOGGED_IN); }

Result<void> Client::Impl::LoginUser(CK_SESSION_HANDLE session, std::span<const unsigned char> keyID,
                                     const SignContext& signCtx) {
  // No PIN from us first: the middleware shows its own PIN dialog (or uses
  // the reader's pad) while this call waits.
  CK_RV rv = ctx->C_Login(session, CKU_USER, nullptr, 0);
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return {};
  if (rv == CKR_PIN_LOCKED) return ErrPinBlocked();
  if (!needsPinFromUs(rv)) return rvError(rv);

  // A pinpad reader keeps the module's own answer: the PIN belongs on its
  // pad, never in a window of ours.
  CK_SESSION_INFO info{};
  CK_TOKEN_INFO token{};
  if (ctx->C_GetSessionInfo == nullptr || ctx->C_GetSessionInfo(session, &info) != CKR_OK ||
      ctx->C_GetTokenInfo(info.slotID, &token) != CKR_OK ||
      (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    return rvError(rv);
  }
  return loginWithPrompt(session, info.slotID, keyID, signCtx);
}

Result<void> Client::Impl::loginWithPrompt(CK_SESSION_HANDLE session, CK_SLOT_ID slot,
                                           std::span<const unsigned char> keyID, const SignContext& signCtx) {
  if (!pinEntry.prompt) return ErrPinNotAskable();

  // The token's flags are the module's view of the card's counter: a final
  // try is a count (1), a low count is not a number.
  auto pinFlags = [&]() -> CK_FLAGS {
    CK_TOKEN_INFO token{};
    return ctx->C_GetTokenInfo(slot, &token) == CKR_OK ? token.flags : 0;
  };
  if ((pinFlags() & CKF_USER_PIN_LOCKED) != 0) return ErrPinBlocked();

  logging::Infof("login: the module cannot ask for the PIN; asking it here");
  PinQuestion question;
  question.origin = signCtx.origin;
  question.key = pinKeyFor(keyID);
  for (int asked = 0; asked < kMaxPinPrompts; ++asked) {
    // Wiped when this round ends, whichever way.
    auto pin = pinEntry.prompt(question);
    if (!pin) return pin.error();

    if (pinEntry.check) {
      auto checked = pinEntry.check(pin->view());
      if (!checked) return Error::wrap("PIN check: ", checked.error());
      if (checked->outcome == PinCheck::Outcome::Blocked ||
          (checked->outcome == PinCheck::Outcome::Wrong && checked->triesLeft == 0)) {
        return ErrPinBlocked();
      }
      if (checked->outcome == PinCheck::Outcome::Wrong) {
        logging::Infof("login: wrong PIN");
        question.afterWrongPin = true;
        question.triesLeft = checked->triesLeft > 0 ? std::optional<int>(checked->triesLeft) : std::nullopt;
        continue;
      }
    }

    auto* text = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data()));
    CK_RV rv = ctx->C_Login(session, CKU_USER, text, static_cast<CK_ULONG>(pin->size()));
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return {};
    if (rv == CKR_PIN_LOCKED) return ErrPinBlocked();
    if (!pinRefused(rv)) return rvError(rv);

    const CK_FLAGS flags = pinFlags();
    if ((flags & CKF_USER_PIN_LOCKED) != 0) return ErrPinBlocked();
    logging::Infof("login: wrong PIN");
    question.afterWrongPin = true;
    question.triesLeft = (flags & CKF_USER_PIN_FINAL_TRY) != 0 ? std::optional<int>(1) : std::nullopt;
  }
  return Error(fmt::format("no right PIN after {} prompts", kMaxPinPrompts));
}

bool Client::Impl::hidesKeysUntilLogin(CK_SESSION_HANDLE session) const {
  CK_SESSION_INFO info{};
  if (ctx->C_GetSessionInfo == nullptr || ctx->C_GetSessionInfo(session, &info) != CKR_OK) return false;
  if (info.state != CKS_RO_PUBLIC_SESSION && info.state != CKS_RW_PUBLIC_SESSION) return false;
  CK_TOKEN_INFO token{};
  if (ctx->C_GetTokenInfo(info.slotID, &token) != CKR_OK) return false;
  return (token.flags & CKF_LOGIN_REQUIRED) != 0;
}

void Client::SetPinEntry(PinEntry pin) {
  std::lock_guard lock(impl_->opMu);
  impl_->pinEntry = std::move(pin);
}

}  // namespace velora::p11
