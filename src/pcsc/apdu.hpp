// The card's commands as byte strings, and the one exchange that sends them:
// the card's 61xx ("xx more bytes: ask with GET RESPONSE") and 6Cxx ("wrong
// Le: send it again with xx") are handled here and nowhere else. Every
// command has the one form the applet reference manuals give it (1.7 and
// 1.8, chapter 6): a card refuses any other.
//
//   Channel ch(conn);
//   auto r = ch.transmit(apdu::selectPath(kIdentity.path));
//   if (!r) return r.error();                 // PC/SC failed (card removed, ...)
//   if (r->sw != apdu::kOK) ...               // the card's own answer
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "pcsc/scard_guards.hpp"

namespace velora::pcsc {

using Bytes = std::vector<unsigned char>;

namespace apdu {

inline constexpr std::uint16_t kOK = 0x9000;
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kBlocked = 0x6983;
inline constexpr std::uint16_t kFileNotFound = 0x6A82;
inline constexpr std::uint16_t kWrongOffset = 0x6B00;  // READ BINARY past the end of the file

// SELECT by path from the MF (P1 08), no answer data (P2 0C): `path` without
// the MF's 3F00. Case 3: no Le (1.8 manual, 6.6).
Bytes selectPath(std::span<const std::uint16_t> path);
// READ BINARY of `le` bytes (1..256) at `offset` (below 0x8000).
Bytes readBinary(std::size_t offset, std::size_t le);

// GET CARD DATA (1.8 manual, 6.14; 1.7 manual, 6.9). P2 00 answers the 28
// bytes every applet gives; P2 01, on applet 1.8 only, the same followed by
// the PIN's tries left and two bytes FF (31 in all). Each is asked with its
// own length as Le: the card answers another with 6Cxx.
enum class CardDataForm { Legacy, WithPinTries };
inline constexpr std::size_t kCardDataSize = 28;
inline constexpr std::size_t kCardDataWithTriesSize = 31;
Bytes getCardData(CardDataForm form);

// INTERNAL AUTHENTICATE of `challenge` (the 48 bytes of a SHA-384 digest)
// with the basic key (1.8 manual, 6.11, Table 34): P1 the algorithm, 02 for
// ECDSA with SHA-2-384 (Table 14), the only one the card's P-384 basic key
// takes (Table 33); P2 81, the basic key; the data the challenge's TLV
// 94 30 <challenge>. Sent without Le: the card speaks T=0, where a case 4
// command has none and the answer (r || s) comes by GET RESPONSE after
// 61xx (6.1).
Bytes internalAuthenticate(std::span<const unsigned char> challenge);
// VERIFY of the card's PIN (reference 01) with `block`, the 8-byte PIN block.
Bytes verifyPin(std::span<const unsigned char> block);
// GET RESPONSE of `le` bytes (1..256).
Bytes getResponse(std::size_t le);

}  // namespace apdu

struct Reply {
  Bytes data;
  std::uint16_t sw = 0;
};

// "card answered 6A82 to SELECT": a status word that is not the one expected.
Error swError(std::string_view what, std::uint16_t sw);

class Channel {
 public:
  explicit Channel(const Connection& c) : h_(c.handle()), protocol_(c.protocol()) {}
  Channel(scard::Card h, unsigned long protocol) : h_(h), protocol_(protocol) {}

  // Sends `command` and answers the card's last status word with all its
  // data: 61xx is followed by GET RESPONSE until the card has given all, a
  // 6Cxx makes the command go again once with Le = xx. PC/SC errors
  // (a card taken out: SCARD_W_REMOVED_CARD) are errors; status words are not.
  Result<Reply> transmit(std::span<const unsigned char> command);

  // The APDUs sent through this channel so far.
  std::size_t sent() const { return sent_; }

 private:
  Result<Reply> once(std::span<const unsigned char> command);
  scard::Card h_;
  unsigned long protocol_;
  std::size_t sent_ = 0;
};

}  // namespace velora::pcsc
