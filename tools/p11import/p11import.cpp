// velora-p11import: writes card-like objects into a PKCS#11 token.
//
//   velora-p11import --module /usr/lib/softhsm/libsofthsm2.so
//       --data DATA_FILE identity.tlv
//       --cert Authentication 0200000000000000 auth-cert.der
//       --key Authentication 0200000000000000 auth-key.pem
//   velora-p11import --module /usr/lib/softhsm/libsofthsm2.so --selftest
//
// The objects land on the first slot that holds a token, all of them public
// (CKA_PRIVATE false), private keys included: a real eID card lets anyone find
// its keys and asks for the PIN only when signing, and the helper reads the
// card in a read-only session without logging in. pkcs11-tool and
// softhsm2-util always make keys private, hence this tool.
//
// SoftHSM lets a read-write public session create public objects without a
// login, so --pin is only needed for modules that insist on one.
//
// Every input is read and checked before the token is touched, so a bad file
// never leaves half a card behind.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"
#include "platform/pkcs11.hpp"
#include "platform/platform.hpp"

namespace {

using velora::Error;
using velora::Result;
using Bytes = std::vector<unsigned char>;

// ---- OpenSSL handles ------------------------------------------------------

struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
// Each deleter is an empty struct rather than a function pointer, so the unique_ptr aliases below
// take no more room than a raw pointer and need no deleter argument when they are built.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
// Clears the number before freeing it, because bnParam() passes private exponents, primes and EC
// scalars through a BIGNUM.
struct BnClearFree { void operator()(BIGNUM* p) const { BN_clear_free(p); } };
struct EcdsaSigFree { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };

using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;

// ---- PKCS#11 errors -------------------------------------------------------

// The codes an import or a signature can plausibly meet; anything else is
// still reported by number.
const char* ckrName(CK_RV rv) {
  // The returned strings are literals, so the caller can keep the pointer and has nothing to free.
  switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_HOST_MEMORY: return "CKR_HOST_MEMORY";
    case CKR_SLOT_ID_INVALID: return "CKR_SLOT_ID_INVALID";
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
    case CKR_ARGUMENTS_BAD: return "CKR_ARGUMENTS_BAD";
    case CKR_ATTRIBUTE_READ_ONLY: return "CKR_ATTRIBUTE_READ_ONLY";
    case CKR_ATTRIBUTE_TYPE_INVALID: return "CKR_ATTRIBUTE_TYPE_INVALID";
    case CKR_ATTRIBUTE_VALUE_INVALID: return "CKR_ATTRIBUTE_VALUE_INVALID";
    case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
    case CKR_DEVICE_MEMORY: return "CKR_DEVICE_MEMORY";
    case CKR_KEY_TYPE_INCONSISTENT: return "CKR_KEY_TYPE_INCONSISTENT";
    case CKR_KEY_FUNCTION_NOT_PERMITTED: return "CKR_KEY_FUNCTION_NOT_PERMITTED";
    case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
    case CKR_OBJECT_HANDLE_INVALID: return "CKR_OBJECT_HANDLE_INVALID";
    case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
    case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
    case CKR_SESSION_READ_ONLY: return "CKR_SESSION_READ_ONLY";
    case CKR_TEMPLATE_INCOMPLETE: return "CKR_TEMPLATE_INCOMPLETE";
    case CKR_TEMPLATE_INCONSISTENT: return "CKR_TEMPLATE_INCONSISTENT";
    case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
    case CKR_TOKEN_NOT_RECOGNIZED: return "CKR_TOKEN_NOT_RECOGNIZED";
    case CKR_TOKEN_WRITE_PROTECTED: return "CKR_TOKEN_WRITE_PROTECTED";
    case CKR_USER_ALREADY_LOGGED_IN: return "CKR_USER_ALREADY_LOGGED_IN";
    case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
    case CKR_USER_PIN_NOT_INITIALIZED: return "CKR_USER_PIN_NOT_INITIALIZED";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
    // An empty name, never null, so ckError() can format it directly; its message then ends right
    // after the number and a colon.
    default: return "";
  }
}

// The code goes into the text and also travels in the Error itself. A C_Login answered with 0xA0
// reads "C_Login: pkcs11: 0xA0: CKR_PIN_INCORRECT".
Error ckError(std::string_view call, CK_RV rv) {
  return Error::withCode(fmt::format("{}: pkcs11: 0x{:X}: {}", call, rv, ckrName(rv)), rv);
}

// ---- Inputs ---------------------------------------------------------------

