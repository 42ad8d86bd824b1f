// /enc/sign: the card signs with its authentication or signature key, one
// signature at a time.
#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/jsonread.hpp"
#include "httpserver/envelope.hpp"
#include "httpserver/server.hpp"
#include "httpserver/sign_internal.hpp"
#include "logging/logging.hpp"

namespace velora::httpserver {

void writeSignError(Response& w, const Error& e) {
  if (e.is(p11::ErrPinCancelled())) return writeError(w, 400, p11::ErrPinCancelled().message());
  if (e.is(p11::ErrPinBlocked())) return writeError(w, 403, p11::ErrPinBlocked().message());
  if (e.is(p11::ErrPinNotAskable())) return writeError(w, 500, p11::ErrPinNotAskable().message());
  if (e.is(card::ErrCardBusy())) return writeError(w, 503, "card busy");
  writeError(w, 500, e.message());
}

void Server::handleEncSign(const Request& r, Response& w) const {
  if (r.method != "POST") return writeError(w, 405, "method not allowed");

  encPayload p;
  // The op sits inside the sealed payload and is unknown until that opens, so both contexts are
  // offered.
  static constexpr std::string_view kAADs[] = {"req:/enc/sign:auth", "req:/enc/sign:sign"};
  if (auto d = openRequest(r, p, kAADs); !d) {
    logging::Errorf("POST /enc/sign decrypt error: {}", d.error().message());
    return writeError(w, 401, d.error().message());
  }
  if (p.Op != "auth" && p.Op != "sign") return writeError(w, 400, "invalid op");
  if (p.TBSB64.empty()) return writeError(w, 400, "tbs_b64 required");

  std::string digest;
  // An explicit digest_alg wins: "SHA256" beside mechanism "ECDSA-SHA384" gives SHA256, and even
  // an unknown mechanism then passes. With both empty the digest is SHA384.
  if (!p.DigestAlg.empty()) {
    digest = p.DigestAlg;  // "mechanism" is not looked at
  } else if (p.Mechanism.empty()) {
    digest = "SHA384";
  } else if (p.Mechanism == "ECDSA-SHA256") {
    digest = "SHA256";
  } else if (p.Mechanism == "ECDSA-SHA384") {
    digest = "SHA384";
  } else {
    return writeError(w, 400, "unsupported mechanism");
  }
  // Case matters: "sha256" is refused. Only a digest_alg from the request can fail here, since the
  // mechanism branches assign supported names.
  if (digest != "SHA256" && digest != "SHA384") return writeError(w, 400, "unsupported digest_alg");

  const std::string keyName = p.Op == "sign" ? "sign" : "auth";
  // The op alone picks the key; the optional key field can only confirm it, in any letter case:
  // with op "sign", "SIGN" passes and "auth" does not.
  if (!p.Key.empty() && !velora::json::equalFold(p.Key, keyName)) return writeError(w, 400, "key does not match op");
  const auto& keyID = keyName == "sign" ? p11::SignKeyID : p11::AuthKeyID;

  // Never waits: a second signature while one is under way is refused.
  if (!signSem.try_acquire()) return writeError(w, 429, "another sign request is in progress");
  // Permit releases but does not acquire, so it must follow a successful try_acquire. Every return
  // from here on, the 400s below included, frees the slot.
  Permit permit(signSem);

  auto tbs = decodeB64(p.TBSB64);
  if (!tbs) return writeError(w, 400, "invalid base64");
  // Prehashed input is the digest itself, so 32 bytes sent with the default SHA384, which needs
  // 48, are refused.
  if (p.Prehashed && tbs->size() != (digest == "SHA256" ? 32u : 48u)) {
    return writeError(w, 400, "prehashed digest length mismatch");
  }

  logging::Infof("POST /enc/sign key={} digest={} prehashed={}", keyName, digest, p.Prehashed);
  card::SignContext ctx;
  if (const auto origin = r.headers.find("Origin")) ctx.origin = *origin;
  // Taken after the checks, so that they use up none of the wait for a card another operation
  // holds.
  ctx.deadline = readDeadline();
  auto res = p11->Sign(keyID, *tbs, digest, p.Prehashed, ctx);
  if (!res) {
    logging::Errorf("POST /enc/sign error: {}", res.error().message());
    return writeSignError(w, res.error());
  }

  auto reply = json::Value::record();
  reply.set("signature_format", res->SigFormat);
  reply.set("signature_b64", codec::base64Encode(res->Sig));
  reply.set("cert_der_b64", codec::base64Encode(res->CertDER));
  reply.set("cert_fp_sha256", res->CertFP);
  reply.set("key", keyName);
  reply.set("mechanism", res->LogicalMech);
  if (!res->P11Mech.empty()) reply.set("pkcs11_mechanism", res->P11Mech);
  if (!p.RequestID.empty()) reply.set("request_id", p.RequestID);
  // The reply is bound to the op as the request was, for example "resp:/enc/sign:auth".
  writeEncrypted(w, std::move(reply), "resp:/enc/sign:" + p.Op, p);
}

}  // namespace velora::httpserver
