// velora-call: a small client of the helper's encrypted API.
//
//   velora-call [--port N] [--key-b64 K] [--origin O] PATH [field=value ...]
//   velora-call --help | --version
//
// Seals the payload (with "iat" now) under the route's request AAD, posts it,
// opens the reply under the response AAD, checks that it answers this very
// request (its "request_nonce_b64") and prints its JSON. The key comes
// from --key-b64 or VELORA_HELPER_AES_KEY_B64; --origin stands in for the
// Origin a browser puts on a page's request (a sign-in needs one). Plain routes (/health,
// /status) are fetched with GET and printed as they come.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/jsonread.hpp"
#include "cryptobox/cryptobox.hpp"
#include "httpserver/envelope.hpp"
#include "httpserver/version.hpp"
#include "platform/crypto.hpp"
#include "i18n/i18n.hpp"
#include "platform/platform.hpp"
#include "platform/ui_language.hpp"

using namespace velora;
namespace http = boost::beast::http;

namespace {

// The synopsis is a command to type and stays as it is; the rest is for a
// person, in the user's language.
std::string usageText() {
  return i18n::tr("Usage:") + "\n  velora-call [--port N] [--key-b64 K] [--origin O] PATH [field=value ...]\n" +
         "  velora-call --help | --version\n" +
         // TRANSLATORS: keep the command lines, paths and field names as they are, and the columns.
         i18n::tr("  PATH    /health, /status, /enc/read/identity, /enc/read/address, /enc/read/person,\n"
                  "          /enc/read/photo, /enc/read/certs, /enc/read/evidence, /enc/sign or /enc/authenticate\n"
                  "  fields  op (auth or sign, for /enc/sign), tbs_b64, mechanism, digest_alg,\n"
                  "          prehashed (true/false), request_id, iat,\n"
                  "          photo (true/false) and challenge_b64 (48 bytes) for /enc/read/evidence,\n"
                  "          challenge (44 to 256 characters of base64) for /enc/authenticate\n"
                  "  --port N     the helper's port (default 17654)\n"
                  "  --key-b64 K  the key shared with the helper, base64 of 32 bytes\n"
                  "               (default: VELORA_HELPER_AES_KEY_B64)\n"
                  "  --origin O   the Origin header, as a browser sends the page's (https://host[:port])\n"
                  "example: velora-call /enc/sign op=auth tbs_b64=aGVsbG8= digest_alg=SHA256\n"
                  "         velora-call /enc/read/evidence photo=false challenge_b64=$(openssl rand -base64 48)\n"
                  "         velora-call --origin https://app.example.be /enc/authenticate challenge=$(openssl rand -base64 32)\n");
}

// A malformed command line: the usage on standard error, status 2.
int usage() {
  std::fputs(usageText().c_str(), stderr);
  return 2;
}

// Messages go to stderr, so stdout holds nothing but the helper's reply and can be piped.
int fail(const std::string& msg) {
  std::fprintf(stderr, "velora-call: %s\n", msg.c_str());
  return 1;
}

// The op each read route expects; /enc/sign takes it from the fields.
const std::map<std::string, std::string> kReadOps = {
    {"/enc/read/identity", "read:identity"},
    {"/enc/read/address", "read:address"},
    {"/enc/read/person", "read:identity+address"},
    {"/enc/read/photo", "read:photo"},
    {"/enc/read/certs", "read:certs"},
    {"/enc/read/evidence", "read:evidence"},
    {"/enc/authenticate", "authenticate"},
};
constexpr std::string_view kSignPath = "/enc/sign";
// AES-256: the helper takes no other key.
constexpr std::size_t kKeyBytes = 32;

bool plainPath(std::string_view path) { return path == "/health" || path == "/status"; }

// Both halves of the additional data a refused envelope was sealed under:
// the helper cannot tell which one it did not expect.
std::string authFailedHint() {
  return i18n::tr(
      "the key does not match the helper's, or the route and op sealed are not the ones it expects there (both "
      "are in the additional data; velora-keys check prints the SHA-256 of the helper's key)");
}

// Holds any HTTP answer, whatever its status. Only a failure to get an answer at all becomes an
// Error in exchange(), so callers must check the status themselves.
struct Reply {
  int status = 0;
  std::string body;
};

Result<Reply> exchange(unsigned port, http::verb method, const std::string& path, const std::string& body,
                       const std::string& origin = "") {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::ip::tcp::socket sock(io);
    boost::asio::connect(sock, resolver.resolve("127.0.0.1", std::to_string(port)));
    http::request<http::string_body> req(method, path, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (method == http::verb::post) req.set(http::field::content_type, "application/json");
    if (!origin.empty()) req.set(http::field::origin, origin);
    req.body() = body;
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(sock, buf, parser);
    return Reply{static_cast<int>(parser.get().result_int()), parser.get().body()};
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::connection_refused) {
      return Error(i18n::tr("nothing answers on 127.0.0.1:{port}: is the helper running on port {port}?",
                            {{"port", std::to_string(port)}}));
    }
    return Error(e.what());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  i18n::use(platform::userLanguage());
  unsigned port = 17654;
  std::string keyB64 = platform::getEnv("VELORA_HELPER_AES_KEY_B64").value_or("");
  std::string origin;
  int i = 1;
  for (; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help" || a == "-help") {
      std::fputs(usageText().c_str(), stdout);
      return 0;
    }
    if (a == "--version" || a == "-version") {
      std::printf("velora-call %s\n", httpserver::Version);
      return 0;
    }
    if (a == "--port" || a == "-port" || a == "--key-b64" || a == "-key-b64" || a == "--origin" || a == "-origin") {
      if (i + 1 >= argc) return fail(i18n::tr("{flag} needs a value", {{"flag", a}}));
      const std::string v = argv[++i];
      if (a.find("port") != std::string::npos) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || v.find_first_not_of("0123456789") != std::string::npos || n < 1 ||
            n > 65535) {
          return fail(i18n::tr("--port needs a port number from 1 to 65535, not \"{value}\"", {{"value", v}}));
        }
        port = static_cast<unsigned>(n);
      } else if (a.find("origin") != std::string::npos) {
        origin = v;
      } else {
        keyB64 = v;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "velora-call: %s\n", i18n::tr("unknown option {option}", {{"option", a}}).c_str());
      return usage();
    } else {
      break;
    }
  }
  if (i >= argc) return usage();
  const std::string path = argv[i++];
  // A path the helper does not serve would only come back as a 404, or as a
  // 401 that looks like a wrong key: refused here, before anything is sent.
  const auto readOp = kReadOps.find(path);
  if (!plainPath(path) && readOp == kReadOps.end() && path != kSignPath) {
    return fail(i18n::tr("unknown path {path}: the helper serves /health, /status, /enc/read/identity, "
                         "/enc/read/address, /enc/read/person, /enc/read/photo, /enc/read/certs, "
                         "/enc/read/evidence, /enc/sign and /enc/authenticate",
                         {{"path", path}}));
  }

  if (plainPath(path)) {
    if (i < argc) return fail(i18n::tr("{path} takes no fields", {{"path", path}}));
    auto r = exchange(port, http::verb::get, path, "");
    if (!r) return fail(r.error().message());
    std::fputs(r->body.c_str(), stdout);
    return r->status == 200 ? 0 : 1;
  }

  httpserver::encPayload p;
  if (readOp != kReadOps.end()) p.Op = readOp->second;
  p.Iat = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (; i < argc; i++) {
    std::string f = argv[i];
    auto eq = f.find('=');
    if (eq == std::string::npos) return usage();
    std::string k = f.substr(0, eq), v = f.substr(eq + 1);
    if (k == "op") p.Op = v;
    else if (k == "tbs_b64") p.TBSB64 = v;
    else if (k == "key") p.Key = v;
    else if (k == "mechanism") p.Mechanism = v;
    else if (k == "digest_alg") p.DigestAlg = v;
    else if (k == "prehashed") p.Prehashed = v == "true";
    else if (k == "request_id") p.RequestID = v;
    else if (k == "photo") p.Photo = v == "true";
    else if (k == "challenge_b64") p.ChallengeB64 = v;
    else if (k == "challenge") p.Challenge = v;
    else if (k == "iat") p.Iat = std::strtoll(v.c_str(), nullptr, 10);
    else return fail(i18n::tr("unknown field {field}", {{"field", k}}));
  }
  // The op is half of the additional data: one the route does not take
  // would be refused as if the key were wrong.
  if (readOp != kReadOps.end() && p.Op != readOp->second) {
    return fail(i18n::tr("{path} is sealed with op={op}; leave op out", {{"path", path}, {"op", readOp->second}}));
  }
  if (path == kSignPath && p.Op != "auth" && p.Op != "sign") {
    return fail(i18n::tr("/enc/sign needs op=auth (the authentication key) or op=sign (the signature key)"));
  }

  if (keyB64.empty()) return fail(i18n::tr("no key: pass --key-b64 or set VELORA_HELPER_AES_KEY_B64"));
  auto key = codec::base64Decode(keyB64);
  if (!key) return fail("key: " + key.error().message());
  platform::SecretBytes secretKey(std::move(*key));
  if (secretKey.span().size() != kKeyBytes) {
    return fail(i18n::tr("the key is {n} bytes, want 32: the key shared with the helper is base64 of 32 bytes",
                         {{"n", std::to_string(secretKey.span().size())}}));
  }

  const std::string payload = httpserver::json::Encode(httpserver::payloadJSON(p), true);
  const std::string reqAAD = "req:" + path + ":" + p.Op;
  auto env = cryptobox::EncryptAAD(secretKey.span(), codec::asBytes(payload), codec::asBytes(reqAAD));
  if (!env) return fail("seal: " + env.error().message());
  auto body = httpserver::json::Value::record();
  body.set("nonce_b64", env->NonceB64);
  body.set("ciphertext_b64", env->CiphertextB64);

  auto r = exchange(port, http::verb::post, path, httpserver::json::Encode(body, false), origin);
  if (!r) return fail(r.error().message());
  if (r->status != 200) {
    std::fputs(r->body.c_str(), stderr);
    std::string error;
    const json::Field errorField[] = {{"error", &error}};
    if (r->status == 401 && json::readObject(r->body, errorField, json::Trailing::Ignored) &&
        error == "cipher: message authentication failed") {
      return fail(authFailedHint());
    }
    return 1;
  }
  cryptobox::Envelope reply;
  const json::Field fields[] = {{"nonce_b64", &reply.NonceB64}, {"ciphertext_b64", &reply.CiphertextB64}};
  if (!json::readObject(r->body, fields, json::Trailing::Forbidden)) return fail(i18n::tr("reply is not an envelope"));
  const std::string respAAD = "resp:" + path + ":" + p.Op;
  auto plain = cryptobox::DecryptAAD(secretKey.span(), &reply, codec::asBytes(respAAD));
  if (!plain) return fail("open reply: " + plain.error().message());
  // The AAD names only the route: the nonce echoed inside is what says that
  // this reply answers this request, not an older one.
  std::string echoed;
  const json::Field echo[] = {{"request_nonce_b64", &echoed}};
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (!json::readObject(text, echo, json::Trailing::Forbidden) || echoed != env->NonceB64) {
    return fail(i18n::tr("reply does not answer this request"));
  }
  std::fwrite(plain->data(), 1, plain->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
