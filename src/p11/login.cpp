// Logging in: only when the card asks for it, with the PIN asked for by the
// module itself.

#include <cstdint>
#include <optional>

#include "p11/client_internal.hpp"

namespace velora::p11 {

bool isUserNotLoggedIn(const Error& err) { return err.code() == std::optional<std::uint64_t>(CKR_USER_NOT_LOGGED_IN); }

Result<void> Client::Impl::LoginUser(CK_SESSION_HANDLE session) {
  // No PIN from us: the middleware shows its own PIN dialog (or uses the
  // reader's pad) while this call waits.
  CK_RV rv = ctx->C_Login(session, CKU_USER, nullptr, 0);
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return {};
  return rvError(rv);
}

bool Client::Impl::hidesKeysUntilLogin(CK_SESSION_HANDLE session) const {
  CK_SESSION_INFO info{};
  if (ctx->C_GetSessionInfo == nullptr || ctx->C_GetSessionInfo(session, &info) != CKR_OK) return false;
  if (info.state != CKS_RO_PUBLIC_SESSION && info.state != CKS_RW_PUBLIC_SESSION) return false;
  CK_TOKEN_INFO token{};
  if (ctx->C_GetTokenInfo(info.slotID, &token) != CKR_OK) return false;
  return (token.flags & CKF_LOGIN_REQUIRED) != 0;
}

}  // namespace velora::p11
