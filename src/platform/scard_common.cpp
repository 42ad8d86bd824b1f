/*
 * Maps a PC/SC result code to its SDK name with a single switch. It keeps no state and returns
 * views of string literals, so a result stays valid for the whole run and calls from several
 * threads need no lock. A code outside the list gives an empty view.
 */
#include "platform/scard.hpp"

namespace velora::platform::scard {

std::string_view codeName(Code c) {
  switch (c) {
    case kSuccess: return "SCARD_S_SUCCESS";
    // Codes for which scard.hpp has no constant stand as plain numbers. Listing one value twice,
    // as number and as constant, does not compile.
    case 0x80100001: return "SCARD_F_INTERNAL_ERROR";
    case 0x80100002: return "SCARD_E_CANCELLED";
    case kInvalidHandle: return "SCARD_E_INVALID_HANDLE";
    case 0x80100004: return "SCARD_E_INVALID_PARAMETER";
    case 0x80100008: return "SCARD_E_INSUFFICIENT_BUFFER";
    case 0x80100009: return "SCARD_E_UNKNOWN_READER";
    case kTimeout: return "SCARD_E_TIMEOUT";
    case kSharingViolation: return "SCARD_E_SHARING_VIOLATION";
    case kNoSmartcard: return "SCARD_E_NO_SMARTCARD";
    case 0x8010000F: return "SCARD_E_PROTO_MISMATCH";
    case 0x80100011: return "SCARD_E_INVALID_VALUE";
    case 0x80100013: return "SCARD_F_COMM_ERROR";
    case kNotTransacted: return "SCARD_E_NOT_TRANSACTED";
    case kReaderUnavailable: return "SCARD_E_READER_UNAVAILABLE";
    case kNoService: return "SCARD_E_NO_SERVICE";
    case kServiceStopped: return "SCARD_E_SERVICE_STOPPED";
    case kNoReadersAvailable: return "SCARD_E_NO_READERS_AVAILABLE";
    case kUnresponsiveCard: return "SCARD_W_UNRESPONSIVE_CARD";
    case kUnpoweredCard: return "SCARD_W_UNPOWERED_CARD";
    case kResetCard: return "SCARD_W_RESET_CARD";
    case kRemovedCard: return "SCARD_W_REMOVED_CARD";
    default: return "";
  }
}

}  // namespace velora::platform::scard
