// ASCII letter case, for names that are case-insensitive by protocol (origins,
// log levels, header names): only A-Z and a-z change; every other byte,
// UTF-8 sequences included, stays as it is.
//
//   ascii::lower("HTTPS://App.example.be")   // "https://app.example.be"
#pragma once

#include <string>
#include <string_view>

namespace velora::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s);

}  // namespace velora::ascii