Result<Bytes> readFile(const std::string& path) {
  // Binary mode keeps DER and TLV bytes as they are on platforms that would otherwise translate
  // line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("{}: cannot open", path));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error(fmt::format("{}: read failed", path));
  return data;
}

// Takes two digits at a time, the high half first, in either case: "0200" gives the bytes 02 and
// 00, and "2A" gives 2 << 4 | 10 = 42. An empty string gives an empty id without an error.
Result<Bytes> parseHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked before the loop because the loop reads hex[i + 1]; with an odd length the last step
  // would read past the view.
  if (hex.size() % 2 != 0) return Error(fmt::format("id \"{}\": odd number of hex digits", hex));
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error(fmt::format("id \"{}\": not hexadecimal", hex));
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out;
}

// Reports the oldest queued error, usually the root cause, and then drops the rest, so that a
// later failure does not show a message left over from this one.
std::string opensslError() {
  char buf[256] = "unknown OpenSSL error";
  if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// ---- Object templates -----------------------------------------------------

// Attribute values owned next to the CK_ATTRIBUTE array that points at them.
// Key material passes through here, so the values are wiped on destruction.
class Template {
 public:
  Template() = default;
  // No copies: a second set of key bytes would be one more to wipe. Moving hands over the vectors'
  // buffers and leaves the source empty, so its destructor has nothing left to clear.
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;
  Template(Template&&) = default;
  Template& operator=(Template&&) = default;
  ~Template() {
    // OPENSSL_cleanse rather than memset, because a compiler may drop a plain memset on memory
    // that is about to be freed.
    for (auto& v : values_) OPENSSL_cleanse(v.data(), v.size());
  }

  // Both vectors grow together here and nowhere else; the other setters go through this one. It
  // does not look for a type that is already present, so setting one twice sends it twice.
  void bytes(CK_ATTRIBUTE_TYPE type, Bytes value) {
    types_.push_back(type);
    // Moved in, and when values_ itself grows it moves the inner vectors as well, so the key bytes
    // stay in one heap buffer and no unwiped copy is left behind.
    values_.push_back(std::move(value));
  }
  void text(CK_ATTRIBUTE_TYPE type, std::string_view s) { bytes(type, Bytes(s.begin(), s.end())); }
  void boolean(CK_ATTRIBUTE_TYPE type, bool b) { bytes(type, Bytes{static_cast<unsigned char>(b ? CK_TRUE : CK_FALSE)}); }
  // Stores the number in native byte order and at native width, since the module reads pValue as a
  // CK_ULONG in memory: 8 bytes where unsigned long has 64 bits, 4 where it has 32.
  void ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG n) {
    Bytes v(sizeof n);
    std::memcpy(v.data(), &n, sizeof n);
    bytes(type, std::move(v));
  }

  // Valid until the template is changed or destroyed.
  std::vector<CK_ATTRIBUTE> attributes() {
    // Builds a fresh array on each call. Its pValue pointers lead into values_, so the array owns
    // nothing and the template has to outlive the PKCS#11 call that uses it.
    std::vector<CK_ATTRIBUTE> out(types_.size());
    for (std::size_t i = 0; i < types_.size(); ++i) {
      out[i].type = types_[i];
      // An empty value is passed as a null pointer with length 0, whatever data() would return for
      // an empty vector.
      out[i].pValue = values_[i].empty() ? nullptr : values_[i].data();
      out[i].ulValueLen = values_[i].size();
    }
    return out;
  }

 private:
  // Parallel to values_: the type at index i belongs to the value at index i.
  std::vector<CK_ATTRIBUTE_TYPE> types_;
  std::vector<Bytes> values_;
};

// Movable but not copyable, because its Template is. parseArgs() builds these and run() later
// turns each into one C_CreateObject call.
struct PendingObject {
  std::string what;  // for messages: "data object \"DATA_FILE\""
  Template tmpl;
};

// Needs no check of its own and so returns no Result. The value is stored byte for byte, and an
// empty file becomes an empty CKA_VALUE.
PendingObject dataObject(const std::string& label, Bytes value) {
  PendingObject o{fmt::format("data object \"{}\"", label), {}};
  o.tmpl.ulong(CKA_CLASS, CKO_DATA);
  // A token object outlasts the session that made it. As a session object it would vanish when
  // run() closes its write session, before the self-test could look for it.
  o.tmpl.boolean(CKA_TOKEN, true);
  o.tmpl.boolean(CKA_PRIVATE, false);
  o.tmpl.text(CKA_LABEL, label);
  o.tmpl.bytes(CKA_VALUE, std::move(value));
  return o;
}

