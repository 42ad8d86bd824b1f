/*
 * Percent-encodes outgoing parameters, and sorts and decodes incoming lines. parseLine picks a
 * line's kind and leaves the remainder as a view, which for a Data line is what decodeData takes;
 * an Err line's number is what isCancel judges. Nothing is kept between calls.
 */
#include "platform/assuan.hpp"

#include <charconv>

namespace velora::assuan {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The word must end the line or meet a space, so "OKAY" is not OK.
bool startsWithWord(std::string_view line, std::string_view word) {
  return line.substr(0, word.size()) == word && (line.size() == word.size() || line[word.size()] == ' ');
}

std::string_view after(std::string_view line, std::string_view word) {
  return line.size() > word.size() ? line.substr(word.size() + 1) : std::string_view{};
}

}  // namespace

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// On an error, the bytes decoded before it stay in `out`.
Result<void> decodeData(std::string_view payload, SecretString& out) {
  for (std::size_t i = 0; i < payload.size(); ++i) {
    char c = payload[i];
    if (c == '%') {
      // Both digits must be present: "%4" gives 0 + 2 >= 2 and is refused.
      if (i + 2 >= payload.size()) return Error("bad escape in data line");
      const int h = hexValue(payload[i + 1]), l = hexValue(payload[i + 2]);
      if (h < 0 || l < 0) return Error("bad escape in data line");
      c = static_cast<char>(h * 16 + l);
      i += 2;
    }
    if (!out.append(c)) return Error("data too long");
  }
  return {};
}

Line parseLine(std::string_view line) {
  Line out;
  if (startsWithWord(line, "OK")) {
    out.kind = LineKind::Ok;
    out.rest = after(line, "OK");
  } else if (startsWithWord(line, "ERR")) {
    out.kind = LineKind::Err;
    out.rest = after(line, "ERR");
    // Parsing stops at the first non-digit, so the description is ignored; with no number, code
    // stays 0.
    std::from_chars(out.rest.data(), out.rest.data() + out.rest.size(), out.code);
  } else if (startsWithWord(line, "D")) {
    out.kind = LineKind::Data;
    out.rest = after(line, "D");
  } else if (startsWithWord(line, "S")) {
    out.kind = LineKind::Status;
    out.rest = after(line, "S");
  } else if (!line.empty() && line[0] == '#') {
    out.kind = LineKind::Comment;
    out.rest = line.substr(1);
  } else if (startsWithWord(line, "INQUIRE")) {
    out.kind = LineKind::Inquire;
    out.rest = after(line, "INQUIRE");
  }
  return out;
}

bool isCancel(std::uint64_t code) {
  // The error source sits above the low 16 bits: 83886179 is 0x05000063, which leaves 0x63, or 99.
  const std::uint64_t e = code & 0xFFFF;
  return e == 99 || e == 198 || e == 62;
}

}  // namespace velora::assuan
