// /enc/authenticate: a sign-in bound to the page that asks. The card's
// authentication key signs hash(origin) || hash(challenge), where the origin
// is the one the browser put on the request (a page cannot forge it) and the
// challenge the site's server's nonce. The reply is a Web eID authentication
// token ("web-eid:1.0"), so that a site's Web eID validation library checks
// it unchanged, against its own origin.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/der.hpp"
#include "httpserver/envelope.hpp"
#include "httpserver/server.hpp"
#include "httpserver/sign_internal.hpp"
#include "logging/logging.hpp"
#include "platform/crypto.hpp"

namespace velora::httpserver {

namespace {

constexpr std::string_view kPath = "/enc/authenticate", kOp = "authenticate";
constexpr std::size_t kMinChallenge = 44;  // 32 bytes in base64
constexpr std::size_t kMaxChallenge = 256;

// What the token's "algorithm" names follows the card's key: the key's own
// curve size and the hash that goes with it.
struct TokenAlgorithm {
  std::string_view name;    // "ES384", "ES256", "RS256"
  std::string_view digest;  // the card client's digest name
  std::size_t ecHalf = 0;   // ECDSA: each of r and s, in bytes; 0 for RSA
};

constexpr TokenAlgorithm kES384{"ES384", "SHA384", 48};
constexpr TokenAlgorithm kES256{"ES256", "SHA256", 32};
constexpr TokenAlgorithm kRS256{"RS256", "SHA256", 0};

bool sameBytes(std::span<const unsigned char> a, std::initializer_list<unsigned char> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The algorithm for the key of a certificate (X.509: tbsCertificate's
// subjectPublicKeyInfo, the seventh element counting the optional version):
// RSA, or EC on P-256 or P-384; nothing for any other key.
std::optional<TokenAlgorithm> algorithmOfCertificate(std::span<const unsigned char> certificate) {
  auto cert = der::next(certificate);
  if (!cert || cert->tag != der::kSequence) return std::nullopt;
  auto tbs = der::next(cert->content);
  if (!tbs || tbs->tag != der::kSequence) return std::nullopt;
  auto fields = tbs->content;
  auto field = der::next(fields);
  if (field && field->tag == 0xA0) field = der::next(fields);  // version; then serial
  for (int i = 0; field && i < 5; ++i) field = der::next(fields);  // signature, issuer, validity, subject, key
  if (!field || field->tag != der::kSequence) return std::nullopt;
  auto spki = field->content;
  auto algId = der::next(spki);
  if (!algId || algId->tag != der::kSequence) return std::nullopt;
  auto parts = algId->content;
  auto oid = der::next(parts);
  if (!oid || oid->tag != der::kObjectId) return std::nullopt;
  // 1.2.840.113549.1.1.1 rsaEncryption
  if (sameBytes(oid->content, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01})) return kRS256;
  // 1.2.840.10045.2.1 ecPublicKey, with the named curve as its parameter
  if (!sameBytes(oid->content, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01})) return std::nullopt;
  auto curve = der::next(parts);
  if (!curve || curve->tag != der::kObjectId) return std::nullopt;
  if (sameBytes(curve->content, {0x2B, 0x81, 0x04, 0x00, 0x22})) return kES384;                    // secp384r1
  if (sameBytes(curve->content, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07})) return kES256;  // prime256v1
  return std::nullopt;
}

// ---- The request

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ":digits" or nothing.
bool optionalPort(std::string_view rest) {
  if (rest.empty()) return true;
  return rest.size() >= 2 && rest.size() <= 6 && rest.front() == ':' &&
         std::all_of(rest.begin() + 1, rest.end(), isDigit);
}

// A host as a browser serialises it in an origin: lower-case letters,
// digits, '-' and '.', or an IPv6 address in brackets.
std::size_t hostLength(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos || close < 3) return 0;
    const bool v6 = std::all_of(s.begin() + 1, s.begin() + static_cast<std::ptrdiff_t>(close), [](char c) {
      return isDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
    });
    return v6 ? close + 1 : 0;
  }
  std::size_t n = 0;
  while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || isDigit(s[n]) || s[n] == '-' || s[n] == '.')) ++n;
  return n;
}

// An origin a browser treats as a secure context, exactly as browsers
// write it: https with any host, or http on the loopback by name or address.
bool secureOrigin(std::string_view origin) {
  if (origin.starts_with("https://")) {
    const std::string_view rest = origin.substr(8);
    const std::size_t host = hostLength(rest);
    return host > 0 && optionalPort(rest.substr(host));
  }
  if (!origin.starts_with("http://")) return false;
  const std::string_view rest = origin.substr(7);
  for (std::string_view loopback : {"localhost", "127.0.0.1", "[::1]"}) {
    if (rest.starts_with(loopback) && optionalPort(rest.substr(loopback.size()))) return true;
  }
  return false;
}

