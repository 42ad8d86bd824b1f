// The few pieces of the Assuan protocol (GnuPG's, which pinentry speaks) that
// a client of pinentry needs: escaping a parameter, decoding a data line, and
// telling the server's lines apart. Portable, and free of I/O so that tests
// run it on both builds.
//
//   send("SETDESC " + assuan::escape(text));   // no CR, LF or % of `text` reaches the wire raw
//   auto line = assuan::parseLine("ERR 83886179 Operation cancelled <Pinentry>");
//   if (line.kind == assuan::LineKind::Err && assuan::isCancel(line.code)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret_string.hpp"

namespace velora::assuan {

// The longest line either side may send, its line feed excluded.
inline constexpr std::size_t kMaxLine = 1000;

// `text` as one parameter: '%', every control character (CR and LF among
// them) and DEL as %XX, so that it can neither end the line nor start
// another command; every other byte as it is.
std::string escape(std::string_view text);

// A data line's payload ("D " removed) percent-decoded and added to `out`.
// Errors: "bad escape in data line", "data too long".
Result<void> decodeData(std::string_view payload, SecretString& out);

enum class LineKind { Ok, Err, Data, Status, Comment, Inquire, Other };

struct Line {
  LineKind kind = LineKind::Other;
  std::uint64_t code = 0;     // Err: its number (0 when it has none)
  std::string_view rest;      // what follows the keyword and its space
};

// What a server line (its line feed removed) is; `rest` points into `line`.
Line parseLine(std::string_view line);

// Whether an ERR code says the person cancelled (GPG_ERR_CANCELED, 99, or
// GPG_ERR_FULLY_CANCELED, 198, from any error source: pinentry answers
// 83886179) or the prompt's own timeout ran out (GPG_ERR_TIMEOUT, 62).
bool isCancel(std::uint64_t code);

}  // namespace velora::assuan
