// The encrypted exchange shared by every card route: the request payload
// sealed under the shared key and the route's request AAD, the reply sealed
// under the response AAD.
//
//   encPayload p;
//   const std::string_view aads[] = {"req:/enc/read/photo:read:photo"};
//   if (auto r = decryptEnvelope(req, p, aads, now()); !r) -> 401 with r.error().message()
//   writeEncrypted(w, reply, "resp:/enc/read/photo:read:photo");
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/result.hpp"
#include "httpserver/json.hpp"
#include "httpserver/transport.hpp"

namespace velora::httpserver {

// How much of a request body is read at most.
inline constexpr std::size_t maxEnvelopeBytes = kMaxBodyBytes;
// The freshness window on either side of "iat".
inline constexpr std::chrono::seconds maxEnvelopeAge{300};

// The plaintext of every request.
struct encPayload {
  std::string Op;
  std::string TBSB64;
  std::string Key;
  std::string Mechanism;
  std::string DigestAlg;
  bool Prehashed = false;
  std::string RequestID;
  std::optional<bool> Photo;  // evidence: whether the photo comes along (true when not given)
  std::string ChallengeB64;   // evidence: 48 bytes for the chip to sign, in standard base64
  std::string Challenge;      // authenticate: the server's nonce, as text
  std::int64_t Iat = 0;  // Unix seconds; 0 means not given
  std::string Nonce;     // the envelope's nonce (raw bytes), for the replay guard
  // The request's Origin as the allow-list normalises it; none when the
  // request had none (a program on this computer, not a page).
  std::optional<std::string> Origin;
};

// Reads the envelope from the body, opens it with the first of `aads` that
// works, reads the payload and checks its freshness against `now`. The
// error's message is meant for the caller (401): without provisioned key
// shares it is "key shares unavailable", and the path and reason go to the
// log instead.
Result<void> decryptEnvelope(const Request& r, encPayload& p, std::span<const std::string_view> aads,
                             std::chrono::system_clock::time_point now);

// Seals `reply` (compact JSON with HTML escaping) under the response AAD and
// writes the envelope with 200; on failure writes the 500 error object.
// The reply first gets "request_nonce_b64", the nonce of the envelope of
// `request`: the AAD names only the route, so this is what binds a reply to
// the one request it answers (an older reply cannot stand in for it). Then
// "request_origin", the page that asked, when it had an origin: the site's
// server, which sealed the request, refuses a reply another page obtained
// by relaying its envelope (only the browser sets Origin, not the page).
void writeEncrypted(Response& w, json::Value reply, std::string_view aad, const encPayload& request);

// Lenient base64 for "tbs_b64": padded, else unpadded; "empty" for "".
Result<codec::Bytes> decodeB64(std::string_view text);

// The payload written back as JSON ("op" always, the rest when set): what a
// client seals.
json::Value payloadJSON(const encPayload& p);

}  // namespace velora::httpserver
