// What the card can sign with: the five mechanisms the client knows, scanned
// once per card.

#include <algorithm>
#include <iterator>
#include <mutex>

#include "p11/client_internal.hpp"

namespace velora::p11 {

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

}  // namespace

std::string_view mechName(CK_MECHANISM_TYPE mech) {
  const KnownMechanism* m = knownMechanism(mech);
  return m ? m->name : std::string_view();
}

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

}  // namespace velora::p11
