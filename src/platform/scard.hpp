// The PC/SC calls the card source needs, the same on pcsc-lite and on
// Windows' winscard: handles as integers, reader names in UTF-8, results as
// the SCARD_* codes (whose values both systems share).
//
//   scard::Context ctx;
//   if (auto rc = scard::establish(ctx); rc != scard::kSuccess) ...
//   std::vector<std::string> names;  scard::listReaders(ctx, names);
//
// Nothing here owns anything: pcsc/ wraps the handles in guards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velora::platform::scard {

using Context = std::uintptr_t;
using Card = std::uintptr_t;
using Code = std::uint32_t;

inline constexpr Code kSuccess = 0;
inline constexpr Code kInvalidHandle = 0x80100003;
inline constexpr Code kTimeout = 0x8010000A;
inline constexpr Code kSharingViolation = 0x8010000B;
inline constexpr Code kNoSmartcard = 0x8010000C;
inline constexpr Code kNotTransacted = 0x80100016;
inline constexpr Code kReaderUnavailable = 0x80100017;
inline constexpr Code kNoService = 0x8010001D;
inline constexpr Code kServiceStopped = 0x8010001E;
inline constexpr Code kNoReadersAvailable = 0x8010002E;
inline constexpr Code kUnresponsiveCard = 0x80100066;
inline constexpr Code kUnpoweredCard = 0x80100067;
inline constexpr Code kResetCard = 0x80100068;
inline constexpr Code kRemovedCard = 0x80100069;

// The SDK's name of a code ("SCARD_W_REMOVED_CARD"), or "" if unknown.
std::string_view codeName(Code c);

// SCardEstablishContext(SCARD_SCOPE_USER).
Code establish(Context& out);
Code release(Context c);
// SCardListReaders: every reader's name. No reader is kSuccess with none
// (pcsc-lite answers SCARD_E_NO_READERS_AVAILABLE, Windows too).
Code listReaders(Context c, std::vector<std::string>& names);

struct ReaderState {
  std::string name;
  bool present = false;  // a card in it
  bool exclusive = false;  // another program holds it exclusively
  std::vector<unsigned char> atr;
};
// SCardGetStatusChange with no wait: what each reader holds now.
Code readerStates(Context c, std::vector<ReaderState>& states);

// SCardConnect shared, T=0 or T=1; `protocol` is the one agreed.
Code connect(Context c, const std::string& reader, Card& out, unsigned long& protocol);
// SCardDisconnect leaving the card as it is.
Code disconnect(Card h);
Code beginTransaction(Card h);
Code endTransaction(Card h);
// SCardTransmit with the protocol's PCI; `response` holds the answer with its status word.
Code transmit(Card h, unsigned long protocol, std::span<const unsigned char> command,
              std::vector<unsigned char>& response);

}  // namespace velora::platform::scard
