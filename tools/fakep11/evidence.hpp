// The evidence of the committed fixture cards (tests/fixtures/evidence),
// built in: one card of each applet generation, its files signed by the
// fictional National Register, exactly as the card holds them.
//
//   for (const auto& f : fakep11::evidenceFiles(fakep11::Generation::Applet18))
//     token.objects.push_back(fakep11::dataObject(f.label, {f.bytes.begin(), f.bytes.end()}));
//   fakep11::evidenceFile(fakep11::Generation::Applet17, "SIGN_DATA_FILE")   // the bytes
//
// Link fakep11_evidence (fakep11_testing brings it).
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace fakep11 {

enum class Generation {
  Applet17,  // RSA, SHA-1 photo hash (tests/fixtures/evidence/v17)
  Applet18,  // ECDSA P-384, SHA-384 photo hash, padded files, basic key (v18)
};

struct EvidenceFile {
  std::string_view label;  // the data object's label on the card
  std::span<const unsigned char> bytes;
};

// The card's data objects: DATA_FILE, SIGN_DATA_FILE, ADDRESS_FILE,
// SIGN_ADDRESS_FILE, CERT_RN_FILE, PHOTO_FILE, CARD_DATA and, on 1.8,
// BASIC_KEY_FILE.
std::span<const EvidenceFile> evidenceFiles(Generation g);

// The holder's authentication and signature certificates (DER), issued by
// the fictional Citizen CA.
std::span<const unsigned char> authCertificate(Generation g);
std::span<const unsigned char> signCertificate(Generation g);

// The bytes of one data object of the card; empty for a label it lacks.
inline std::vector<unsigned char> evidenceFile(Generation g, std::string_view label) {
  for (const EvidenceFile& f : evidenceFiles(g)) {
    if (f.label == label) return {f.bytes.begin(), f.bytes.end()};
  }
  return {};
}

}  // namespace fakep11
