// Signing: which mechanism and bytes a signature needs (the plan), what the
// card can do (scanned once per card), the key and certificate lookups with
// their label fallbacks, and the C_Sign exchange with its one login.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/codec.hpp"
#include "p11/client_internal.hpp"
#include "platform/crypto.hpp"

namespace velora::p11 {

// DigestInfo ::= SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING digest },
// everything but the digest itself.
const std::array<unsigned char, 19> digestInfoSHA256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                        0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                        0x01, 0x05, 0x00, 0x04, 0x20};
const std::array<unsigned char, 19> digestInfoSHA384 = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                        0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                        0x02, 0x05, 0x00, 0x04, 0x30};

namespace {

// The signing mechanisms the client knows, each with the client's flag that
// says whether the current card lists it.
struct KnownMechanism {
  CK_MECHANISM_TYPE mech;
  std::string_view name;
  bool Client::Impl::*supported;
};

constexpr KnownMechanism kMechanisms[] = {
    {CKM_RSA_PKCS, "CKM_RSA_PKCS", &Client::Impl::supportsRsaPkcs},
    {CKM_SHA256_RSA_PKCS, "CKM_SHA256_RSA_PKCS", &Client::Impl::supportsRsaSha256},
    {CKM_SHA384_RSA_PKCS, "CKM_SHA384_RSA_PKCS", &Client::Impl::supportsRsaSha384},
    {CKM_ECDSA, "CKM_ECDSA", &Client::Impl::supportsEcdsa},
    {CKM_ECDSA_SHA384, "CKM_ECDSA_SHA384", &Client::Impl::supportsEcdsaSha384},
};

const KnownMechanism* knownMechanism(CK_MECHANISM_TYPE mech) {
  for (const KnownMechanism& m : kMechanisms) {
    if (m.mech == mech) return &m;
  }
  return nullptr;
}

// The two digest algorithms a caller may name.
struct DigestAlg {
  std::string_view name;
  std::size_t size;
  const std::array<unsigned char, 19>* digestInfo;  // for CKM_RSA_PKCS over a ready digest
  CK_MECHANISM_TYPE rsaMech;                        // the token hashes the message itself
  Result<Bytes> (*hash)(std::span<const std::uint8_t>);
};

const DigestAlg kDigestAlgs[] = {
    {"SHA256", platform::kSha256Size, &digestInfoSHA256, CKM_SHA256_RSA_PKCS, platform::sha256},
    {"SHA384", platform::kSha384Size, &digestInfoSHA384, CKM_SHA384_RSA_PKCS, platform::sha384},
};

// ---- Go-style quoting ----------------------------------------------------------

// The next code point of s at i, advancing i; nullopt for a byte that does
// not start a well-formed UTF-8 sequence (overlong forms and surrogates
// included), which then counts alone.
std::optional<char32_t> decodeRune(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t r = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return r;
}

// Printable in the sense of Go's strconv.IsPrint, short of its tables of
// unassigned code points: controls, separators other than the plain space,
// the common format characters, private use and noncharacters are not.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  constexpr std::pair<char32_t, char32_t> kNot[] = {
      {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
      {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
      {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xF0000, 0x10FFFF},
  };
  for (auto [lo, hi] : kNot) {
    if (r >= lo && r <= hi) return false;
  }
  return (r & 0xFFFE) != 0xFFFE;  // U+xFFFE and U+xFFFF of every plane
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const std::optional<char32_t> r = decodeRune(s, i);
    if (!r) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (*r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(*r)) {
      out.append(s.substr(start, i - start));
    } else if (*r < 0x20 || *r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(*r));
    } else if (*r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(*r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(*r));
    }
  }
  out += '"';
  return out;
}

// ---- The plan ------------------------------------------------------------------

std::string_view mechName(CK_MECHANISM_TYPE mech) {
  const KnownMechanism* m = knownMechanism(mech);
  return m ? m->name : std::string_view();
}

Result<signPlan> planSign(CK_KEY_TYPE keyType, std::string_view digestAlg, bool prehashed,
                          std::span<const unsigned char> tbs) {
  if (digestAlg.empty()) digestAlg = "SHA384";
  const auto alg = std::find_if(std::begin(kDigestAlgs), std::end(kDigestAlgs),
                                [&](const DigestAlg& a) { return a.name == digestAlg; });
  if (alg == std::end(kDigestAlgs)) return Error("unsupported digest_alg " + quoteText(digestAlg));
  if (prehashed && tbs.size() != alg->size) {
    return Error(fmt::format("prehashed {} digest must be {} bytes, got {}", alg->name, alg->size, tbs.size()));
  }

  signPlan plan;
  switch (keyType) {
    case CKK_RSA:
      plan.logical = fmt::format("RSA-{}", alg->name);
      plan.sigFormat = "pkcs1";
      if (prehashed) {
        // CKM_RSA_PKCS pads what it gets; the DigestInfo makes it PKCS #1 v1.5.
        plan.mech = CKM_RSA_PKCS;
        plan.signInput.assign(alg->digestInfo->begin(), alg->digestInfo->end());
        plan.signInput.insert(plan.signInput.end(), tbs.begin(), tbs.end());
      } else {
        plan.mech = alg->rsaMech;
        plan.signInput.assign(tbs.begin(), tbs.end());
      }
      break;
    case CKK_EC:
      plan.logical = fmt::format("ECDSA-{}", alg->name);
      plan.sigFormat = "der";
      plan.ecdsaDER = true;
      if (!prehashed && alg->name == "SHA384") {
        plan.mech = CKM_ECDSA_SHA384;
        plan.signInput.assign(tbs.begin(), tbs.end());
      } else if (!prehashed) {
        // No token mechanism is relied on for ECDSA with SHA-256: the digest
        // is made here and signed raw.
        auto digest = alg->hash(tbs);
        if (!digest) return digest.error();
        plan.mech = CKM_ECDSA;
        plan.signInput = std::move(*digest);
      } else {
        plan.mech = CKM_ECDSA;
        plan.signInput.assign(tbs.begin(), tbs.end());
      }
      break;
    default:
      return Error(fmt::format("unsupported key type 0x{:x}", keyType));
  }
  plan.p11Mech = std::string(mechName(plan.mech));
  return plan;
}

