#include "pcsc/file_reader.hpp"

#include <algorithm>

#include "pcsc/layout.hpp"

namespace velora::pcsc {

const Error& ErrTooSlow() {
  static const Error e =
      Error::wrap("pcsc: the card did not answer before the request's deadline: ", card::ErrCardBusy());
  return e;
}

namespace {

bool pastDeadline(card::Deadline deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

Result<Bytes> readSelected(Channel& ch, BlockSize& block, card::Deadline deadline) {
  Bytes out;
  // A short answer from a card whose block is not known yet: the end of the
  // file, or the card's largest block. The next read tells which.
  bool tentative = false;
  std::size_t before = 0;
  for (;;) {
    if (out.size() >= kMaxFileSize) return Error("READ BINARY: file longer than a card file can be");
    if (pastDeadline(deadline)) return ErrTooSlow();
    const std::size_t want = std::min(block.bytes, kMaxFileSize - out.size());
    auto r = ch.transmit(apdu::readBinary(out.size(), want));
    if (!r) return r.error();
    if (r->sw == apdu::kWrongOffset && !out.empty()) {
      // Past the end: the file was a whole number of blocks long, or the
      // short answer before was its end after all.
      if (tentative) block.bytes = before;
      return out;
    }
    if (r->sw != apdu::kOK) return swError("READ BINARY", r->sw);
    const std::size_t got = r->data.size();
    if (got > want) return Error("READ BINARY: the card gave more than asked");
    if (got == 0) return out;
    out.insert(out.end(), r->data.begin(), r->data.end());
    if (tentative) {
      block.known = true;  // more came after the short answer: it was the card's block
      tentative = false;
    }
    if (got == want) {
      if (want == block.bytes) block.known = true;
      continue;
    }
    if (block.known) return out;
    before = block.bytes;
    block.bytes = got;
    tentative = true;
  }
}

}  // namespace

Result<std::optional<Bytes>> readFileIfPresent(Channel& ch, std::span<const std::uint16_t> path, BlockSize& block,
                                               card::Deadline deadline) {
  if (pastDeadline(deadline)) return ErrTooSlow();
  auto sel = ch.transmit(apdu::selectPath(path));
  if (!sel) return sel.error();
  if (sel->sw == apdu::kFileNotFound) return std::optional<Bytes>();
  if (sel->sw != apdu::kOK) return swError("SELECT", sel->sw);
  auto bytes = readSelected(ch, block, deadline);
  if (!bytes) return bytes.error();
  return std::optional<Bytes>(std::move(*bytes));
}

Result<Bytes> readFile(Channel& ch, std::span<const std::uint16_t> path, BlockSize& block, card::Deadline deadline) {
  auto f = readFileIfPresent(ch, path, block, deadline);
  if (!f) return f.error();
  if (!*f) return swError("SELECT", apdu::kFileNotFound);
  return std::move(**f);
}

Result<std::optional<Bytes>> certificateIn(std::span<const unsigned char> file) {
  if (std::all_of(file.begin(), file.end(), [](unsigned char b) { return b == 0; })) {
    return std::optional<Bytes>();
  }
  // A DER SEQUENCE: tag 30, then its length in one byte below 0x80, or in
  // the 1 to 3 bytes that 81, 82 or 83 announce.
  if (file.size() < 2 || file[0] != 0x30) return Error("the file holds no certificate (no DER SEQUENCE at its start)");
  std::size_t header = 2, length = file[1];
  if (length & 0x80) {
    const std::size_t n = length & 0x7F;
    if (n == 0 || n > 3 || file.size() < 2 + n) return Error("the file holds no certificate (bad DER length)");
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | file[2 + i];
    header += n;
  }
  if (header + length > file.size()) return Error("the file holds no certificate (its DER runs past the file's end)");
  return std::optional<Bytes>(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header + length)));
}

}  // namespace velora::pcsc
