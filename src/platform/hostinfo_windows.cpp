#include "platform/hostinfo.hpp"

namespace velora::platform {

// Not yet: the registry's ProductName, DisplayVersion and CurrentBuildNumber.
std::vector<std::string> osVersionParts() { return {}; }

// Not yet: the version resource (GetFileVersionInfoW, VerQueryValueW).
std::string fileVersion(const std::string&) { return "unknown"; }

// Not yet: GetSystemDirectoryW.
std::string smartCardLibraryPath() { return "C:\\Windows\\System32\\winscard.dll"; }

}  // namespace velora::platform
