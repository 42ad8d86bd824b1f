/*
 * Turns bytes into base64 or hex text and back. Base64 decoding runs one quantum at a time:
 * base64Decode passes its position and output buffer to decodeQuantum, which looks characters up
 * in a table built at compile time, appends up to three bytes and returns where to go on. A flag
 * tells the loop that padding or the end of the input closed the data. Decoding stops at the first
 * fault with an error and no partial result.
 */
#include "base/codec.hpp"

#include <array>

#include "base/wipe.hpp"

namespace velora::codec {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: 'A' maps to 0 and '/' to 63, while 0xFF, which no 6-bit value can equal,
// marks every other byte.
constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (std::uint8_t i = 0; i < 64; i++) m[static_cast<unsigned char>(kAlphabet[i])] = i;
  return m;
}
constexpr auto kDecode = makeDecodeMap();

Error corrupt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes one quantum of up to four characters starting at si, appending its
// bytes to out. Returns the position after it, or an error. `done` is set when
// padding ended the data.
Result<std::size_t> decodeQuantum(std::string_view src, std::size_t si, bool padded, Bytes& out, bool& done) {
  std::uint8_t dbuf[4] = {0, 0, 0, 0};
  std::size_t dlen = 4;
  for (std::size_t j = 0; j < 4; j++) {
    if (si == src.size()) {
      if (j == 0) {
        done = true;
        return si;
      }
      // One character holds 6 bits, too few for a byte, so even unpadded text cannot end there.
      if (j == 1 || padded) return corrupt(si - j);
      dlen = j;
      break;
    }
    char in = src[si];
    si++;
    std::uint8_t v = kDecode[static_cast<unsigned char>(in)];
    if (v != 0xFF) {
      dbuf[j] = v;
      continue;
    }
    if (isNewline(in)) {
      // At j = 0 the unsigned index wraps and the loop's j++ brings it back to 0, so a line break
      // uses up no slot.
      j--;
      continue;
    }
    if (!padded || in != '=') return corrupt(si - 1);
    // Padding ends the data.
    if (j < 2) return corrupt(si - 1);
    if (j == 2) {
      // A second '=' must follow, line breaks allowed in between.
      while (si < src.size() && isNewline(src[si])) si++;
      if (si == src.size()) return corrupt(src.size());
      if (src[si] != '=') return corrupt(si - 1);
      si++;
    }
    while (si < src.size() && isNewline(src[si])) si++;
    if (si < src.size()) return corrupt(si);  // trailing garbage
    dlen = j;
    done = true;
    break;
  }
  // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5 and 46, so 0x4D616E, the bytes of
  // "Man".
  std::uint32_t val = (std::uint32_t{dbuf[0]} << 18) | (std::uint32_t{dbuf[1]} << 12) |
                      (std::uint32_t{dbuf[2]} << 6) | std::uint32_t{dbuf[3]};
  std::uint8_t bytes[3] = {static_cast<std::uint8_t>(val >> 16), static_cast<std::uint8_t>(val >> 8),
                           static_cast<std::uint8_t>(val)};
  // Two, three or four characters give one, two or three bytes; dlen is at least 2 here, and low
  // bits that fill no byte are dropped.
  out.insert(out.end(), bytes, bytes + (dlen - 1));
  return si;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // At most two bytes remain; a lone 0x4D becomes 19, 16 and two pads, "TQ==".
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text, Padding padding) {
  Bytes out;
  // Large enough for any input, so the vector never reallocates and the wipe on failure covers the
  // only buffer.
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  bool done = false;
  while (si < text.size() && !done) {
    auto next = decodeQuantum(text, si, padding == Padding::Required, out, done);
    if (!next) {
      // The bytes decoded before the fault may be part of a key.
      wipe::secureClear(out);
      return next.error();
    }
    si = *next;
  }
  return out;
}

std::string hexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked first, so the loop can read text[i + 1] without passing the end.
  if (text.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return Error("encoding/hex: invalid byte");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace velora::codec
