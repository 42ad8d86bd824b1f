/*
 * Builds the sealed body a client posts to a card route and opens the sealed answer, with one key
 * for both directions. sealRequest encodes the payload, encrypts it and puts nonce and ciphertext
 * into a JSON object; openReply reads the same two fields back and decrypts them. Path and op are
 * bound into both as associated data, so the caller gives openReply the pair it sealed with.
 */
#include "sealing.hpp"

#include <chrono>

#include "base/codec.hpp"
#include "base/jsonread.hpp"
#include "cryptobox/cryptobox.hpp"
#include "httpserver/json.hpp"
#include "platform/platform.hpp"

namespace velora::bench {

Result<platform::SecretBytes> keyFromEnv() {
  auto text = platform::getEnv("VELORA_HELPER_AES_KEY_B64");
  if (!text || text->empty()) return Error("VELORA_HELPER_AES_KEY_B64 is not set");
  auto key = codec::base64Decode(*text);
  if (!key) return Error::wrap("key: ", key.error());
  return platform::SecretBytes(std::move(*key));
}

std::string readOp(std::string_view path) {
  if (path == "/enc/read/identity") return "read:identity";
  if (path == "/enc/read/address") return "read:address";
  if (path == "/enc/read/person") return "read:identity+address";
  if (path == "/enc/read/photo") return "read:photo";
  if (path == "/enc/read/certs") return "read:certs";
  return "";
}

Result<std::string> sealRequest(const platform::SecretBytes& key, std::string_view path,
                                const httpserver::encPayload& p) {
  const std::string payload = httpserver::json::Encode(httpserver::payloadJSON(p), true);
  // For /enc/read/photo with op read:photo this is "req:/enc/read/photo:read:photo". Decryption
  // succeeds only if the other side rebuilds exactly these bytes, so a body sealed for one route
  // does not open under another.
  const std::string aad = "req:" + std::string(path) + ":" + p.Op;
  auto env = cryptobox::EncryptAAD(key.span(), codec::asBytes(payload), codec::asBytes(aad));
  if (!env) return Error::wrap("seal: ", env.error());
  auto body = httpserver::json::Value::record();
  body.set("nonce_b64", env->NonceB64);
  body.set("ciphertext_b64", env->CiphertextB64);
  return httpserver::json::Encode(body, false);
}

Result<std::string> openReply(const platform::SecretBytes& key, std::string_view path, std::string_view op,
                              std::string_view body) {
  cryptobox::Envelope reply;
  const json::Field fields[] = {{"nonce_b64", &reply.NonceB64}, {"ciphertext_b64", &reply.CiphertextB64}};
  if (!json::readObject(body, fields, json::Trailing::Forbidden)) return Error("reply is not an envelope");
  // The differing prefix keeps a request envelope from opening as a reply, even under the same
  // key, path and op.
  const std::string aad = "resp:" + std::string(path) + ":" + std::string(op);
  auto plain = cryptobox::DecryptAAD(key.span(), &reply, codec::asBytes(aad));
  if (!plain) return Error::wrap("open reply: ", plain.error());
  return std::string(plain->begin(), plain->end());
}

std::int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace velora::bench