// Standard base64 with padding, 44 to 256 characters.
const char* challengeProblem(std::string_view c) {
  if (c.size() < kMinChallenge) return "challenge must be at least 44 characters of base64";
  const bool alphabet = std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || isDigit(ch) || ch == '+' || ch == '/' || ch == '=';
  });
  const std::size_t pad = c.size() - std::min(c.size(), c.find_last_not_of('=') + 1);
  const bool padded = c.size() % 4 == 0 && pad <= 2 && c.find('=') == c.size() - pad;
  if (c.size() > kMaxChallenge || !alphabet || !padded) return "challenge must be 44 to 256 characters of standard base64";
  return nullptr;
}

Result<codec::Bytes> digestOf(std::string_view digest, std::string_view text) {
  return digest == "SHA384" ? platform::sha384(codec::asBytes(text)) : platform::sha256(codec::asBytes(text));
}

// The card's authentication certificate from its list: by the key's
// identifier, else by its usual label (as the card client finds the key).
const card::CertificateInfo* authCertificate(const std::vector<card::CertificateInfo>& certs) {
  const std::string id = codec::hexEncode(p11::AuthKeyID);
  auto it = std::find_if(certs.begin(), certs.end(), [&](const auto& c) { return c.IDHex == id; });
  if (it == certs.end()) {
    it = std::find_if(certs.begin(), certs.end(), [](const auto& c) { return c.Label == "Authentication"; });
  }
  return it == certs.end() ? nullptr : &*it;
}

}  // namespace

void Server::handleEncAuthenticate(const Request& r, Response& w) const {
  encPayload p;
  if (!acceptRead(r, w, kPath, kOp, p)) return;

  // Both are checked before the card is touched: a PIN is never asked for
  // a sign-in that could not be verified.
  const auto originHeader = r.headers.find("Origin");
  const std::string origin = originHeader ? std::string(*originHeader) : std::string();
  if (!secureOrigin(origin)) return writeError(w, 400, "authentication needs the page's origin");
  if (const char* problem = challengeProblem(p.Challenge)) return writeError(w, 400, problem);

  if (!signSem.try_acquire()) return writeError(w, 429, "another sign request is in progress");
  Permit permit(signSem);

  // The key's type decides the hash of what is signed, so the certificate
  // comes first; the one the signature comes with must be the same.
  const auto deadline = readDeadline();
  auto certs = p11->ReadCertificates(deadline);
  if (!certs) {
    logging::Errorf("POST /enc/authenticate certificates error: {}", certs.error().message());
    return writeSignError(w, certs.error());
  }
  const card::CertificateInfo* cert = authCertificate(*certs);
  if (cert == nullptr) return writeError(w, 500, "the card has no authentication certificate");
  const auto alg = algorithmOfCertificate(cert->DER);
  if (!alg) return writeError(w, 500, "the authentication certificate's key is not RSA, P-256 or P-384");

  auto originHash = digestOf(alg->digest, origin);
  auto challengeHash = digestOf(alg->digest, p.Challenge);
  if (!originHash || !challengeHash) return writeError(w, 500, "hash failed");
  codec::Bytes tbs = std::move(*originHash);
  tbs.insert(tbs.end(), challengeHash->begin(), challengeHash->end());

  logging::Infof("POST /enc/authenticate origin={} algorithm={}", origin, alg->name);
  card::SignContext ctx{origin, card::SignPurpose::SignIn, deadline};
  auto res = p11->Sign(p11::AuthKeyID, tbs, std::string(alg->digest), /*prehashed=*/false, ctx);
  if (!res) {
    logging::Errorf("POST /enc/authenticate error: {}", res.error().message());
    return writeSignError(w, res.error());
  }
  if (res->CertDER != cert->DER) return writeError(w, 500, "the card changed during the sign-in");

  codec::Bytes signature = std::move(res->Sig);
  if (alg->ecHalf != 0) {
    auto raw = p11::DERECDSAToRaw(signature, alg->ecHalf);
    if (!raw) return writeError(w, 500, raw.error().message());
    signature = std::move(*raw);
  }

  auto token = json::Value::record();
  token.set("unverifiedCertificate", codec::base64Encode(cert->DER));
  token.set("algorithm", alg->name);
  token.set("signature", codec::base64Encode(signature));
  token.set("format", "web-eid:1.0");
  token.set("appVersion", fmt::format("https://velora-helper.example.org/releases/{}", Version));
  writeEncrypted(w, std::move(token), "resp:/enc/authenticate:authenticate", p);
}

}  // namespace velora::httpserver
