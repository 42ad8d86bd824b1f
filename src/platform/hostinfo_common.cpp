#include <cctype>

#include "platform/hostinfo.hpp"

namespace velora::platform {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A shell-like value as os-release(5) allows it: bare, 'single' or "double"
// quoted (backslash escapes only in the last).
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string osReleaseValue(std::string_view text, std::string_view key) {
  std::string found;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    // A later assignment wins, as when the file is sourced.
    found = unquote(trim(line.substr(eq + 1)));
  }
  return found;
}

std::string versionFromFileName(std::string_view name) {
  size_t so = name.rfind(".so.");
  if (so == std::string_view::npos) return "unknown";
  std::string_view v = name.substr(so + 4);
  bool digitBefore = false;
  for (char c : v) {
    if (c == '.') {
      if (!digitBefore) return "unknown";
      digitBefore = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      digitBefore = true;
    } else {
      return "unknown";
    }
  }
  if (!digitBefore) return "unknown";
  return std::string(v);
}

}  // namespace velora::platform
