// Signing: the C_Sign exchange with its one login, on top of the plan
// (sign_plan.cpp), the mechanism scan (mechanisms.cpp), the key and
// certificate lookups (key_lookup.cpp) and the login (login.cpp).

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/codec.hpp"
#include "p11/client_internal.hpp"
#include "platform/crypto.hpp"

namespace velora::p11 {

Result<void> signInit(CK_FUNCTION_LIST* ctx, CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mech,
                      CK_OBJECT_HANDLE key) {
  CK_MECHANISM mechanism{mech, nullptr, 0};
  CK_RV rv = ctx->C_SignInit(session, &mechanism, key);
  if (rv != CKR_OK) return rvError(rv);
  return {};
}

// C_Sign asked for the length first, then for the signature.
Result<Bytes> signData(CK_FUNCTION_LIST* ctx, CK_SESSION_HANDLE session, Bytes& input) {
  const auto inputLen = static_cast<CK_ULONG>(input.size());
  // The empty message is a message too: never a null pointer for it, which
  // modules refuse as a bad argument.
  CK_BYTE empty = 0;
  CK_BYTE* data = input.empty() ? &empty : input.data();
  CK_ULONG len = 0;
  CK_RV rv = ctx->C_Sign(session, data, inputLen, nullptr, &len);
  if (rv != CKR_OK) return rvError(rv);
  // Never a null buffer here: that would be a second length query, leaving
  // the operation open instead of ending it.
  Bytes sig(std::max<CK_ULONG>(len, 1));
  len = static_cast<CK_ULONG>(sig.size());
  rv = ctx->C_Sign(session, data, inputLen, sig.data(), &len);
  if (rv != CKR_OK) return rvError(rv);
  sig.resize(std::min<std::size_t>(len, sig.size()));
  return sig;
}

Result<SignResult> Client::Sign(std::span<const unsigned char> keyID, std::span<const unsigned char> tbs,
                                const std::string& digestAlg, bool prehashed, const SignContext& ctx) {
  // Held to the end, PIN entry included: nothing else talks to the card
  // while it may be waiting for the user.
  auto op = impl_->beginOperation(ctx.deadline);
  if (!op) return op.error();
  // Before the first call that may bring up the module's PIN dialog.
  if (impl_->pinEntry.announce) impl_->pinEntry.announce(ctx);
  return impl_->withSession(
      [&](CK_SESSION_HANDLE s) { return impl_->signInSession(s, keyID, tbs, digestAlg, prehashed, ctx); });
}

Result<SignResult> Client::Impl::signInSession(CK_SESSION_HANDLE session, std::span<const unsigned char> keyID,
                                               std::span<const unsigned char> tbs, const std::string& digestAlg,
                                               bool prehashed, const SignContext& signCtx) {
  if (auto scanned = ensureMechanisms(); !scanned) return scanned.error();

  // Cards whose keys lack the usual identifiers still carry the usual
  // labels. A module error is not "absent", so it gets no second try.
  auto find = [&] {
    auto key = findPrivateKey(session, ctx, keyID);
    if (!key && key.error().is(ErrPrivateKeyNotFound())) key = findPrivateKeyByLabel(session, ctx, labelForKey(keyID));
    return key;
  };
  auto key = find();
  // Some middleware keeps private keys out of sight until the user logs in:
  // then the PIN is asked for here, once, and the key looked for again.
  bool loggedIn = false;
  if (!key && key.error().is(ErrPrivateKeyNotFound()) && hidesKeysUntilLogin(session)) {
    if (auto login = LoginUser(session, keyID, signCtx); !login) return Error::wrap("login: ", login.error());
    loggedIn = true;
    key = find();
  }
  if (!key) return Error::wrap("find key: ", key.error());

  auto cert = findCertificate(session, ctx, keyID);
  if (!cert) return Error::wrap("find cert: ", cert.error());

  auto keyType = keyTypeOf(session, ctx, *key);
  if (!keyType) return keyType.error();

  auto plan = planSign(*keyType, digestAlg, prehashed, tbs);
  if (!plan) return plan.error();

  // Cards without ECDSA-with-SHA-384 still sign raw ECDSA: the same
  // signature over a digest made here.
  if (plan->mech == CKM_ECDSA_SHA384 && !supportsEcdsaSha384 && supportsEcdsa) {
    auto digest = platform::sha384(plan->signInput);
    if (!digest) return digest.error();
    plan->mech = CKM_ECDSA;
    plan->p11Mech = std::string(mechName(CKM_ECDSA));
    plan->signInput = std::move(*digest);
  }
  if (!mechSupported(plan->mech)) {
    return Error(fmt::format("card does not support {} for key type 0x{:x}", plan->p11Mech, *keyType));
  }

  // The PIN is asked for only when the card refuses to sign without it, and
  // only once: a second refusal is the module's answer. C_SignInit errors
  // are not a reason to log in.
  if (auto init = signInit(ctx, session, plan->mech, *key); !init) return init.error();
  auto raw = signData(ctx, session, plan->signInput);
  if (!raw && !loggedIn && isUserNotLoggedIn(raw.error())) {
    if (auto login = LoginUser(session, keyID, signCtx); !login) return Error::wrap("login: ", login.error());
    if (auto init = signInit(ctx, session, plan->mech, *key); !init) return init.error();
    raw = signData(ctx, session, plan->signInput);
  }
  if (!raw) return raw.error();

  SignResult out;
  if (plan->ecdsaDER) {
    auto der = RawECDSAToDER(*raw);
    if (!der) return der.error();
    out.Sig = std::move(*der);
  } else {
    out.Sig = std::move(*raw);
  }
  auto fp = platform::sha256(*cert);
  if (!fp) return fp.error();
  out.SigFormat = std::move(plan->sigFormat);
  out.LogicalMech = std::move(plan->logical);
  out.P11Mech = std::move(plan->p11Mech);
  out.CertDER = std::move(*cert);
  out.CertFP = codec::hexEncode(*fp);
  return out;
}

}  // namespace velora::p11
