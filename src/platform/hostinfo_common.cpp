/*
 * Turns raw version and path text into the forms the platform-specific host code reports, working
 * only on its arguments, with no file or registry access. The os-release reader splits text into
 * lines and passes the matching value through trimming and then unquoting. The path cleaner first
 * measures the volume prefix, then resolves the remaining elements against a stack and joins them
 * again. Missing or malformed input gives an empty string, "unknown" or, for an empty path, ".".
 */
#include <cctype>

#include <fmt/format.h>

#include "platform/hostinfo.hpp"

namespace velora::platform {

namespace {

// The casts matter: std::isspace is undefined for negative values, which a plain char holding a
// UTF-8 byte can have.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A shell-like value as os-release(5) allows it: bare, 'single' or "double"
// quoted (backslash escapes only in the last).
std::string unquote(std::string_view v) {
  // The size check keeps a lone quote from counting as both opening and closing quote, which would
  // make size() - 2 wrap around.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // The character after a backslash is taken literally, so \" gives a quote and \n gives the
      // letter n. A backslash at the very end has nothing to escape and is kept.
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
  // True when the previous character was a digit. It rejects empty components: "5..1" and ".5"
  // fail at a dot, "5." and an empty suffix at the check after the loop.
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

std::string formatFileVersion(std::uint32_t versionMS, std::uint32_t versionLS) {
  return fmt::format("{}.{}.{}.{}", hiword(versionMS), versionMS & 0xFFFF, hiword(versionLS), versionLS & 0xFFFF);
}

std::vector<std::string> windowsVersionParts(const std::string& productName, const std::string& displayVersion,
                                             const std::string& buildNumber) {
  return {productName, displayVersion.empty() ? "" : "Version " + displayVersion,
          buildNumber.empty() ? "" : "Build " + buildNumber};
}

namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

// The length of the volume at the start of `path`: "C:" or "\\server\share".
size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return 2;
  if (path.size() >= 3 && isSlash(path[0]) && isSlash(path[1]) && !isSlash(path[2])) {
    // \\server\share: up to the separator after the share name.
    size_t server = path.find_first_of("\\/", 2);
    // A server without a share is no volume, so its leading separators are then handled as an
    // ordinary root.
    if (server == std::string_view::npos || server + 1 >= path.size() || isSlash(path[server + 1])) return 0;
    size_t share = path.find_first_of("\\/", server + 1);
    return share == std::string_view::npos ? path.size() : share;
  }
  return 0;
}

}  // namespace

std::string cleanWindowsPath(std::string_view path) {
  size_t vol = volumeLength(path);
  std::string volume(path.substr(0, vol));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vol);
  bool rooted = !rest.empty() && isSlash(rest.front());

  // These views point into `path`, so they are valid only during this call.
  std::vector<std::string_view> kept;
  size_t pos = 0;
  // Setting pos to next + 1 after the last element takes it past rest.size(), which ends the loop.
  while (pos <= rest.size()) {
    size_t next = rest.find_first_of("\\/", pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string_view elem = rest.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by another one. "a\..\..\b" becomes "..\b", while
      // "C:\a\..\..\b" becomes "C:\b" because a rooted path drops the surplus "..".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(elem);
  }

  std::string out = volume;
  if (rooted) out += '\\';
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\\';
    out += kept[i];
  }
  if (out.empty()) return ".";
  // Size 2 singles out a drive, as a UNC volume is longer.
  if (out == volume && !rooted && volume.size() == 2) out += '.';  // "C:" alone is "C:."
  return out;
}

}  // namespace velora::platform
