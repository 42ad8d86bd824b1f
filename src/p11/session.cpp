// Sessions, object searches and attribute reads: the module calls that every
// card operation is made of, each behind a guard or a small function.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "p11/client_internal.hpp"

namespace velora::p11 {

// ---- Session ---------------------------------------------------------------

Result<Session> Session::open(CK_FUNCTION_LIST* ctx, CK_SLOT_ID slot) {
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  // No CKF_RW_SESSION, so the session is read-only; PKCS#11 wants CKF_SERIAL_SESSION set on every
  // open.
  CK_RV rv = ctx->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
  if (rv != CKR_OK) return rvError(rv);
  // The guard takes the handle only after a successful open, so a failed one leaves nothing to
  // close.
  return Session(ctx, handle);
}

// A null ctx_ marks a guard that owns nothing. The source keeps its old handle_, but close() never
// uses it once ctx_ is null.
Session::Session(Session&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), handle_(other.handle_) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // The session held so far is closed before its handle is overwritten, or it would stay open in
    // the module. The self-check above keeps an assignment to itself from closing the live
    // session.
    close();
    ctx_ = std::exchange(other.ctx_, nullptr);
    handle_ = other.handle_;
  }
  return *this;
}

Session::~Session() { close(); }

void Session::close() noexcept {
  // The result is of no use: the operation's own outcome is what the caller
  // gets, and a session the module has already dropped is gone either way.
  if (ctx_ != nullptr) (void)std::exchange(ctx_, nullptr)->C_CloseSession(handle_);
}

// ---- ObjectSearch ------------------------------------------------------------

Result<ObjectSearch> ObjectSearch::start(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                         std::span<CK_ATTRIBUTE> tmpl) {
  // PKCS#11 allows one active search per session, so an earlier guard on this session must have
  // finished before this call.
  CK_RV rv = ctx->C_FindObjectsInit(session, tmpl.data(), tmpl.size());
  if (rv != CKR_OK) return rvError(rv);
  // No guard exists for a search that failed to start, so C_FindObjectsFinal is called only after
  // a successful init.
  return ObjectSearch(ctx, session);
}

ObjectSearch::ObjectSearch(ObjectSearch&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), session_(other.session_) {}

ObjectSearch& ObjectSearch::operator=(ObjectSearch&& other) noexcept {
  if (this != &other) {
    finish();
    ctx_ = std::exchange(other.ctx_, nullptr);
    session_ = other.session_;
  }
  return *this;
}

ObjectSearch::~ObjectSearch() { finish(); }

void ObjectSearch::finish() noexcept {
  // Ignored like C_CloseSession's: the search is over for us whatever it says.
  if (ctx_ != nullptr) (void)std::exchange(ctx_, nullptr)->C_FindObjectsFinal(session_);
}

// Each call continues where the last one stopped; an empty vector means there are no more matches.
Result<std::vector<CK_OBJECT_HANDLE>> ObjectSearch::next(CK_ULONG max) {
  std::vector<CK_OBJECT_HANDLE> handles(max);
  CK_ULONG found = 0;
  CK_RV rv = ctx_->C_FindObjects(session_, handles.data(), max, &found);
  if (rv != CKR_OK) return rvError(rv);
  // The count comes from the module, so it is capped at the buffer: a reported 5 with max 2 leaves
  // 2 handles, not 3 extra zero ones.
  handles.resize(std::min<CK_ULONG>(found, max));
  return handles;
}

// ---- Lookups -----------------------------------------------------------------

Result<std::optional<CK_OBJECT_HANDLE>> findFirstObject(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                                        std::span<CK_ATTRIBUTE> tmpl) {
  auto search = ObjectSearch::start(session, ctx, tmpl);
  if (!search) return search.error();
  // Two handles at most: the first wins and a second match is ignored.
  auto handles = search->next(2);
  if (!handles) return handles.error();  // the guard has finished the search
  // No match is a success holding nullopt, which lets callers tell an absent object from a module
  // failure.
  if (handles->empty()) return std::optional<CK_OBJECT_HANDLE>();
  return std::optional<CK_OBJECT_HANDLE>(handles->front());
}

