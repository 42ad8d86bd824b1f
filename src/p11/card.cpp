// Noticing a new card, and the facts about it written to the log.

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "p11/client_internal.hpp"

namespace velora::p11 {

std::string Client::Impl::tokenSerial(CK_SLOT_ID slot) {
  auto info = tokenInfo(ctx, slot);
  if (!info) return {};
  return trimSpace(info->serialNumber);
}

void Client::Impl::noteCard(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
  std::string serial = tokenSerial(slot);
  bool changed = false;
  {
    std::lock_guard lock(mechMu);
    // An unreadable serial ("") is compared like any other: it neither logs
    // at start (lastSerial starts empty) nor hides a change later.
    if (serial != lastSerial) {
      changed = true;
      lastSerial = serial;
      mechReady = false;  // the next signature re-reads this card's mechanisms
    }
  }
  if (!changed) return;
  // mechMu is released: these are module calls of their own.
  std::string applet = readAppletVersion(session, ctx);
  std::string keyType = authKeyTypeName(session, ctx);
  logging::Infof("card: serial={} applet={} keytype={}", serial, applet, keyType);
}

std::string readAppletVersion(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx) {
  auto obj = findDataObject(session, ctx, "carddata_appl_version");
  if (!obj) return "?";
  auto value = getAttrValue(session, ctx, *obj, CKA_VALUE);
  if (!value) return "?";
  return formatAppletVersion(*value);
}

std::string formatAppletVersion(std::span<const unsigned char> value) {
  if (value.size() != 1) return "?";
  return fmt::format("{}.{}", value[0] >> 4, value[0] & 0x0F);
}

std::string authKeyTypeName(CK_SESSION_HANDLE session, CK_FUNCTION_LIST* ctx) {
  auto key = findPrivateKey(session, ctx, AuthKeyID);
  if (!key) return "?";
  auto type = keyTypeOf(session, ctx, *key);
  if (!type) return "?";
  switch (*type) {
    case CKK_RSA: return "RSA";
    case CKK_EC: return "EC";
    default: return fmt::format("0x{:x}", *type);
  }
}

}  // namespace velora::p11