// The usual two-pass i2d pattern: the first call with a null output only measures, the second
// writes into a buffer of exactly that size.
Result<Bytes> derOf(int (*i2d)(const X509_NAME*, unsigned char**), const X509_NAME* name) {
  int n = i2d(name, nullptr);
  if (n <= 0) return Error("certificate name: " + opensslError());
  Bytes out(static_cast<std::size_t>(n));
  // i2d moves the pointer it is given past the bytes it writes, so it gets a copy and the buffer's
  // start stays with the vector.
  unsigned char* p = out.data();
  i2d(name, &p);
  return out;
}

// Parses the file only to check it and to derive subject, issuer and serial number, which the
// token stores beside the certificate. CKA_VALUE is the file's own bytes, not a new encoding.
Result<PendingObject> certificateObject(const std::string& label, Bytes id, const std::string& path) {
  auto der = readFile(path);
  if (!der) return der.error();
  const unsigned char* p = der->data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return Error(fmt::format("{}: not a DER certificate: {}", path, opensslError()));
  // d2i_X509 leaves p just behind what it parsed. A single newline after the certificate leaves p
  // one byte short of the end, and the file is refused instead of being stored with the extra
  // byte.
  if (p != der->data() + der->size()) return Error(fmt::format("{}: trailing bytes after the certificate", path));

  auto subject = derOf(i2d_X509_NAME, X509_get_subject_name(cert.get()));
  if (!subject) return subject.error();
  auto issuer = derOf(i2d_X509_NAME, X509_get_issuer_name(cert.get()));
  if (!issuer) return issuer.error();
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  // PKCS#11 wants the serial number as a whole DER INTEGER with tag and length, not just its
  // digits: serial 5 becomes 02 01 05.
  int serialLen = i2d_ASN1_INTEGER(serial, nullptr);
  if (serialLen <= 0) return Error(fmt::format("{}: serial number: {}", path, opensslError()));
  Bytes serialDer(static_cast<std::size_t>(serialLen));
  unsigned char* sp = serialDer.data();
  i2d_ASN1_INTEGER(serial, &sp);

  PendingObject o{fmt::format("certificate \"{}\"", label), {}};
  o.tmpl.ulong(CKA_CLASS, CKO_CERTIFICATE);
  o.tmpl.ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  o.tmpl.boolean(CKA_TOKEN, true);
  o.tmpl.boolean(CKA_PRIVATE, false);
  o.tmpl.text(CKA_LABEL, label);
  o.tmpl.bytes(CKA_ID, std::move(id));
  o.tmpl.bytes(CKA_SUBJECT, std::move(*subject));
  o.tmpl.bytes(CKA_ISSUER, std::move(*issuer));
  o.tmpl.bytes(CKA_SERIAL_NUMBER, std::move(serialDer));
  // Moved last, since der is still needed above for the parse and the check for trailing bytes.
  o.tmpl.bytes(CKA_VALUE, std::move(*der));
  return o;
}

// A big-endian integer parameter of the key; `width` left-pads with zeros.
Result<Bytes> bnParam(const EVP_PKEY* key, const char* name, int width = 0) {
  // Must start as null: OpenSSL then allocates the number itself, and the caller owns it. BnPtr
  // takes it over straight after the call succeeds.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return Error(fmt::format("key parameter {} missing", name));
  BnPtr bn(raw);
  // Width is a minimum and never cuts a number short. A P-256 scalar that fits in 31 bytes is
  // written as 32 with a leading zero, while with width 0 the exponent 65537 is just 01 00 01.
  int n = std::max(width, BN_num_bytes(bn.get()));
  Bytes out(static_cast<std::size_t>(n));
  if (BN_bn2binpad(bn.get(), out.data(), n) != n) return Error(fmt::format("key parameter {}: {}", name, opensslError()));
  return out;
}

// Goes from the key's group name to OpenSSL's numeric id and from there to the DER object
// identifier that CKA_EC_PARAMS holds. For prime256v1 that is 10 bytes: a tag, a length of 8 and
// the eight identifier bytes.
Result<Bytes> curveOid(const EVP_PKEY* key) {
  char group[80];
  std::size_t len = 0;
  // Fails for a key that spells out its curve parameters without a name, since there would be no
  // identifier to put on the token.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    return Error("EC key without a named curve");
  }
  int nid = OBJ_txt2nid(group);
  if (nid == NID_undef) return Error(fmt::format("EC curve \"{}\" unknown", group));
  const ASN1_OBJECT* oid = OBJ_nid2obj(nid);  // a static table entry, not owned
  int n = i2d_ASN1_OBJECT(oid, nullptr);
  if (n <= 0) return Error(fmt::format("EC curve \"{}\": {}", group, opensslError()));
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_ASN1_OBJECT(oid, &p);
  return out;
}

