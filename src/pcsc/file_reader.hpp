// Reading one file of the card with as few APDUs as the card allows: one
// SELECT, READ BINARY in the largest block the card gives, and the end of
// the file taken from the card's own answer (a short block, or 6B00 at the
// end), never from a second look.
//
//   BlockSize block;                          // kept for the card
//   auto bytes = readFile(ch, kPhotoFile.path, block);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

// The file's bytes as the card holds them. "<file>: card answered 6A82 to
// SELECT" and the like name the file; `absent` gets nullopt back for a file
// the card does not have (6A82) instead of an error.
Result<Bytes> readFile(Channel& ch, std::span<const std::uint16_t> path, BlockSize& block);
Result<std::optional<Bytes>> readFileIfPresent(Channel& ch, std::span<const std::uint16_t> path, BlockSize& block);

}  // namespace velora::pcsc
