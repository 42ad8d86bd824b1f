/*
 * Lowers a copy byte by byte, leaving the caller's text untouched.
 */
#include "base/ascii.hpp"

namespace velora::ascii {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace velora::ascii