// Encrypted keys are refused rather than prompted for: the tool runs in scripts.
int noPassphrase(char*, int, int, void*) { return -1; }

// Reads and parses the PEM file, then splits the key into the separate attributes that
// C_CreateObject expects for its type. The id should be the one given to the matching certificate,
// because the self-test pairs the two by CKA_ID.
Result<PendingObject> keyObject(const std::string& label, Bytes id, const std::string& path) {
  auto pem = readFile(path);
  if (!pem) return pem.error();
  // The BIO reads straight from pem's buffer without copying it, so that buffer has to stay intact
  // until the key has been parsed.
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return Error("out of memory");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  // Wiped before the result is looked at, so the PEM text is cleared whether or not the parse
  // worked.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key) return Error(fmt::format("{}: not an unencrypted PEM private key: {}", path, opensslError()));

  PendingObject o{fmt::format("private key \"{}\"", label), {}};
  o.tmpl.ulong(CKA_CLASS, CKO_PRIVATE_KEY);
  o.tmpl.boolean(CKA_TOKEN, true);
  o.tmpl.boolean(CKA_PRIVATE, false);
  // Asks the token not to give the private values out again in plain form. Signing does not need
  // that: selftest() reads only the label, id and key type of a key.
  o.tmpl.boolean(CKA_SENSITIVE, true);
  o.tmpl.boolean(CKA_SIGN, true);
  // Card keys only sign; SoftHSM would otherwise let RSA keys decrypt and unwrap.
  o.tmpl.boolean(CKA_DECRYPT, false);
  o.tmpl.boolean(CKA_UNWRAP, false);
  o.tmpl.boolean(CKA_DERIVE, false);
  o.tmpl.text(CKA_LABEL, label);
  o.tmpl.bytes(CKA_ID, std::move(id));

  // Decided by the key's own algorithm, not by the label or file name. An Ed25519 key, for
  // example, matches neither branch and is refused.
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    o.tmpl.ulong(CKA_KEY_TYPE, CKK_RSA);
    const std::pair<CK_ATTRIBUTE_TYPE, const char*> parts[] = {
        {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
        {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
        {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
        {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
        {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    // One missing component refuses the whole key, so the token is never offered a partial set.
    // The numbers go in without padding, as plain big-endian integers.
    for (const auto& [type, name] : parts) {
      auto v = bnParam(key.get(), name);
      if (!v) return Error::wrap(path + ": ", v.error());
      o.tmpl.bytes(type, std::move(*v));
    }
  } else if (EVP_PKEY_is_a(key.get(), "EC")) {
    o.tmpl.ulong(CKA_KEY_TYPE, CKK_EC);
    auto oid = curveOid(key.get());
    if (!oid) return Error::wrap(path + ": ", oid.error());
    o.tmpl.bytes(CKA_EC_PARAMS, std::move(*oid));
    // The scalar at the full width of the curve order, as the standard
    // encodes it, whatever its leading zeros.
    auto d = bnParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, (EVP_PKEY_get_bits(key.get()) + 7) / 8);
    if (!d) return Error::wrap(path + ": ", d.error());
    o.tmpl.bytes(CKA_VALUE, std::move(*d));
  } else {
    return Error(fmt::format("{}: only RSA and EC keys are supported", path));
  }
  return o;
}

// ---- PKCS#11 module and session -------------------------------------------

// The module, initialised for the life of this object.
class Module {
 public:
  // Returns a pointer because a Module can be neither copied nor moved: its destructor ends the
  // library's use, which must happen once.
  static Result<std::unique_ptr<Module>> load(const std::string& path) {
    auto lib = velora::platform::Library::open(path);
    if (!lib) return Error::wrap("loading the module: ", lib.error());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(lib->symbol("C_GetFunctionList"));
    if (getList == nullptr) return Error(path + ": no C_GetFunctionList");
    CK_FUNCTION_LIST_PTR fl = nullptr;
    // This one function may be called before C_Initialize; the remaining calls go through the list
    // it hands out.
    if (CK_RV rv = getList(&fl); rv != CKR_OK) return ckError("C_GetFunctionList", rv);
    CK_C_INITIALIZE_ARGS args{};
    // With this flag and the mutex callbacks left null by the zeroed struct, the module may use
    // the operating system's own locks.
    args.flags = CKF_OS_LOCKING_OK;
    // The Module is built only after this succeeds, so a failed C_Initialize is not followed by
    // the destructor's C_Finalize.
    if (CK_RV rv = fl->C_Initialize(&args); rv != CKR_OK) return ckError("C_Initialize", rv);
    return std::unique_ptr<Module>(new Module(fl));
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() { fl_->C_Finalize(nullptr); }

  CK_FUNCTION_LIST_PTR fl() const { return fl_; }

  // Asks twice, first for the count and then for the ids. CK_TRUE limits the answer to slots with
  // a token in them, and their order is the module's own.
  Result<CK_SLOT_ID> firstTokenSlot() const {
    CK_ULONG n = 0;
    if (CK_RV rv = fl_->C_GetSlotList(CK_TRUE, nullptr, &n); rv != CKR_OK) return ckError("C_GetSlotList", rv);
    std::vector<CK_SLOT_ID> slots(n);
    if (n > 0) {
      if (CK_RV rv = fl_->C_GetSlotList(CK_TRUE, slots.data(), &n); rv != CKR_OK) return ckError("C_GetSlotList", rv);
    }
    // Checked after the second call, which rewrites n: if the only card is pulled between the two
    // calls, the vector still has one element but n is 0.
    if (n == 0) return Error("no token present");
    return slots[0];
  }

 private:
  explicit Module(CK_FUNCTION_LIST_PTR fl) : fl_(fl) {}
  CK_FUNCTION_LIST_PTR fl_;
};

// An open session, closed when this goes out of scope (which also ends a
// login made in it, being the process's only session).
class Session {
 public:
  // The session keeps the function list but not the Module, so the Module has to outlive it; run()
  // ensures that by declaring the module first.
  static Result<Session> open(const Module& m, CK_SLOT_ID slot, bool readWrite) {
    // PKCS#11 requires CKF_SERIAL_SESSION on every open. Without CKF_RW_SESSION the session is
    // read-only and cannot create token objects.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    if (CK_RV rv = m.fl()->C_OpenSession(slot, flags, nullptr, nullptr, &h); rv != CKR_OK) {
      return ckError("C_OpenSession", rv);
    }
    return Session(m.fl(), h);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Leaves the source with the invalid handle, so that only the new owner closes the session when
  // both are destroyed.
  Session(Session&& o) noexcept : fl_(o.fl_), h_(std::exchange(o.h_, CK_INVALID_HANDLE)) {}
  Session& operator=(Session&&) = delete;
  ~Session() {
    if (h_ != CK_INVALID_HANDLE) fl_->C_CloseSession(h_);
  }

  CK_FUNCTION_LIST_PTR fl() const { return fl_; }
  CK_SESSION_HANDLE handle() const { return h_; }

 private:
  Session(CK_FUNCTION_LIST_PTR fl, CK_SESSION_HANDLE h) : fl_(fl), h_(h) {}
  CK_FUNCTION_LIST_PTR fl_;
  CK_SESSION_HANDLE h_;
};

// Collects the handles of the objects that match every attribute in the query. No match is an
// empty vector, not an error, and the callers decide what that means.
Result<std::vector<CK_OBJECT_HANDLE>> findObjects(const Session& s, Template& query) {
  auto attrs = query.attributes();
  if (CK_RV rv = s.fl()->C_FindObjectsInit(s.handle(), attrs.data(), attrs.size()); rv != CKR_OK) {
    return ckError("C_FindObjectsInit", rv);
  }
  std::vector<CK_OBJECT_HANDLE> out;
  CK_RV rv = CKR_OK;
  for (;;) {
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    rv = s.fl()->C_FindObjects(s.handle(), batch, std::size(batch), &n);
    // The search is over when a call returns no handles, not when a batch is short: 20 matches
    // arrive as 16, then 4, then 0.
    if (rv != CKR_OK || n == 0) break;
    out.insert(out.end(), batch, batch + n);
  }
  // Runs after a failed C_FindObjects too. A session can have one active search, so leaving this
  // one open would make the next C_FindObjectsInit fail.
  s.fl()->C_FindObjectsFinal(s.handle());
  if (rv != CKR_OK) return ckError("C_FindObjects", rv);
  return out;
}

// Gets the length with a null pValue first, then the bytes. The result is raw, so a caller that
// wants a number must check the size and copy it out, as selftest() does for the key type.
Result<Bytes> attribute(const Session& s, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (CK_RV rv = s.fl()->C_GetAttributeValue(s.handle(), obj, &a, 1); rv != CKR_OK) {
    return ckError("C_GetAttributeValue", rv);
  }
  Bytes out(a.ulValueLen);
  a.pValue = out.data();
  if (CK_RV rv = s.fl()->C_GetAttributeValue(s.handle(), obj, &a, 1); rv != CKR_OK) {
    return ckError("C_GetAttributeValue", rv);
  }
  // The second call sets ulValueLen to what it really wrote, so the buffer is cut to that.
  out.resize(a.ulValueLen);
  return out;
}

// ---- Self-test ------------------------------------------------------------

// Signs with every private key of the token in a read-only session without
// logging in, as the helper does, and checks each signature against the
// certificate with the same CKA_ID (the "Card" key: against BASIC_KEY_FILE).
Result<void> selftest(const Module& m, CK_SLOT_ID slot) {
  // Opened without write access and never logged in, so a key that is private or needs a PIN to
  // sign makes the test fail.
  auto session = Session::open(m, slot, false);
  if (!session) return session.error();

  Template keyQuery;
  keyQuery.ulong(CKA_CLASS, CKO_PRIVATE_KEY);
  auto keys = findObjects(*session, keyQuery);
  if (!keys) return keys.error();
  // An empty search counts as a failure; otherwise a token whose keys are hidden until login would
  // pass with nothing tested.
  if (keys->empty()) return Error("selftest: no private key visible without login");

  static constexpr std::string_view kMessage = "velora selftest";
  for (CK_OBJECT_HANDLE key : *keys) {
    auto label = attribute(*session, key, CKA_LABEL);
    if (!label) return label.error();
    std::string name(label->begin(), label->end());
    auto id = attribute(*session, key, CKA_ID);
    if (!id) return id.error();
    auto keyType = attribute(*session, key, CKA_KEY_TYPE);
    if (!keyType) return keyType.error();
    // Guards the memcpy below, which copies exactly this many bytes whatever the token stored.
    if (keyType->size() != sizeof(CK_KEY_TYPE)) return Error("selftest: odd CKA_KEY_TYPE");
    CK_KEY_TYPE kt;
    std::memcpy(&kt, keyType->data(), sizeof kt);

    Template certQuery;
    certQuery.ulong(CKA_CLASS, CKO_CERTIFICATE);
    certQuery.bytes(CKA_ID, *id);
    auto certs = findObjects(*session, certQuery);
    if (!certs) return certs.error();
    // The chip's "Card" key has no certificate: its public half is the
    // card's BASIC_KEY_FILE (a DER SubjectPublicKeyInfo). Any other key
    // without a certificate is checked by signing alone.
    X509Ptr cert;
    // Declared out here, like cert, because pub only borrows from one of the two and is used until
    // the end of this pass.
    PkeyPtr basicKey;
    EVP_PKEY* pub = nullptr;  // owned by cert or basicKey
    // The data object is consulted only when the search by id found nothing; a "Card" key that
    // does have a certificate is checked against that instead.
    if (certs->empty() && name == "Card") {
      Template dataQuery;
      dataQuery.ulong(CKA_CLASS, CKO_DATA);
      dataQuery.text(CKA_LABEL, "BASIC_KEY_FILE");
      auto found = findObjects(*session, dataQuery);
      if (!found) return found.error();
      if (found->empty()) return Error("selftest: \"Card\": no BASIC_KEY_FILE with its public key");
      auto spki = attribute(*session, found->front(), CKA_VALUE);
      if (!spki) return spki.error();
      const unsigned char* p = spki->data();
      basicKey.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size())));
      if (!basicKey) return Error("selftest: \"Card\": BASIC_KEY_FILE is not a public key");
      pub = basicKey.get();
    } else if (!certs->empty()) {
      // If several certificates share the id, the first one found is used.
      auto der = attribute(*session, certs->front(), CKA_VALUE);
      if (!der) return der.error();
      const unsigned char* p = der->data();
      cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
      if (!cert) return Error(fmt::format("selftest: \"{}\": certificate unreadable", name));
      pub = X509_get0_pubkey(cert.get());
      if (pub == nullptr) return Error(fmt::format("selftest: \"{}\": certificate without a key", name));
    }

    // RSA signs the message with the hash inside the mechanism; ECDSA signs a
    // digest the caller made, as the helper does with CKM_ECDSA (P-384 keys,
    // and keys without a certificate, over SHA-384).
    const EVP_MD* md = kt == CKK_EC && (pub == nullptr || EVP_PKEY_get_bits(pub) > 256) ? EVP_sha384() : EVP_sha256();
    // For RSA this stays the 15 message bytes; for EC it is replaced below by a digest of 32 or 48
    // bytes.
    Bytes input(kMessage.begin(), kMessage.end());
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    if (kt == CKK_EC) {
      mech.mechanism = CKM_ECDSA;
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int dlen = 0;
      EVP_Digest(kMessage.data(), kMessage.size(), digest, &dlen, md, nullptr);
      // The same input is used later for verification, so token and OpenSSL work on identical
      // bytes.
      input.assign(digest, digest + dlen);
    } else if (kt != CKK_RSA) {
      return Error(fmt::format("selftest: \"{}\": key type 0x{:X} not supported", name, kt));
    }

    if (CK_RV rv = m.fl()->C_SignInit(session->handle(), &mech, key); rv != CKR_OK) {
      return Error::wrap(fmt::format("selftest: \"{}\": ", name), ckError("C_SignInit", rv));
    }
    CK_ULONG sigLen = 0;
    // With a null output, C_Sign reports the length and leaves the signing operation active, so
    // the second call needs no new C_SignInit.
    if (CK_RV rv = m.fl()->C_Sign(session->handle(), input.data(), input.size(), nullptr, &sigLen); rv != CKR_OK) {
      return Error::wrap(fmt::format("selftest: \"{}\": ", name), ckError("C_Sign", rv));
    }
    Bytes sig(sigLen);
    if (CK_RV rv = m.fl()->C_Sign(session->handle(), input.data(), input.size(), sig.data(), &sigLen); rv != CKR_OK) {
      return Error::wrap(fmt::format("selftest: \"{}\": ", name), ckError("C_Sign", rv));
    }
    // The first call may report an upper bound; the second sets the true length, and the
    // verification must not see padding behind it.
    sig.resize(sigLen);
    // With no public key there is nothing to verify, so a successful C_Sign is what counts for
    // this key.
    if (pub == nullptr) {
      std::printf("selftest: \"%s\" signs without login (no certificate or BASIC_KEY_FILE to check against)\n",
                  name.c_str());
      continue;
    }

    bool verified = false;
    if (kt == CKK_RSA) {
      MdCtxPtr ctx(EVP_MD_CTX_new());
      // EVP_DigestVerify hashes the message itself, which matches the RSA mechanism; it uses
      // PKCS#1 v1.5 padding unless told otherwise, as CKM_SHA256_RSA_PKCS does.
      verified = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pub) == 1 &&
                 EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), input.data(), input.size()) == 1;
    } else {
      // PKCS#11 gives r || s; OpenSSL verifies the DER form.
      std::size_t half = sig.size() / 2;
      EcdsaSigPtr es(ECDSA_SIG_new());
      // Each number takes half of the signature: with P-256 and 64 bytes, r is bytes 0 to 31 and s
      // is bytes 32 to 63.
      BIGNUM* r = BN_bin2bn(sig.data(), static_cast<int>(half), nullptr);
      BIGNUM* s = BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr);
      // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. Up to then they are plain
      // pointers and are freed by hand here; BN_free accepts null.
      if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return Error("out of memory");
      }
      // Null tells i2d_ECDSA_SIG to allocate the buffer itself, which is why it is released with
      // OPENSSL_free below.
      unsigned char* derSig = nullptr;
      int derLen = i2d_ECDSA_SIG(es.get(), &derSig);
      PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
      // EVP_PKEY_verify takes a finished digest and does no hashing, the counterpart of CKM_ECDSA.
      verified = derLen > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                 EVP_PKEY_verify(ctx.get(), derSig, static_cast<std::size_t>(derLen), input.data(), input.size()) == 1;
      OPENSSL_free(derSig);
    }
    // A failed verification leaves entries in OpenSSL's queue; they are dropped so that they
    // cannot turn up in a later opensslError().
    ERR_clear_error();
    // Keys without a public half have already gone on to the next pass, so no certificate here
    // means basicKey was used.
    const char* against = cert ? "its certificate" : "BASIC_KEY_FILE";
    if (!verified) return Error(fmt::format("selftest: \"{}\": signature does not match {}", name, against));
    std::printf("selftest: \"%s\" signs without login, signature matches %s\n", name.c_str(), against);
  }
  return {};
}

