/*
 * Builds each command as plain bytes without touching the card, then sends such bytes through a
 * channel that hides the T=0 follow-ups. One helper lays out the commands that carry data, and
 * another rewrites Le for a repeat. The channel's public call drives single raw exchanges,
 * repeating or continuing as the status word asks, and hands back the joined data with the last
 * status word.
 */
#include "pcsc/apdu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace velora::pcsc {

namespace apdu {

// Lc counts bytes, two per identifier: the path DF01, 4031 gives 00 A4 08 0C 04 DF 01 40 31.
Bytes selectPath(std::span<const std::uint16_t> path) {
  Bytes c{0x00, 0xA4, 0x08, 0x0C, static_cast<unsigned char>(path.size() * 2)};
  for (std::uint16_t fid : path) {
    c.push_back(static_cast<unsigned char>(fid >> 8));
    c.push_back(static_cast<unsigned char>(fid & 0xFF));
  }
  return c;
}

Bytes readBinary(std::size_t offset, std::size_t le) {
  // The top bit of P1 must stay clear, or the card reads P1 as a short file identifier instead of
  // an offset. A `le` of 256 becomes 00, which is how a short Le says 256.
  return {0x00, 0xB0, static_cast<unsigned char>((offset >> 8) & 0x7F), static_cast<unsigned char>(offset & 0xFF),
          static_cast<unsigned char>(le & 0xFF)};
}

Bytes getCardData(CardDataForm form) {
  const bool tries = form == CardDataForm::WithPinTries;
  return {0x80, 0xE4, 0x00, static_cast<unsigned char>(tries ? 0x01 : 0x00),
          static_cast<unsigned char>(tries ? kCardDataWithTriesSize : kCardDataSize)};
}

namespace {

// A case 3 command: header, Lc and the data.
Bytes withData(std::array<unsigned char, 4> header, std::span<const unsigned char> data) {
  // Lc is one byte, so `data` may hold at most 255 bytes.
  Bytes c(5 + data.size(), 0x00);
  std::copy(header.begin(), header.end(), c.begin());
  c[4] = static_cast<unsigned char>(data.size());
  std::copy(data.begin(), data.end(), c.begin() + 5);
  return c;
}

}  // namespace

Bytes internalAuthenticate(std::span<const unsigned char> challenge) {
  constexpr unsigned char kEcdsaSha384 = 0x02, kBasicKey = 0x81, kChallengeTag = 0x94;
  Bytes tlv{kChallengeTag, static_cast<unsigned char>(challenge.size())};
  tlv.insert(tlv.end(), challenge.begin(), challenge.end());
  return withData({0x00, 0x88, kEcdsaSha384, kBasicKey}, tlv);
}

Bytes verifyPin(std::span<const unsigned char> block) { return withData({0x00, 0x20, 0x00, 0x01}, block); }

Bytes getResponse(std::size_t le) { return {0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(le & 0xFF)}; }

}  // namespace apdu

namespace {

// How many GET RESPONSE rounds one answer may take: far more than the
// largest answer (a signature) needs, and an end to a card that never stops.
constexpr int kMaxResponseRounds = 64;

// The command with its Le set to `le` (a case 1 or 3 command gains one).
Bytes withLe(std::span<const unsigned char> command, unsigned char le) {
  Bytes c(command.begin(), command.end());
  // A fifth byte alone is Le; otherwise it is Lc, and Le is there only if one byte follows the
  // data. With Lc 04, 9 bytes have no Le and 10 have one.
  const bool hasLe = c.size() == 5 || (c.size() > 5 && c.size() == 6u + c[4]);
  if (hasLe) {
    c.back() = le;
  } else {
    c.push_back(le);
  }
  return c;
}

}  // namespace

Error swError(std::string_view what, std::uint16_t sw) {
  return Error::withCode(fmt::format("card answered {:04X} to {}", sw, what), sw);
}

Result<Reply> Channel::once(std::span<const unsigned char> command) {
  Bytes raw;
  ++sent_;
  if (auto rc = scard::transmit(h_, protocol_, command, raw); rc != scard::kSuccess) {
    return scardError("transmit", rc);
  }
  if (raw.size() < 2) return Error("pcsc: transmit: the card's answer has no status word");
  Reply r;
  r.sw = static_cast<std::uint16_t>((raw[raw.size() - 2] << 8) | raw[raw.size() - 1]);
  raw.resize(raw.size() - 2);
  r.data = std::move(raw);
  return r;
}

Result<Reply> Channel::transmit(std::span<const unsigned char> command) {
  auto r = once(command);
  if (!r) return r;
  // Repeated once only: a second 6Cxx goes to the caller as the answer.
  if ((r->sw >> 8) == 0x6C) r = once(withLe(command, static_cast<unsigned char>(r->sw & 0xFF)));
  for (int round = 0; r && (r->sw >> 8) == 0x61; ++round) {
    if (round == kMaxResponseRounds) return Error("pcsc: the card's answer does not end");
    // 6100 means 256 bytes or more are waiting, not none.
    const std::size_t more = (r->sw & 0xFF) == 0 ? 256 : (r->sw & 0xFF);
    auto next = once(apdu::getResponse(more));
    if (!next) return next;
    r->data.insert(r->data.end(), next->data.begin(), next->data.end());
    r->sw = next->sw;
  }
  return r;
}

}  // namespace velora::pcsc
