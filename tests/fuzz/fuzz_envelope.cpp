// The body of a card route, as a web page posts it: the envelope's JSON, its
// base64, the AES-GCM opening under a fixed key, the payload's JSON and the
// checks on "op" and "iat" that follow. Each input is tried twice: as the body
// itself (the seeds are valid envelopes, so mutations of their outer JSON get
// past the tag), and sealed as a payload, so that the payload reader sees
// every mutation too.
//
// The seeds in corpus/envelope are written by this program:
//   VELORA_FUZZ_WRITE_SEEDS=tests/fuzz/corpus/envelope build-fuzz/bin/fuzz_envelope
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "base/jsonread.hpp"
#include "httpserver/envelope.hpp"
#include "httpserver/replay_guard.hpp"
#include "platform/crypto.hpp"
#include "platform/platform.hpp"
#include "secret/secret.hpp"

using namespace velora;
using httpserver::encPayload;

namespace {

// The bytes 00 01 .. 1F, as the helper reads them from its environment.
constexpr const char* kKeyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::int64_t kNowUnix = 1760000000;
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(kNowUnix)};
constexpr std::string_view kSignAADs[] = {"req:/enc/sign:auth", "req:/enc/sign:sign"};
constexpr std::string_view kReadAAD[] = {"req:/enc/read/identity:read:identity"};

std::string b64(std::span<const std::uint8_t> b) { return codec::base64Encode(b); }

// The body a client posts: `payload` sealed under `aad` with a nonce taken
// from `nonceSeed`, so that the same input gives the same body.
std::string seal(std::string_view payload, std::string_view aad, std::uint8_t nonceSeed) {
  auto key = secret::SharedKey();
  if (!key) __builtin_trap();
  std::uint8_t nonce[platform::kGcmNonceSize];
  for (std::size_t i = 0; i < sizeof nonce; i++) nonce[i] = static_cast<std::uint8_t>(nonceSeed + i);
  auto sealed = platform::aesGcmSeal(key->span(), nonce, codec::asBytes(payload), codec::asBytes(aad));
  if (!sealed) __builtin_trap();
  return R"({"nonce_b64":")" + b64(nonce) + R"(","ciphertext_b64":")" + b64(*sealed) + "\"}";
}

// What a route does with an opened payload, and what must hold of it.
void afterOpening(const encPayload& p) {
  if (p.Iat != 0 && (p.Iat < kNowUnix - 300 || p.Iat > kNowUnix + 300)) __builtin_trap();
  if (json::toValidUTF8(p.Op) != p.Op) __builtin_trap();
  if (p.Op == "auth" || p.Op == "sign") {
    (void)httpserver::decodeB64(p.TBSB64);
    (void)json::equalFold(p.Key, p.Op);
  }
  if (p.Iat != 0) {
    httpserver::ReplayGuard guard(httpserver::maxEnvelopeAge * 2, 4);
    if (!guard.admit(p.Nonce, p.Iat, kNow)) __builtin_trap();  // a first sighting
    if (guard.admit(p.Nonce, p.Iat, kNow)) __builtin_trap();   // the replay
  }
}

Result<void> openBody(const std::string& body, std::span<const std::string_view> aads, encPayload& p) {
  httpserver::Request r;
  r.method = "POST";
  r.body = body.substr(0, httpserver::maxEnvelopeBytes);
  return httpserver::decryptEnvelope(r, p, aads, kNow);
}

void writeSeeds(const std::string& dir) {
  const std::pair<const char*, std::string> payloads[] = {
      {"sign", R"({"op":"sign","tbs_b64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","key":"sign",)"
               R"("mechanism":"ECDSA-SHA256","prehashed":true,"request_id":"r1","iat":1760000000})"},
      {"auth", R"({"op":"auth","tbs_b64":"aGVsbG8","digest_alg":"SHA384","iat":1759999800})"},
      {"undated", R"({"op":"sign","tbs_b64":"aGVsbG8="})"},
      {"stale", R"({"op":"auth","tbs_b64":"aGVsbG8=","iat":1759999000})"},
      {"escapes", R"({"op":"\u0073ign","tbs_b64":"aGVsbG8=","Key":"SIGN","request_id":"\ud83d\ude00"})"},
  };
  int n = 0;
  for (const auto& [name, payload] : payloads) {
    // The envelope, for the body as it comes, and the payload, for the
    // sealed path.
    std::ofstream(dir + "/envelope-" + name, std::ios::binary) << seal(payload, kSignAADs[1], 0);
    std::ofstream(dir + "/payload-" + name, std::ios::binary) << payload;
    n++;
  }
  std::ofstream(dir + "/envelope-read", std::ios::binary)
      << seal(R"({"op":"read:identity","iat":1760000100})", kReadAAD[0], 7);
  std::exit(n > 0 ? 0 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!platform::setEnv(secret::kKeyEnvVar, kKeyB64)) std::abort();
  if (auto dir = platform::getEnv("VELORA_FUZZ_WRITE_SEEDS"); dir && !dir->empty()) writeSeeds(*dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The input as the body: one of the two routes' sets of AADs.
  for (auto aads : {std::span<const std::string_view>(kSignAADs), std::span<const std::string_view>(kReadAAD)}) {
    encPayload p;
    if (openBody(input, aads, p)) afterOpening(p);
  }

  // The input as the payload of a valid envelope: it opens whatever it says.
  const bool read = size % 2 == 1;
  using AADs = std::span<const std::string_view>;
  const AADs aads = read ? AADs(kReadAAD) : AADs(kSignAADs);
  const std::string body = seal(input, read ? kReadAAD[0] : kSignAADs[1], size > 0 ? data[0] : 0);
  encPayload p;
  auto opened = openBody(body, aads, p);
  if (!opened && opened.error().message() == platform::kAuthFailedMessage) __builtin_trap();
  if (opened) afterOpening(p);
  return 0;
}
