/*
 * Forwards host queries to the platform layer, substituting "unknown" for an empty path or a
 * version without non-empty parts.
 */
#include "sysinfo/sysinfo.hpp"

#include "platform/hostinfo.hpp"

namespace velora::sysinfo {

std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    // Tests the output, not the position, so skipped leading parts add no blank.
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out.empty() ? kUnknown : out;
}

std::string OSVersion() { return joinParts(platform::osVersionParts()); }

std::string FileVersion(const std::string& path) {
  if (path.empty()) return kUnknown;
  return platform::fileVersion(path);
}

std::string WinSCardPath() { return platform::smartCardLibraryPath(); }

}  // namespace velora::sysinfo
