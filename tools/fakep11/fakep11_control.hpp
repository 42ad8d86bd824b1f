// The control panel of the fake PKCS#11 module, for tests.
//
// The fake module is a shared library that exports C_GetFunctionList (so the
// card client loads it like any module) and fakep11_control(). A test loads
// the same library path and calls fakep11_control(), so client and test work
// on one instance:
//
//   auto& fake = velora::testing::fakeP11();          // tests/support/fakep11_fixture.hpp
//   fake.reset();
//   fakep11::Token card = fakep11::belgianCard("592123456789");
//   fake.setSlots({fakep11::Slot{1, "Reader A"}, fakep11::Slot{2, "Reader B", card}});
//   fake.failCall("C_OpenSession", 1, CKR_DEVICE_ERROR);   // the next C_OpenSession fails
//   ... run the client ...
//   EXPECT_EQ(fake.openSessions(), 0u);
//
// Everything but Control's virtual functions is inline here, because tests
// never link the fake library: they reach it through the pointer only. The
// fixture cards' bytes come from the small fakep11_evidence library, which
// both the module and fakep11_testing link.
//
// Every call of the function list is counted and recorded by name. Control
// calls and module calls share one lock, so a test may steer the module from
// another thread while a client calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakep11/evidence.hpp"
#include "platform/pkcs11.hpp"

namespace fakep11 {

using Bytes = std::vector<unsigned char>;

// A token object: its attributes as raw bytes. An attribute absent from the
// list is missing: C_GetAttributeValue reports it unavailable and answers
// CKR_ATTRIBUTE_TYPE_INVALID, as a real module does.
struct Object {
  struct Attribute {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
  };
  std::vector<Attribute> attributes;

  Object& set(CK_ATTRIBUTE_TYPE type, Bytes value) {
    remove(type);
    attributes.push_back({type, std::move(value)});
    return *this;
  }
  Object& set(CK_ATTRIBUTE_TYPE type, const std::string& text) { return set(type, Bytes(text.begin(), text.end())); }
  // The native CK_ULONG bytes, as a module stores CKA_CLASS or CKA_KEY_TYPE.
  Object& setUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return set(type, std::move(b));
  }
  Object& remove(CK_ATTRIBUTE_TYPE type) {
    std::erase_if(attributes, [type](const Attribute& a) { return a.type == type; });
    return *this;
  }
  const Bytes* get(CK_ATTRIBUTE_TYPE type) const {
    for (const Attribute& a : attributes) {
      if (a.type == type) return &a.value;
    }
    return nullptr;
  }
};

// Object builders. The key type is given as raw bytes so that tests can put
// odd widths on the card; keyTypeBytes() gives the native CK_ULONG encoding.
inline Bytes keyTypeBytes(CK_KEY_TYPE type) {
  Bytes b(sizeof type);
  std::memcpy(b.data(), &type, sizeof type);
  return b;
}

inline Object dataObject(const std::string& label, Bytes value) {
  Object o;
  o.setUlong(CKA_CLASS, CKO_DATA).set(CKA_LABEL, label).set(CKA_VALUE, std::move(value));
  return o;
}

inline Object privateKey(Bytes id, const std::string& label, Bytes keyType) {
  Object o;
  o.setUlong(CKA_CLASS, CKO_PRIVATE_KEY).set(CKA_ID, std::move(id)).set(CKA_LABEL, label);
  o.set(CKA_KEY_TYPE, std::move(keyType));
  return o;
}

inline Object certificate(Bytes id, const std::string& label, Bytes der) {
  Object o;
  o.setUlong(CKA_CLASS, CKO_CERTIFICATE).set(CKA_ID, std::move(id)).set(CKA_LABEL, label);
  o.set(CKA_VALUE, std::move(der));
  return o;
}

struct Token {
  std::string label = "BELPIC";
  std::string manufacturer = "Fake Card Co";
  std::string model = "Fake eID";
  std::string serial = "0000000000000001";
  CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
  std::vector<Object> objects;  // handle of objects[i] is i + 1
  std::vector<CK_MECHANISM_TYPE> mechanisms;
  // A PIN checked by the module, as OpenSC does on a reader without a pad: a
  // login without a PIN answers CKR_PIN_LEN_RANGE (with the token flag
  // CKF_PROTECTED_AUTHENTICATION_PATH it answers setLoginRv()'s value, a pad
  // that took the PIN); a wrong one costs a try and answers
  // CKR_PIN_INCORRECT, the last try CKR_PIN_LOCKED, and a right one logs in
  // and gives the tries back. No value: C_Login answers setLoginRv()'s value.
  std::optional<std::string> pin;
  int pinTries = 3;     // left now
  int pinMaxTries = 3;  // given back by a right PIN
  // Whether the token flags follow the count (CKF_USER_PIN_COUNT_LOW below
  // the maximum, CKF_USER_PIN_FINAL_TRY at 1, CKF_USER_PIN_LOCKED at 0);
  // OpenSC 0.23 sets none of them for the eID card.
  bool pinFlags = true;
};