// ---- Command line ---------------------------------------------------------

constexpr const char* kUsage =
    "usage: velora-p11import --module PATH [--pin PIN] [--selftest]\n"
    "         [--data LABEL FILE] [--cert LABEL IDHEX DERFILE] [--key LABEL IDHEX PEMFILE]...\n"
    "Creates public token objects on the first slot holding a token, in a\n"
    "read-write session (logged in as user only with --pin). --selftest then\n"
    "signs with every private key in a read-only session without login and\n"
    "checks the signature against the certificate with the same CKA_ID (the\n"
    "\"Card\" key's against the BASIC_KEY_FILE data object).\n";

struct Options {
  std::string module;
  std::string pin;
  // Separate from pin, so that an explicitly empty PIN still leads to a C_Login.
  bool login = false;
  bool selftest = false;
  std::vector<PendingObject> objects;
};

// Files are read and turned into templates while the arguments are walked, so a bad file or id
// ends the run before run() has loaded the module. Options may come in any order, and objects keep
// the order given.
Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  auto need = [&](int i, int n, std::string_view opt) -> Result<void> {
    // Here i is the option's own index, so its last value sits at i + n. With argc 4 and "--data"
    // at 2, the values would be at 3 and 4, and 4 is already past the end.
    if (i + n >= argc) return Error(fmt::format("{} needs {} argument(s)", opt, n));
    return {};
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--module" || a == "--pin") {
      // Only the number of arguments is checked. The next word is taken as the value even if it
      // begins with dashes.
      if (auto r = need(i, 1, a); !r) return r.error();
      (a == "--module" ? o.module : o.pin) = argv[++i];
      if (a == "--pin") o.login = true;
    } else if (a == "--selftest") {
      o.selftest = true;
    } else if (a == "--data") {
      if (auto r = need(i, 2, a); !r) return r.error();
      auto value = readFile(argv[i + 2]);
      if (!value) return value.error();
      o.objects.push_back(dataObject(argv[i + 1], std::move(*value)));
      i += 2;
    } else if (a == "--cert" || a == "--key") {
      if (auto r = need(i, 3, a); !r) return r.error();
      auto id = parseHex(argv[i + 2]);
      if (!id) return id.error();
      auto obj = a == "--cert" ? certificateObject(argv[i + 1], std::move(*id), argv[i + 3])
                               : keyObject(argv[i + 1], std::move(*id), argv[i + 3]);
      if (!obj) return obj.error();
      o.objects.push_back(std::move(*obj));
      i += 3;
    } else {
      return Error(fmt::format("unknown argument \"{}\"", a));
    }
  }
  // Checked after the loop because --module may stand anywhere on the line.
  if (o.module.empty()) return Error("--module is required");
  if (o.objects.empty() && !o.selftest) return Error("nothing to do");
  return o;
}