Result<std::optional<CK_OBJECT_HANDLE>> findObjectBy(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                                     CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE attr,
                                                     std::span<const unsigned char> value) {
  // Both attributes must match. The template points at the by-value cls and at the caller's bytes,
  // so it must not outlive this call.
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      // The module only reads a search template's values.
      {attr, const_cast<unsigned char*>(value.data()), static_cast<CK_ULONG>(value.size())},
  };
  return findFirstObject(session, ctx, tmpl);
}

Result<CK_OBJECT_HANDLE> findPrivateKey(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                        std::span<const unsigned char> keyID) {
  auto found = findObjectBy(session, ctx, CKO_PRIVATE_KEY, CKA_ID, keyID);
  if (!found) return found.error();
  if (!*found) return ErrPrivateKeyNotFound();
  return **found;
}

Result<CK_OBJECT_HANDLE> findDataObject(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                        std::string_view label) {
  auto bytes = std::span(reinterpret_cast<const unsigned char*>(label.data()), label.size());
  auto found = findObjectBy(session, ctx, CKO_DATA, CKA_LABEL, bytes);
  if (!found) return found.error();
  if (!*found) return ErrDataObjectNotFound();
  return **found;
}

// ---- Attributes --------------------------------------------------------------

Result<std::vector<std::optional<Bytes>>> getAttrValues(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx,
                                                        CK_OBJECT_HANDLE obj,
                                                        std::span<const CK_ATTRIBUTE_TYPE> types) {
  std::vector<CK_ATTRIBUTE> tmpl;
  tmpl.reserve(types.size());
  // A null pValue makes the module report the length instead of copying the value.
  for (CK_ATTRIBUTE_TYPE t : types) tmpl.push_back(CK_ATTRIBUTE{t, nullptr, 0});

  // First the lengths, then the values into buffers of those lengths.
  CK_RV rv = ctx->C_GetAttributeValue(session, obj, tmpl.data(), tmpl.size());
  if (rv != CKR_OK) return rvError(rv);

  std::vector<std::optional<Bytes>> values(tmpl.size());
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // This marker is the largest CK_ULONG, so it must be caught before it is used as a buffer
    // size. The entry stays nullopt, and the null pointer means the second call writes nothing for
    // it.
    if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      tmpl[i].pValue = nullptr;
      tmpl[i].ulValueLen = 0;
      continue;
    }
    // A length of 0 gives an engaged but empty value, distinct from nullopt. The vector is not
    // resized after this, so the pointers stay valid for the second call.
    values[i].emplace(tmpl[i].ulValueLen);
    tmpl[i].pValue = values[i]->data();
  }
  rv = ctx->C_GetAttributeValue(session, obj, tmpl.data(), tmpl.size());
  if (rv != CKR_OK) return rvError(rv);

  // The second call may write less than the first announced: with 256 bytes reserved and 200
  // returned, the value is cut to 200.
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (!values[i]) continue;
    if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      values[i].reset();
    } else if (tmpl[i].ulValueLen < values[i]->size()) {
      values[i]->resize(tmpl[i].ulValueLen);
    }
  }
  return values;
}

Result<Bytes> getAttrValue(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx, CK_OBJECT_HANDLE obj,
                           CK_ATTRIBUTE_TYPE attrType) {
  const CK_ATTRIBUTE_TYPE types[] = {attrType};
  auto values = getAttrValues(session, ctx, obj, types);
  if (!values) return values.error();
  if (values->empty() || !values->front()) return Error("attribute missing");
  return std::move(*values->front());
}

Result<CK_KEY_TYPE> keyTypeOf(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx, CK_OBJECT_HANDLE key) {
  auto value = getAttrValue(session, ctx, key, CKA_KEY_TYPE);
  if (!value) return Error::wrap("read key type: ", value.error());
  // Without this check an empty value would come out as 0, which is CKK_RSA.
  if (value->empty()) return Error("empty CKA_KEY_TYPE");
  // Little-endian, at most eight bytes, whatever width CK_ULONG has here.
  std::uint64_t type = 0;
  // Bytes 03 00 00 00 give 3, CKK_EC. The limit of eight also keeps the shift below 64, where it
  // would be undefined.
  for (std::size_t i = 0; i < value->size() && i < 8; ++i) {
    type |= static_cast<std::uint64_t>((*value)[i]) << (8 * i);
  }
  return static_cast<CK_KEY_TYPE>(type);
}

}  // namespace velora::p11