// An eID-like card: applet version 0x17, the authentication and signature
// keys (EC by default) with their certificates, the three data files and the
// mechanisms for its key type.
inline Token belgianCard(const std::string& serial, CK_KEY_TYPE keyType = CKK_EC) {
  const Bytes authID{2, 0, 0, 0, 0, 0, 0, 0};
  const Bytes signID{3, 0, 0, 0, 0, 0, 0, 0};
  Token t;
  t.serial = serial;
  t.objects = {
      dataObject("carddata_appl_version", {0x17}),
      dataObject("DATA_FILE", {0x01, 0x02, 'i', 'd'}),
      dataObject("ADDRESS_FILE", {0x01, 0x02, 'a', 'd'}),
      dataObject("PHOTO_FILE", {0xFF, 0xD8, 0xFF, 0xD9}),
      privateKey(authID, "Authentication", keyTypeBytes(keyType)),
      privateKey(signID, "Signature", keyTypeBytes(keyType)),
      certificate(authID, "Authentication", {0x30, 0x03, 0x02, 0x01, 0x02}),
      certificate(signID, "Signature", {0x30, 0x03, 0x02, 0x01, 0x03}),
  };
  if (keyType == CKK_RSA) {
    t.mechanisms = {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS};
  } else {
    t.mechanisms = {CKM_ECDSA, CKM_ECDSA_SHA384};
  }
  return t;
}

// The CKA_ID of the chip's own key "Card" on applet 1.8 cards.
inline const Bytes kChipKeyID{8, 0, 0, 0, 0, 0, 0, 0};

// A card with the evidence of the committed fixture card of generation `g`
// (fakep11/evidence.hpp): every data object it holds, signed by the
// fictional National Register, the holder's certificates from the fictional
// Citizen CA, applet version 0x17 with RSA keys or 0x18 with EC keys and,
// on 1.8, the chip key "Card" (EC, for CKM_ECDSA). The fake signs nothing
// for real: C_Sign gives fakeSignature() or the fixed signature.
inline Token belgianCardWithEvidence(const std::string& serial, Generation g) {
  const bool v18 = g == Generation::Applet18;
  Token t = belgianCard(serial, v18 ? CKK_EC : CKK_RSA);
  const Bytes authID{2, 0, 0, 0, 0, 0, 0, 0};
  const Bytes signID{3, 0, 0, 0, 0, 0, 0, 0};
  const auto bytes = [](std::span<const unsigned char> b) { return Bytes(b.begin(), b.end()); };
  t.objects = {
      dataObject("carddata_appl_version", {static_cast<unsigned char>(v18 ? 0x18 : 0x17)}),
      privateKey(authID, "Authentication", keyTypeBytes(v18 ? CKK_EC : CKK_RSA)),
      privateKey(signID, "Signature", keyTypeBytes(v18 ? CKK_EC : CKK_RSA)),
      certificate(authID, "Authentication", bytes(authCertificate(g))),
      certificate(signID, "Signature", bytes(signCertificate(g))),
  };
  for (const EvidenceFile& f : evidenceFiles(g)) t.objects.push_back(dataObject(std::string(f.label), bytes(f.bytes)));
  if (v18) t.objects.push_back(privateKey(kChipKeyID, "Card", keyTypeBytes(CKK_EC)));
  return t;
}

struct Slot {
  CK_SLOT_ID id = 0;
  std::string description = "Fake Reader";
  std::string manufacturer = "Fake Readers Inc";
  std::optional<Token> token;  // no value: a reader without card
  CK_VERSION hardware{1, 0};
  CK_VERSION firmware{1, 0};
  CK_RV slotInfoRv = CKR_OK;   // C_GetSlotInfo answers this when not CKR_OK
  CK_RV tokenInfoRv = CKR_OK;  // C_GetTokenInfo answers this when not CKR_OK
};

// How the module answers C_WaitForSlotEvent (PKCS#11 v2.40, 5.5).
enum class SlotEvents {
  Unsupported,    // CKR_FUNCTION_NOT_SUPPORTED, with or without CKF_DONT_BLOCK
  DontBlockOnly,  // only with CKF_DONT_BLOCK, as OpenSC on pcsc-lite: a blocking call is not supported
  Blocking,       // both: a blocking call waits, without the module's lock, for an event or C_Finalize
};

// How C_Sign treats a session that is not logged in.
enum class SignLogin {
  NotRequired,  // signs
  UntilLogin,   // CKR_USER_NOT_LOGGED_IN until a C_Login succeeds
  Always,       // CKR_USER_NOT_LOGGED_IN, logged in or not
};

// The signature the fake produces for `input` under `mech` unless a fixed
// one is set: 64 bytes for ECDSA mechanisms, 256 otherwise, each byte mixed
// from the mechanism, the input and its position.
inline Bytes fakeSignature(CK_MECHANISM_TYPE mech, const Bytes& input) {
  const bool ecdsa = mech == CKM_ECDSA || mech == CKM_ECDSA_SHA256 || mech == CKM_ECDSA_SHA384;
  std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(mech);  // FNV-1a
  for (unsigned char c : input) h = (h ^ c) * 16777619u;
  Bytes sig(ecdsa ? 64 : 256);
  for (std::size_t i = 0; i < sig.size(); ++i) {
    h = (h ^ static_cast<std::uint32_t>(i)) * 16777619u;
    sig[i] = static_cast<unsigned char>(h >> 24);
  }
  return sig;
}

