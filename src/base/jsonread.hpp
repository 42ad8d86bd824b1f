// Reads a JSON object into a record's fields by the usual decoding rules of
// our peers:
//   - keys match field names without regard to letter case (Unicode simple
//     folding, so "ſ" matches "s" and the Kelvin sign matches "k");
//   - unknown keys are ignored, a key given twice keeps its last value;
//   - null leaves a field as it is; null as the whole value leaves all fields;
//   - a list of texts fills an optional vector (an empty list sets it empty);
//     anything but texts inside it fails the whole read;
//   - an optional flag is set by true or false and stays empty otherwise, so
//     a caller can tell "not given" from false;
//   - a value of the wrong type (a string for a flag, a fraction or an
//     exponent for an integer, a number outside int64) fails the whole read;
//   - invalid UTF-8 inside strings and lone surrogate escapes read as U+FFFD;
//   - a byte-order mark in front is invalid JSON.
//
//   std::string op; std::int64_t iat = 0;
//   json::Field fields[] = {{"op", &op}, {"iat", &iat}};
//   auto r = json::readObject(text, fields, json::Trailing::Forbidden);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace velora::json {

struct Field {
  std::string_view name;
  std::variant<std::string*, bool*, std::int64_t*, std::optional<std::vector<std::string>>*, std::optional<bool>*>
      target;
};

enum class Trailing {
  Forbidden,  // exactly one value, white space around it allowed
  Ignored,    // the first value only; whatever follows is not read
};

// Errors carry the reader's reason; callers replace it with their own message.
Result<void> readObject(std::string_view text, std::span<const Field> fields, Trailing trailing);

// Whether `s` equals the lower-case ASCII `name` without regard to letter
// case, by Unicode simple folding (so "ſign" matches "sign").
bool equalFold(std::string_view s, std::string_view name);

// Replaces invalid UTF-8 by U+FFFD, one per offending byte.
std::string toValidUTF8(std::string_view s);

}  // namespace velora::json