// Takes the options by non-const reference because the PKCS#11 calls want non-const pointers into
// the PIN and the templates.
Result<void> run(Options& opt) {
  auto module = Module::load(opt.module);
  if (!module) return module.error();
  auto slot = (*module)->firstTokenSlot();
  if (!slot) return slot.error();

  // The write session lives in this block and is closed at its end. A login belongs to the
  // application's use of the token, not to one session, so with the session still open the
  // self-test would run logged in and prove nothing about signing without a PIN.
  if (!opt.objects.empty()) {
    auto session = Session::open(**module, *slot, true);
    if (!session) return session.error();
    if (opt.login) {
      CK_RV rv = (*module)->fl()->C_Login(session->handle(), CKU_USER,
                                          reinterpret_cast<CK_UTF8CHAR_PTR>(opt.pin.data()), opt.pin.size());
      // Already being logged in is accepted, since that is the state this call is meant to reach.
      if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return ckError("C_Login", rv);
    }
    // Created one by one in command-line order, with no search for an existing object of the same
    // label or id. The first refusal ends the run, and objects created before it stay on the
    // token.
    for (auto& obj : opt.objects) {
      auto attrs = obj.tmpl.attributes();
      CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
      CK_RV rv = (*module)->fl()->C_CreateObject(session->handle(), attrs.data(), attrs.size(), &h);
      if (rv != CKR_OK) return Error::wrap(fmt::format("creating {}: ", obj.what), ckError("C_CreateObject", rv));
    }
  }
  // Runs on the same slot, and without --data, --cert or --key it tests what the token already
  // holds.
  if (opt.selftest) return selftest(**module, *slot);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // The argc test comes first so that argv[1] is not read when it is absent. Help is recognised
  // only as the first argument; later on, parseArgs() reports it as unknown.
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    // Exit codes: 0 for success or requested help, 2 for a command line or input file that was
    // refused, 1 for a failure once the module is involved.
    return argc < 2 ? 2 : 0;
  }
  auto opt = parseArgs(argc, argv);
  if (!opt) {
    std::fprintf(stderr, "velora-p11import: %s (--help for usage)\n", opt.error().message().c_str());
    return 2;
  }
  if (auto r = run(*opt); !r) {
    std::fprintf(stderr, "velora-p11import: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
