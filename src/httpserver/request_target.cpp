// The path of a request target.
#include "httpserver/transport.hpp"

namespace velora::httpserver {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string targetPath(std::string_view target) {
  std::string_view p = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithIgnoreCase(p, scheme)) {
      p.remove_prefix(scheme.size());
      const auto end = p.find_first_of("/?#");
      p = end == std::string_view::npos ? std::string_view() : p.substr(end);
      if (p.empty() || p.front() != '/') return "/";
      break;
    }
  }
  // Cut before decoding, so an escaped "%3F" stays in the path as '?'.
  p = p.substr(0, p.find_first_of("?#"));

  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    const int hi = i + 2 < p.size() ? hexValue(p[i + 1]) : -1;
    const int lo = i + 2 < p.size() ? hexValue(p[i + 2]) : -1;
    // One bad or cut-off escape returns the whole path undecoded, dropping what was decoded so
    // far: "/%41%zz" stays "/%41%zz".
    if (hi < 0 || lo < 0) return std::string(p);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace velora::httpserver
