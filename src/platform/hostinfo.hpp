// What the host diagnostic lines are made of: the operating system, file
// versions and the smart-card library. Nothing here fails: a fact that cannot
// be found is empty or "unknown". The sysinfo module composes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velora::platform {

// The words that describe the operating system, in order; empty parts are
// skipped by the caller. POSIX: PRETTY_NAME from /etc/os-release (else
// /usr/lib/os-release) and "Kernel " with the kernel release. Windows: the
// product name, "Version " with the display version, "Build " with the build
// number.
std::vector<std::string> osVersionParts();

// The file's version, or "unknown". POSIX: taken from the file's real name
// after symbolic links (libbeidpkcs11.so.0 -> libbeidpkcs11.so.5.1.21 gives
// 5.1.21). Windows: the version resource, "%d.%d.%d.%d".
std::string fileVersion(const std::string& path);

// The system's smart-card library: POSIX the PC/SC client library
// libpcsclite.so.1 where the loader finds it, or "" when it is in none of the
// loader's usual places; Windows winscard.dll in the system folder.
std::string smartCardLibraryPath();

// The value of `key` in os-release text (KEY=value lines, values optionally
// quoted, with backslash escapes inside double quotes); empty when absent.
std::string osReleaseValue(std::string_view text, std::string_view key);

// The upper 16 bits of a version double word.
constexpr std::uint32_t hiword(std::uint32_t v) { return v >> 16; }

// A version resource's file version: "%d.%d.%d.%d" of the four 16-bit
// halves of its two double words, each 0 to 65535.
std::string formatFileVersion(std::uint32_t versionMS, std::uint32_t versionLS);

// The Windows version words from the registry's values: the product name,
// "Version " with the display version, "Build " with the build number; an
// empty value gives an empty word.
std::vector<std::string> windowsVersionParts(const std::string& productName, const std::string& displayVersion,
                                             const std::string& buildNumber);

// A Windows path cleaned lexically, without touching the file system:
// separators become backslashes, doubled ones are dropped, "." elements go
// and ".." elements take the one before them away (never above a root). A
// drive ("C:") or UNC prefix ("\\server\share") is kept as it is; an empty
// result is ".".
std::string cleanWindowsPath(std::string_view path);

// The version in a shared library's file name: what follows the last ".so."
// when it is dot-separated numbers ("libx.so.5.1.21" gives "5.1.21");
// otherwise "unknown".
std::string versionFromFileName(std::string_view name);

}  // namespace velora::platform