class Control {
 public:
  // Back to the state of a freshly loaded module: not initialised, no slots,
  // no faults, nothing recorded, nothing blocked (a blocked C_Sign is let go).
  virtual void reset() = 0;

  // ---- Slots and tokens
  virtual void setSlots(std::vector<Slot> slots) = 0;
  // Puts a card into the slot (replacing one that is there) or takes it out.
  // Sessions on a card taken out answer CKR_DEVICE_REMOVED from then on.
  virtual void insertToken(CK_SLOT_ID slot, Token token) = 0;
  virtual void removeToken(CK_SLOT_ID slot) = 0;
  // Takes the card out of the slot once `calls` more module calls have been
  // answered: call number calls + 1 finds it gone.
  virtual void removeTokenAfter(CK_SLOT_ID slot, unsigned calls) = 0;
  virtual void setSlotInfoRv(CK_SLOT_ID slot, CK_RV rv) = 0;
  virtual void setTokenInfoRv(CK_SLOT_ID slot, CK_RV rv) = 0;
  virtual void setMechanisms(CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE> mechanisms) = 0;

  // ---- Slot events
  // Every change of a slot (a card put in or taken out, a slot that comes or
  // goes with setSlots or FAKEP11_PRESET_FILE) is an event of that slot until
  // C_WaitForSlotEvent returns it; C_Initialize starts with none.
  virtual void setSlotEvents(SlotEvents mode) = 0;
  // Whether a blocking C_WaitForSlotEvent waits now (within `timeout`).
  virtual bool waitSlotEventWaiter(std::chrono::milliseconds timeout) = 0;

  // ---- Fault injection
  // The nth call (1 = the next one) of `function` from now on answers rv
  // without doing anything, once; with `repeat`, that call and every later
  // one do. An empty name counts the calls of all functions together.
  // C_CloseSession and C_FindObjectsFinal still close and finish before
  // answering the fault, so that a leak check sees what the caller did.
  virtual void failCall(const std::string& function, unsigned nth, CK_RV rv, bool repeat = false) = 0;
  virtual void clearFaults() = 0;
  // How many injected faults have been answered since reset().
  virtual unsigned faultsFired() const = 0;

  // ---- Login and signing
  virtual void setSignLogin(SignLogin mode) = 0;
  // What C_Login answers: CKR_OK and CKR_USER_ALREADY_LOGGED_IN log in,
  // anything else does not.
  virtual void setLoginRv(CK_RV rv) = 0;
  // Fixed bytes for every signature from now on (empty: fakeSignature()).
  virtual void setSignature(Bytes signature) = 0;
  // The next C_Sign call blocks, without holding the module's lock, until
  // releaseSign(). waitSignEntered() says whether it has been entered.
  virtual void blockNextSign() = 0;
  virtual bool waitSignEntered(std::chrono::milliseconds timeout) = 0;
  virtual void releaseSign() = 0;

  // ---- Observation
  virtual unsigned openSessions() const = 0;
  virtual unsigned activeSearches() const = 0;
  virtual unsigned callCount(const std::string& function) const = 0;
  virtual unsigned totalCalls() const = 0;
  virtual std::vector<std::string> calls() const = 0;  // names, in order
  virtual void clearCalls() = 0;                       // counts and the sequence

  virtual bool initialized() const = 0;
  // C_Initialize's argument: whether it was a null pointer, and its flags.
  virtual bool initializeArgsNull() const = 0;
  virtual CK_FLAGS initializeFlags() const = 0;
  virtual CK_FLAGS lastOpenSessionFlags() const = 0;
  // The last C_FindObjectsInit template and C_FindObjects maximum.
  virtual std::vector<Object::Attribute> lastFindTemplate() const = 0;
  virtual CK_ULONG lastFindMax() const = 0;
  // The last C_SignInit mechanism (and whether it had a parameter) and the
  // last data given to C_Sign.
  virtual CK_MECHANISM_TYPE lastSignMechanism() const = 0;
  virtual bool lastSignHadParameter() const = 0;
  virtual Bytes lastSignInput() const = 0;
  // The last C_Login: user type, whether the PIN pointer was null, its length.
  virtual CK_USER_TYPE lastLoginUser() const = 0;
  virtual bool lastLoginPinNull() const = 0;
  virtual CK_ULONG lastLoginPinLen() const = 0;
  // The PIN bytes of every C_Login since reset(), in order ("" for none).
  virtual std::vector<std::string> loginPins() const = 0;
  // The PIN tries the slot's token has left.
  virtual int pinTriesLeft(CK_SLOT_ID slot) const = 0;
  virtual bool loggedIn(CK_SLOT_ID slot) const = 0;

 protected:
  ~Control() = default;
};

}  // namespace fakep11

// Exported by the fake module; the one instance its function list serves.
extern "C" fakep11::Control* fakep11_control();
