/*
 * Gathers host facts on POSIX systems from os-release, uname and the file system. Parsing is left
 * to the shared text helpers, and each failed lookup becomes an empty string or "unknown".
 */
#include <sys/utsname.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/hostinfo.hpp"
#include "platform/platform.hpp"

namespace velora::platform {

std::vector<std::string> osVersionParts() {
  std::string pretty;
  // os-release(5): /etc first, /usr/lib as the vendor's fallback.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    // The first file that opens ends the search, even if it has no PRETTY_NAME.
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    pretty = osReleaseValue(text.str(), "PRETTY_NAME");
    break;
  }
  std::string kernel;
  utsname u{};
  if (::uname(&u) == 0 && u.release[0] != '\0') kernel = std::string("Kernel ") + u.release;
  return {pretty, kernel};
}

std::string fileVersion(const std::string& path) {
  if (path.empty()) return "unknown";
  // With a null buffer realpath allocates the result, hence the free below. Resolving links
  // matters because a name such as libpcsclite.so.1 would only yield "1".
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "unknown";
  std::string resolved(real);
  std::free(real);
  return versionFromFileName(resolved.substr(resolved.find_last_of('/') + 1));
}

std::string smartCardLibraryPath() {
  // The loader's usual places, multiarch first; ld.so.conf additions are not
  // read.
  static const char* const dirs[] = {
      "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
      "/lib/aarch64-linux-gnu",    "/usr/lib64",            "/lib64",
      "/usr/lib",                  "/lib",                  "/usr/local/lib",
  };
  for (const char* dir : dirs) {
    std::string candidate = joinPath({dir, "libpcsclite.so.1"});
    // The path is returned with its link unresolved; fileVersion follows it when asked for the
    // version.
    if (pathExists(candidate)) return candidate;
  }
  return "";
}

}  // namespace velora::platform
