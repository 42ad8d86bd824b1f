// /enc/read/evidence: what the card holds to prove its data, raw, for the
// web application's server to check. The helper checks none of it: a reply
// from this machine proves nothing by itself, the card's signatures in it do.
#include <optional>
#include <utility>

#include "base/codec.hpp"
#include "httpserver/envelope.hpp"
#include "httpserver/server.hpp"
#include "logging/logging.hpp"

namespace velora::httpserver {

void Server::handleEncReadEvidence(const Request& r, Response& w) const {
  static constexpr std::string_view kPath = "/enc/read/evidence", kOp = "read:evidence";
  encPayload p;
  if (!acceptRead(r, w, kPath, kOp, p)) return;

  // The challenge is checked before the card is touched: a chip answers
  // only so many of them without a PIN, and none is spent on a bad one.
  codec::Bytes challenge;
  if (!p.ChallengeB64.empty()) {
    auto decoded = codec::base64Decode(p.ChallengeB64);
    if (!decoded || decoded->size() != card::kChallengeSize) {
      return writeError(w, 400, "challenge_b64 must be standard base64 of 48 bytes");
    }
    challenge = std::move(*decoded);
  }

  auto ev = p11->ReadEvidence(p.Photo.value_or(true), challenge, readDeadline());
  if (!ev) {
    if (ev.error().is(card::ErrCardBusy())) {
      logging::Errorf("read evidence error: {}", ev.error().message());
      return writeError(w, 503, "card busy");
    }
    // The message names the object that failed ("SIGN_DATA_FILE: data
    // object not found"), so that the caller can tell which one.
    const std::string message = "read evidence error: " + ev.error().message();
    logging::Errorf("{}", message);
    return writeError(w, 500, message);
  }

  auto reply = json::Value::map();
  const auto put = [&](const char* key, const std::optional<codec::Bytes>& bytes) {
    if (bytes) reply.set(key, codec::base64Encode(*bytes));
  };
  reply.set("identity_file_b64", codec::base64Encode(ev->IdentityFile));
  reply.set("identity_sig_b64", codec::base64Encode(ev->IdentitySig));
  reply.set("address_file_b64", codec::base64Encode(ev->AddressFile));
  reply.set("address_sig_b64", codec::base64Encode(ev->AddressSig));
  reply.set("rrn_cert_b64", codec::base64Encode(ev->RRNCert));
  put("photo_b64", ev->Photo);
  put("card_data_b64", ev->CardData);
  put("basic_key_b64", ev->BasicKey);
  put("challenge_sig_b64", ev->ChallengeSig);
  writeEncrypted(w, std::move(reply), "resp:/enc/read/evidence:read:evidence", p);
}

}  // namespace velora::httpserver
