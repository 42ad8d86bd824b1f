// The card's evidence: the National Register's signed files as the card
// holds them, and the chip's answer to a challenge, read in one session.

#include <algorithm>
#include <string>
#include <string_view>

#include "p11/client_internal.hpp"

namespace velora::p11 {

namespace {

// The files every eID card carries, each signed (or, for the certificate,
// issued) by the National Register.
struct RequiredFile {
  std::string_view label;
  Bytes Evidence::*field;
};
constexpr RequiredFile kRequired[] = {
    {"DATA_FILE", &Evidence::IdentityFile},      {"SIGN_DATA_FILE", &Evidence::IdentitySig},
    {"ADDRESS_FILE", &Evidence::AddressFile},    {"SIGN_ADDRESS_FILE", &Evidence::AddressSig},
    {"CERT_RN_FILE", &Evidence::RRNCert},
};

// Files that only some cards carry: BASIC_KEY_FILE (the chip's public key)
// from applet 1.8 on; CARD_DATA depending on the middleware.
struct OptionalFile {
  std::string_view label;
  std::optional<Bytes> Evidence::*field;
};
constexpr OptionalFile kIfPresent[] = {
    {"CARD_DATA", &Evidence::CardData},
    {"BASIC_KEY_FILE", &Evidence::BasicKey},
};

// The label of the chip's own key, which answers challenges without a PIN.
constexpr std::string_view kChipKeyLabel = "Card";

std::span<const unsigned char> labelBytes(std::string_view label) {
  return {reinterpret_cast<const unsigned char*>(label.data()), label.size()};
}

// The value of the data object with this label; nullopt when the card has
// none. Errors are the module's, named by the label.
Result<std::optional<Bytes>> readIfPresent(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx, std::string_view label) {
  const std::string prefix = std::string(label) + ": ";
  auto found = findObjectBy(session, ctx, CKO_DATA, CKA_LABEL, labelBytes(label));
  if (!found) return Error::wrap(prefix, found.error());
  if (!*found) return std::optional<Bytes>();
  auto value = getAttrValue(session, ctx, **found, CKA_VALUE);
  if (!value) return Error::wrap(prefix, value.error());
  return std::optional<Bytes>(std::move(*value));
}

Result<Bytes> readRequired(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx, std::string_view label) {
  auto value = readIfPresent(session, ctx, label);
  if (!value) return value.error();
  if (!*value) return Error::wrap(std::string(label) + ": ", ErrDataObjectNotFound());
  return std::move(**value);
}

// CKM_ECDSA over `challenge` with `key`: the raw r || s the card gives.
Result<Bytes> signChallenge(CK_FUNCTION_LIST* ctx, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                            std::span<const unsigned char> challenge) {
  if (auto init = signInit(ctx, session, CKM_ECDSA, key); !init) return init.error();
  Bytes input(challenge.begin(), challenge.end());
  return signData(ctx, session, input);
}

}  // namespace

Result<Evidence> Client::ReadEvidence(bool withPhoto, std::span<const unsigned char> challenge,
                                      std::optional<Clock::time_point> deadline) {
  auto op = impl_->beginOperation(deadline);
  if (!op) return op.error();
  return impl_->withSession([&](CK_SESSION_HANDLE s) -> Result<Evidence> {
    CK_FUNCTION_LIST* ctx = impl_->ctx;
    Evidence ev;
    for (const RequiredFile& f : kRequired) {
      auto value = readRequired(s, ctx, f.label);
      if (!value) return value.error();
      ev.*f.field = std::move(*value);
    }
    if (withPhoto) {
      auto photo = readRequired(s, ctx, "PHOTO_FILE");
      if (!photo) return photo.error();
      ev.Photo = std::move(*photo);
    }
    for (const OptionalFile& f : kIfPresent) {
      auto value = readIfPresent(s, ctx, f.label);
      if (!value) return value.error();
      ev.*f.field = std::move(*value);
    }
    if (challenge.empty()) return ev;

    // Cards before applet 1.8 have no chip key: no answer, and no error.
    auto key = findObjectBy(s, ctx, CKO_PRIVATE_KEY, CKA_LABEL, labelBytes(kChipKeyLabel));
    if (!key) return Error::wrap("chip challenge: ", key.error());
    if (!*key) return ev;
    auto sig = signChallenge(ctx, s, **key, challenge);
    if (!sig) return Error::wrap("chip challenge: ", sig.error());
    ev.ChallengeSig = std::move(*sig);
    return ev;
  });
}

}  // namespace velora::p11
