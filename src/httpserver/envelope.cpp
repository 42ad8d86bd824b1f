/*
 * Opens sealed requests and seals their replies with the shared key. Server::openRequest has
 * decryptEnvelope fill an encPayload, then adds the normalised origin and applies the rules for
 * dated and replayed requests. The same encPayload must later reach writeEncrypted, which copies
 * its nonce and origin into the sealed reply. The other two functions decode base64 text and write
 * a payload back as JSON.
 */
#include "httpserver/envelope.hpp"

#include "base/jsonread.hpp"
#include "config/config.hpp"
#include "cryptobox/cryptobox.hpp"
#include "httpserver/server.hpp"
#include "logging/logging.hpp"
#include "secret/secret.hpp"

namespace velora::httpserver {

namespace {

// Whether `iat` lies within the window around `now`, both ends included. The
// difference is taken in 128 bits, so no value can wrap around.
bool fresh(std::int64_t iat, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const __int128 nowNs = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const __int128 ageNs = nowNs - static_cast<__int128>(iat) * 1000000000;
  const __int128 window = static_cast<__int128>(duration_cast<nanoseconds>(maxEnvelopeAge).count());
  // With now at 1300.5 s, an iat of 1000 is 300.5 s old and refused, while 1001 (299.5 s) and 1600
  // (-299.5 s) pass.
  return ageNs <= window && ageNs >= -window;
}

}  // namespace

Result<void> decryptEnvelope(const Request& r, encPayload& p, std::span<const std::string_view> aads,
                             std::chrono::system_clock::time_point now) {
  cryptobox::Envelope env;
  const velora::json::Field envFields[] = {{"nonce_b64", &env.NonceB64}, {"ciphertext_b64", &env.CiphertextB64}};
  // The transport hands over at most maxEnvelopeBytes; a value that does not
  // end within them fails to parse. Whatever follows the value is not read.
  if (!velora::json::readObject(r.body, envFields, velora::json::Trailing::Ignored)) return Error("invalid JSON");

  auto key = secret::SharedKey();
  if (!key) {
    // The reason names the user's folder; a web page is not told it.
    if (key.error().message().starts_with(secret::kSharesUnavailable)) {
      logging::Errorf("shared key: {}", key.error().message());
      return Error(secret::kSharesUnavailable);
    }
    return key.error();
  }

  // Returned as it stands when aads is empty; otherwise each attempt overwrites it, so the caller
  // sees the error of the last AAD tried.
  Result<codec::Bytes> plain = Error("cipher: message authentication failed");
  for (std::string_view aad : aads) {
    plain = cryptobox::DecryptAAD(key->span(), &env, codec::asBytes(aad));
    if (plain) break;
  }
  if (!plain) return plain.error();

  // Only a view into plain, which must stay alive until the fields have been read.
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  const velora::json::Field fields[] = {
      {"op", &p.Op},
      {"tbs_b64", &p.TBSB64},
      {"key", &p.Key},
      {"mechanism", &p.Mechanism},
      {"digest_alg", &p.DigestAlg},
      {"prehashed", &p.Prehashed},
      {"request_id", &p.RequestID},
      {"photo", &p.Photo},
      {"challenge_b64", &p.ChallengeB64},
      {"challenge", &p.Challenge},
      {"iat", &p.Iat},
  };
  if (!velora::json::readObject(text, fields, velora::json::Trailing::Forbidden)) return Error("invalid payload");

  // An iat of 0 skips the window here; openRequest decides whether an undated request is
  // acceptable.
  if (p.Iat != 0 && !fresh(p.Iat, now)) return Error("stale or future-dated request");
  auto nonce = codec::base64Decode(env.NonceB64);
  // Kept as raw bytes: openRequest hands them to the replay guard and writeEncrypted encodes them
  // again for the reply.
  if (nonce) p.Nonce.assign(reinterpret_cast<const char*>(nonce->data()), nonce->size());
  return {};
}

Result<void> Server::openRequest(const Request& r, encPayload& p, std::span<const std::string_view> aads) const {
  // One clock reading serves both the freshness check and the replay guard, so the two judge the
  // same instant.
  const auto t = now();
  if (auto d = decryptEnvelope(r, p, aads, t); !d) return d;
  // A missing or empty header leaves p.Origin unset, and writeEncrypted then omits
  // "request_origin".
  if (const auto origin = r.headers.find("Origin"); origin && !origin->empty()) {
    p.Origin = config::normaliseOrigin(*origin);
  }
  if (p.Iat == 0) {
    if (cfg.RequireIat) return Error("missing iat");
    return {};  // an undated request is not remembered: it never goes stale either
  }
  // Comes last, so a request that failed to open or was stale is never handed to the guard.
  if (!replay.admit(p.Nonce, p.Iat, t)) return Error("replayed request");
  return {};
}

void writeEncrypted(Response& w, json::Value reply, std::string_view aad, const encPayload& request) {
  auto key = secret::SharedKey();
  if (!key) return writeError(w, 500, "encryption key unavailable");
  // On a record this lands after the route's own members; on a map it is sorted in among them. A
  // reply that is neither would lose its content, as set() first turns it into an empty record.
  reply.set("request_nonce_b64", codec::base64Encode(codec::asBytes(request.Nonce)));
  if (request.Origin) reply.set("request_origin", *request.Origin);
  const std::string text = json::Encode(reply, /*escapeHTML=*/true);
  auto env = cryptobox::EncryptAAD(key->span(), codec::asBytes(text), codec::asBytes(aad));
  if (!env) return writeError(w, 500, "encrypt failed");
  // A record, so the nonce is written first; a map would sort "ciphertext_b64" ahead of it.
  auto out = json::Value::record();
  out.set("nonce_b64", env->NonceB64);
  out.set("ciphertext_b64", env->CiphertextB64);
  writeJSON(w, 200, out);
}

Result<codec::Bytes> decodeB64(std::string_view text) {
  if (text.empty()) return Error("empty");
  // "TWE=" decodes here; "TWE" fails and is left to the unpadded attempt, whose error is the one
  // returned if both fail.
  auto padded = codec::base64Decode(text, codec::Padding::Required);
  if (padded) return padded;
  return codec::base64Decode(text, codec::Padding::None);
}

json::Value payloadJSON(const encPayload& p) {
  auto v = json::Value::record();
  v.set("op", p.Op);
  if (!p.TBSB64.empty()) v.set("tbs_b64", p.TBSB64);
  if (!p.Key.empty()) v.set("key", p.Key);
  if (!p.Mechanism.empty()) v.set("mechanism", p.Mechanism);
  if (!p.DigestAlg.empty()) v.set("digest_alg", p.DigestAlg);
  if (p.Prehashed) v.set("prehashed", true);
  if (!p.RequestID.empty()) v.set("request_id", p.RequestID);
  // Written even when false, because leaving it out means true.
  if (p.Photo) v.set("photo", *p.Photo);
  if (!p.ChallengeB64.empty()) v.set("challenge_b64", p.ChallengeB64);
  if (!p.Challenge.empty()) v.set("challenge", p.Challenge);
  if (p.Iat != 0) v.set("iat", p.Iat);
  return v;
}

}  // namespace velora::httpserver
