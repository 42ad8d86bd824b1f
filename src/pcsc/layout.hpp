// Where the Belgian eID card keeps what the helper reads: each file's path
// below the MF and the name the PKCS#11 path gives it (a data object label,
// or a certificate's label and CKA_ID).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velora::pcsc {

struct CardFile {
  std::string_view label;
  std::array<std::uint16_t, 2> path;  // below 3F00
};

inline constexpr CardFile kIdentityFile{"DATA_FILE", {0xDF01, 0x4031}};
inline constexpr CardFile kIdentitySigFile{"SIGN_DATA_FILE", {0xDF01, 0x4032}};
inline constexpr CardFile kAddressFile{"ADDRESS_FILE", {0xDF01, 0x4033}};
inline constexpr CardFile kAddressSigFile{"SIGN_ADDRESS_FILE", {0xDF01, 0x4034}};
inline constexpr CardFile kPhotoFile{"PHOTO_FILE", {0xDF01, 0x4035}};
inline constexpr CardFile kBasicKeyFile{"BASIC_KEY_FILE", {0xDF01, 0x4040}};  // applet 1.8
inline constexpr CardFile kRRNCertFile{"CERT_RN_FILE", {0xDF00, 0x503C}};

inline constexpr std::array kDataFiles{kIdentityFile,   kIdentitySigFile, kAddressFile, kAddressSigFile,
                                       kPhotoFile,      kBasicKeyFile,    kRRNCertFile};

// The holder's and the chain's certificates, in the order and with the
// labels and IDs the middleware's module lists them (IDs of 8 bytes, as its
// key IDs: 02 00 00 00 00 00 00 00 for the authentication key's).
struct CertFile {
  std::string_view label;
  std::string_view idHex;
  std::array<std::uint16_t, 2> path;
};

inline constexpr std::array kCertFiles{
    CertFile{"Authentication", "0200000000000000", {0xDF00, 0x5038}},
    CertFile{"Signature", "0300000000000000", {0xDF00, 0x5039}},
    CertFile{"CA", "0400000000000000", {0xDF00, 0x503A}},
    CertFile{"Root", "0600000000000000", {0xDF00, 0x503B}},
};

// The data file of this label; none for a label the card has no file for
// (CARD_DATA is a command's answer, not a file).
inline std::optional<CardFile> dataFile(std::string_view label) {
  for (const CardFile& f : kDataFiles) {
    if (f.label == label) return f;
  }
  return std::nullopt;
}

// Offsets of READ BINARY are 15 bits: no file of the card is longer.
inline constexpr std::size_t kMaxFileSize = 0x8000;

// The byte of GET CARD DATA's answer that gives the applet version (0x17, 0x18).
inline constexpr std::size_t kCardDataAppletByte = 21;

}  // namespace velora::pcsc
