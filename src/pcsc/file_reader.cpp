#include "pcsc/file_reader.hpp"

#include "pcsc/layout.hpp"

namespace velora::pcsc {

namespace {

Result<Bytes> readSelected(Channel& ch, BlockSize& block) {
  Bytes out;
  // A short answer from a card whose block is not known yet: the end of the
  // file, or the card's largest block. The next read tells which.
  bool tentative = false;
  std::size_t before = 0;
  for (;;) {
    if (out.size() >= kMaxFileSize) return Error("READ BINARY: file longer than a card file can be");
    const std::size_t want = std::min(block.bytes, kMaxFileSize - out.size());
    auto r = ch.transmit(apdu::readBinary(out.size(), want));
    if (!r) return r.error();
    if (r->sw == apdu::kWrongOffset) {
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

Result<std::optional<Bytes>> readFileIfPresent(Channel& ch, std::span<const std::uint16_t> path, BlockSize& block) {
  auto sel = ch.transmit(apdu::selectPath(path));
  if (!sel) return sel.error();
  if (sel->sw == apdu::kFileNotFound) return std::optional<Bytes>();
  if (sel->sw != apdu::kOK) return swError("SELECT", sel->sw);
  auto bytes = readSelected(ch, block);
  if (!bytes) return bytes.error();
  return std::optional<Bytes>(std::move(*bytes));
}

Result<Bytes> readFile(Channel& ch, std::span<const std::uint16_t> path, BlockSize& block) {
  auto f = readFileIfPresent(ch, path, block);
  if (!f) return f.error();
  if (!*f) return swError("SELECT", apdu::kFileNotFound);
  return std::move(**f);
}

}  // namespace velora::pcsc
