// Reading one file of the card with as few APDUs as the card allows: one
// SELECT, READ BINARY in the largest block the card gives, and the end of
// the file taken from the card's own answer (a short block, or 6B00 at the
// end), never from a second look. The request's deadline is looked at
// before every APDU: a card that answers a byte at a time ends the read at
// the deadline, not after the thousands of APDUs its files would take.
//
//   BlockSize block;                          // kept for the card
//   auto bytes = readFile(ch, kPhotoFile.path, block, deadline);
//   auto cert = certificateIn(*bytes);        // the DER without its padding
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "card/card_client.hpp"
#include "pcsc/apdu.hpp"

namespace velora::pcsc {

// The largest READ BINARY block of a card, learnt as it answers: 256 until
// the card answers less to a read that was not at the end of a file.
struct BlockSize {
  std::size_t bytes = 256;
  // The card has given a whole block of this size: a shorter answer is then
  // the end of the file, and needs no read beyond it.
  bool known = false;
};

// "pcsc: the card did not answer before the request's deadline", wrapping
// card::ErrCardBusy(): the caller's wait for the card is over, as when the
// card was taken by another request all that time.
const Error& ErrTooSlow();

// The file's bytes as the card holds them. "card answered 6A82 to SELECT"
// and the like; readFileIfPresent gives nullopt for a file the card does
// not have (6A82) instead of an error. A READ BINARY the card refuses at
// offset 0 is an error, not an empty file: no file of the card is empty.
Result<Bytes> readFile(Channel& ch, std::span<const std::uint16_t> path, BlockSize& block, card::Deadline deadline);
Result<std::optional<Bytes>> readFileIfPresent(Channel& ch, std::span<const std::uint16_t> path, BlockSize& block,
                                               card::Deadline deadline);

// The certificate a certificate file holds: the DER alone, as long as its
// outer SEQUENCE says, without the zero bytes written after it (50 on
// applet 1.7 cards, content v4.01, 8; 1,100 on 1.8, content v5.4, 8).
// nullopt for a file of zero bytes only, where no certificate was written
// (a child's card may have no authentication certificate, and has no
// signature certificate). An error for anything else.
Result<std::optional<Bytes>> certificateIn(std::span<const unsigned char> file);

}  // namespace velora::pcsc
