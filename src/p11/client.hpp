// The card client: one loaded and initialised PKCS#11 module.
//
//   auto c = p11::Client::New("/usr/lib/libbeidpkcs11.so.0");
//   if (!c) return Error::wrap("pkcs11: ", c.error());
//   auto st = (*c)->Status();          // card present? slot and token labels
//   (*c)->Close();                     // finalises; later calls answer ErrClosed()
//
// Every card operation takes the operation lock for its whole run, opens its
// own read-only session on the first slot holding a token, and closes it on
// every way out. The module is never unloaded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velora::p11 {

// CK_SLOT_INFO as text, fixed-width fields without their trailing blanks.
struct SlotInfo {
  std::string description;
  std::string manufacturerID;
  unsigned long flags = 0;
  unsigned hardwareMajor = 0, hardwareMinor = 0;
  unsigned firmwareMajor = 0, firmwareMinor = 0;
};

// CK_TOKEN_INFO as text, fixed-width fields without their trailing blanks.
struct TokenInfo {
  std::string label;
  std::string manufacturerID;
  std::string model;
  std::string serialNumber;
  unsigned long flags = 0;
};

struct ReaderInfo {
  std::string SlotDescription;
  std::string Manufacturer;
  std::string HardwareVersion;  // "%d.%d"
  std::string FirmwareVersion;  // "%d.%d"
  bool TokenPresent = false;
  std::string TokenLabel;
};

struct CardStatus {
  bool readerPresent = false;
  bool tokenPresent = false;
  std::optional<SlotInfo> slot;
  std::optional<TokenInfo> token;
};

// One certificate object of the card.
struct CertificateInfo {
  std::string Label;                // CKA_LABEL bytes, unchanged
  std::string IDHex;                // CKA_ID, lower-case hexadecimal
  std::vector<unsigned char> DER;   // CKA_VALUE, neither parsed nor validated
  std::string Fingerprint;          // SHA-256 of DER, 64 lower-case hex digits
};

// "pkcs11: client closed"
const Error& ErrClosed();
// "private key not found"
const Error& ErrPrivateKeyNotFound();

// The card's key identifiers (CKA_ID).
extern const std::vector<unsigned char> AuthKeyID;  // 02 00 00 00 00 00 00 00
extern const std::vector<unsigned char> SignKeyID;  // 03 00 00 00 00 00 00 00

class Client {
 public:
  // Loads the module and calls C_Initialize with CKF_OS_LOCKING_OK.
  // Errors: "pkcs11: failed to load module", "pkcs11 initialize: <module error>".
  static Result<std::shared_ptr<Client>> New(const std::string& modulePath);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // C_Finalize once; waits for an operation in progress; a second call is a no-op.
  Result<void> Close();

  // Whether a card is present; readerPresent is left false by Status().
  Result<CardStatus> Status();
  Result<CardStatus> StatusDetailed();

  Result<std::vector<ReaderInfo>> ListReaders();

  // The CKA_VALUE of the data object with this label ("DATA_FILE", ...).
  Result<std::vector<unsigned char>> ReadDataFile(const std::string& label);
  // "PHOTO_FILE" in standard base64 with padding.
  Result<std::string> ReadPhotoBase64();
  // Every certificate object in the order the module delivers them; one whose
  // label, ID and value cannot all be read is left out.
  Result<std::vector<CertificateInfo>> ReadCertificates();

  struct Impl;

 private:
  // Reaches impl_ from outside the class, for tests; see client_internal.hpp.
  friend struct ClientInternals;

  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora::p11
