// Host queries for the diagnostic lines at tray start. Every query falls
// back to "unknown" instead of failing, so nothing here can stop a start.
//
//   logging::Infof("os: {}", sysinfo::OSVersion());
//   logging::Infof("pkcs11 module: {} (version {})", path, sysinfo::FileVersion(path));
#pragma once

#include <string>
#include <vector>

namespace velora::sysinfo {

inline constexpr const char* kUnknown = "unknown";

// The operating system in a few words, or "unknown".
std::string OSVersion();

// The version of the file at `path`, or "unknown" (also for an empty path).
std::string FileVersion(const std::string& path);

// The system's smart-card library (winscard.dll; libpcsclite.so.1 on Linux),
// or "" when it is missing.
std::string WinSCardPath();

// The non-empty parts joined with one blank, or "unknown" when none is left.
std::string joinParts(const std::vector<std::string>& parts);

}  // namespace velora::sysinfo
