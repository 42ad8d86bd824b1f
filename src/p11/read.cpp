// Reads of the card's data objects and certificates. Each is one card
// transaction: the operation lock, one session, nothing cached.
#include "base/codec.hpp"
#include "p11/client_internal.hpp"
#include "platform/crypto.hpp"

namespace velora::p11 {

namespace {

// Certificate handles are fetched this many at a time.
constexpr CK_ULONG kCertBatch = 20;

}  // namespace

// The bytes come back exactly as the card holds them. A label that matches nothing ends in
// findDataObject's "data object not found", distinct from a module error.
Result<std::vector<unsigned char>> Client::ReadDataFile(const std::string& label,
                                                        std::optional<Clock::time_point> deadline) {
  // A named local, so it outlives the withSession call below; a temporary would end the operation
  // before the card is read.
  auto op = impl_->beginOperation(deadline);
  if (!op) return op.error();
  return impl_->withSession([&](CK_SESSION_HANDLE s) -> Result<Bytes> {
    auto obj = findDataObject(s, impl_->ctx, label);
    if (!obj) return obj.error();
    return getAttrValue(s, impl_->ctx, *obj, CKA_VALUE);
  });
}

Result<std::string> Client::ReadPhotoBase64(std::optional<Clock::time_point> deadline) {
  auto photo = ReadDataFile("PHOTO_FILE", deadline);
  if (!photo) return photo.error();
  // Encoded after the card lock is released.
  return codec::base64Encode(*photo);
}

Result<std::vector<CertificateInfo>> Client::ReadCertificates(std::optional<Clock::time_point> deadline) {
  auto op = impl_->beginOperation(deadline);
  if (!op) return op.error();
  return impl_->withSession([&](CK_SESSION_HANDLE s) -> Result<std::vector<CertificateInfo>> {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    auto search = ObjectSearch::start(s, impl_->ctx, tmpl);
    if (!search) return search.error();
    std::vector<CertificateInfo> out;
    static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {CKA_LABEL, CKA_ID, CKA_VALUE};
    // Only an empty batch ends the loop, a short one does not: 45 certificates arrive as 20, 20
    // and 5, and a fourth call returns none.
    for (;;) {
      auto batch = search->next(kCertBatch);
      if (!batch) return batch.error();
      if (batch->empty()) return out;
      for (CK_OBJECT_HANDLE h : *batch) {
        auto values = getAttrValues(s, impl_->ctx, h, kTypes);
        // One unreadable certificate is skipped and the rest are still listed, whereas a failing
        // search or hash discards the whole list. The size check guards the three indexes below.
        if (!values || values->size() < 3) continue;
        const auto& v = *values;
        // Null here means unavailable. A label or identifier that is present but empty passes, and
        // is listed as an empty string.
        if (!v[0] || !v[1] || !v[2]) continue;
        auto fp = platform::sha256(*v[2]);
        if (!fp) return fp.error();
        out.push_back(CertificateInfo{std::string(v[0]->begin(), v[0]->end()), codec::hexEncode(*v[1]),
                                      *v[2], codec::hexEncode(*fp)});
      }
    }
  });
}

}  // namespace velora::p11
