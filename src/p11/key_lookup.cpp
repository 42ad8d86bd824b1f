// The signing key and its certificate: looked up by identifier, and by the
// card's usual labels when the identifier finds nothing.

#include "base/codec.hpp"
#include "p11/client_internal.hpp"

namespace velora::p11 {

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

}  // namespace velora::p11
