// The path and the authority of a request target.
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

// An absolute-form target split after its authority: "http://a.b:1/x?y"
// gives the authority "a.b:1" and the rest "/x?y".
struct AbsoluteForm {
  std::string_view authority;
  std::string_view rest;
};

std::optional<AbsoluteForm> absoluteForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithIgnoreCase(target, scheme)) continue;
    std::string_view p = target.substr(scheme.size());
    const auto end = p.find_first_of("/?#");
    if (end == std::string_view::npos) return AbsoluteForm{p, {}};
    return AbsoluteForm{p.substr(0, end), p.substr(end)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> targetAuthority(std::string_view target) {
  if (auto form = absoluteForm(target)) return form->authority;
  return std::nullopt;
}

std::string targetPath(std::string_view target) {
  std::string_view p = target;
  if (auto form = absoluteForm(target)) {
    p = form->rest;
    if (p.empty() || p.front() != '/') return "/";
  }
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
    if (hi < 0 || lo < 0) return std::string(p);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace velora::httpserver