// ---- Lookups -------------------------------------------------------------------

bool isUserNotLoggedIn(const Error& err) { return err.code() == std::optional<std::uint64_t>(CKR_USER_NOT_LOGGED_IN); }

std::string labelForKey(std::span<const unsigned char> keyID) {
  return codec::hexEncode(keyID) == "0300000000000000" ? "Signature" : "Authentication";
}

namespace {

std::span<const unsigned char> labelBytes(std::string_view label) {
  return {reinterpret_cast<const unsigned char*>(label.data()), label.size()};
}

}  // namespace

Result<CK_OBJECT_HANDLE> findPrivateKeyByLabel(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                               std::string_view label) {
  auto found = findObjectBy(session, ctx, CKO_PRIVATE_KEY, CKA_LABEL, labelBytes(label));
  if (!found) return found.error();
  if (!*found) return ErrPrivateKeyNotFound();
  return **found;
}

Result<Bytes> findCertificate(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx, std::span<const unsigned char> keyID) {
  // The certificate belongs to the identifier asked for, whichever key
  // object was found for it; a failed identifier search still gets the label.
  auto found = findObjectBy(session, ctx, CKO_CERTIFICATE, CKA_ID, keyID);
  if (found && *found) return getAttrValue(session, ctx, **found, CKA_VALUE);
  return findCertByLabel(session, ctx, labelForKey(keyID));
}

Result<Bytes> findCertByLabel(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx, std::string_view label) {
  auto found = findObjectBy(session, ctx, CKO_CERTIFICATE, CKA_LABEL, labelBytes(label));
  if (!found) return found.error();
  if (!*found) return Error("certificate not found");
  return getAttrValue(session, ctx, **found, CKA_VALUE);
}

// ---- Mechanisms and login ------------------------------------------------------

Result<void> Client::Impl::ensureMechanisms() {
  std::lock_guard lock(mechMu);
  if (mechReady) return {};
  auto slot = firstTokenSlot();
  if (!slot) return slot.error();
  auto listed = mechanismList(ctx, *slot);
  if (!listed) return listed.error();

  bool flags[std::size(kMechanisms)] = {};
  bool any = false;
  for (std::size_t i = 0; i < std::size(kMechanisms); ++i) {
    flags[i] = std::find(listed->begin(), listed->end(), kMechanisms[i].mech) != listed->end();
    any = any || flags[i];
  }
  // A card that can sign with nothing we know is not remembered, so that a
  // retry looks at its list again.
  if (!any) return Error("token supports no known ECDSA or RSA signing mechanism");
  for (std::size_t i = 0; i < std::size(kMechanisms); ++i) this->*kMechanisms[i].supported = flags[i];
  mechReady = true;
  return {};
}

bool Client::Impl::mechSupported(CK_MECHANISM_TYPE mech) const {
  const KnownMechanism* m = knownMechanism(mech);
  return m != nullptr && this->*m->supported;
}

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

// ---- Signing -------------------------------------------------------------------

namespace {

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

}  // namespace

Result<SignResult> Client::Sign(std::span<const unsigned char> keyID, std::span<const unsigned char> tbs,
                                const std::string& digestAlg, bool prehashed) {
  // Held to the end, PIN entry included: nothing else talks to the card
  // while it may be waiting for the user.
  auto op = impl_->beginOperation();
  if (!op) return op.error();
  return impl_->withSession(
      [&](CK_SESSION_HANDLE s) { return impl_->signInSession(s, keyID, tbs, digestAlg, prehashed); });
}

Result<SignResult> Client::Impl::signInSession(CK_SESSION_HANDLE session, std::span<const unsigned char> keyID,
                                               std::span<const unsigned char> tbs, const std::string& digestAlg,
                                               bool prehashed) {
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
    if (auto login = LoginUser(session); !login) return Error::wrap("login: ", login.error());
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
    if (auto login = LoginUser(session); !login) return Error::wrap("login: ", login.error());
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
