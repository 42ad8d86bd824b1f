/*
 * Hands out the files and certificates of two fixture cards, built into the program as byte
 * arrays. Macros declare the arrays and pair each data file with its label; the functions choose a
 * card by Generation and return spans over static data, so no file bytes are copied and the spans
 * stay valid while the program runs.
 */
#include "fakep11/evidence.hpp"

#include <cstddef>

// The arrays that cmake/embed_files.cmake writes (evidence_data.cpp).
#define FAKEP11_EMBEDDED(name)                  \
  extern const unsigned char name[];            \
  extern const std::size_t name##Size;
namespace fakep11::embedded {
// Declares each array with its size as a second symbol, such as v17_DATA_FILE and
// v17_DATA_FILESize, because the length of an array declared with [] is unknown here.
#define FAKEP11_GENERATION(g)                   \
  FAKEP11_EMBEDDED(g##_DATA_FILE)               \
  FAKEP11_EMBEDDED(g##_SIGN_DATA_FILE)          \
  FAKEP11_EMBEDDED(g##_ADDRESS_FILE)            \
  FAKEP11_EMBEDDED(g##_SIGN_ADDRESS_FILE)       \
  FAKEP11_EMBEDDED(g##_CERT_RN_FILE)            \
  FAKEP11_EMBEDDED(g##_PHOTO_FILE)              \
  FAKEP11_EMBEDDED(g##_CARD_DATA)               \
  FAKEP11_EMBEDDED(g##_auth_cert)               \
  FAKEP11_EMBEDDED(g##_sign_cert)
FAKEP11_GENERATION(v17)
FAKEP11_GENERATION(v18)
FAKEP11_EMBEDDED(v18_BASIC_KEY_FILE)
#undef FAKEP11_GENERATION
}  // namespace fakep11::embedded
#undef FAKEP11_EMBEDDED

namespace fakep11 {

// The label is made from the same word that names the array, so the two cannot differ.
#define FAKEP11_FILE(g, label) \
  EvidenceFile { #label, std::span<const unsigned char>(embedded::g##_##label, embedded::g##_##label##Size) }

// Tables made on first use, so that other files' static objects may call
// this during their own initialisation.
std::span<const EvidenceFile> evidenceFiles(Generation g) {
  static const EvidenceFile kApplet17[] = {
      FAKEP11_FILE(v17, DATA_FILE),         FAKEP11_FILE(v17, SIGN_DATA_FILE), FAKEP11_FILE(v17, ADDRESS_FILE),
      FAKEP11_FILE(v17, SIGN_ADDRESS_FILE), FAKEP11_FILE(v17, CERT_RN_FILE),   FAKEP11_FILE(v17, PHOTO_FILE),
      FAKEP11_FILE(v17, CARD_DATA),
  };
  static const EvidenceFile kApplet18[] = {
      FAKEP11_FILE(v18, DATA_FILE),         FAKEP11_FILE(v18, SIGN_DATA_FILE), FAKEP11_FILE(v18, ADDRESS_FILE),
      FAKEP11_FILE(v18, SIGN_ADDRESS_FILE), FAKEP11_FILE(v18, CERT_RN_FILE),   FAKEP11_FILE(v18, PHOTO_FILE),
      FAKEP11_FILE(v18, CARD_DATA),         FAKEP11_FILE(v18, BASIC_KEY_FILE),
  };
  // Any value other than Applet17 gets the table with the basic key file.
  if (g == Generation::Applet17) return kApplet17;
  return kApplet18;
}

#undef FAKEP11_FILE

std::span<const unsigned char> authCertificate(Generation g) {
  if (g == Generation::Applet17) return {embedded::v17_auth_cert, embedded::v17_auth_certSize};
  return {embedded::v18_auth_cert, embedded::v18_auth_certSize};
}

std::span<const unsigned char> signCertificate(Generation g) {
  if (g == Generation::Applet17) return {embedded::v17_sign_cert, embedded::v17_sign_certSize};
  return {embedded::v18_sign_cert, embedded::v18_sign_certSize};
}

}  // namespace fakep11
