/*
 * Gathers host facts on Windows from the registry, version resources and the system folder. Wide
 * strings from the system are narrowed before they leave, and the shared helpers format the
 * results. Failures give empty values, "unknown" or a fixed default path.
 */
#include <windows.h>

#include <vector>

#include "platform/hostinfo.hpp"
#include "platform/platform.hpp"
#include "platform/wide.hpp"

namespace velora::platform {

namespace {

// A text value of an open key; empty when it is missing, not text, or cannot
// be read.
std::string registryText(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  // The first call only asks for the type and the size in bytes.
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return {};
  // One spare character is added: 22 bytes give a buffer of 12 characters. If the value outgrows
  // it between the two calls, the second fails and the result is empty.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) != ERROR_SUCCESS) {
    return {};
  }
  // The stored text may or may not end in a terminator.
  value.resize(got / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return narrow(value);
}

}  // namespace

std::vector<std::string> osVersionParts() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS) {
    // No key gives an empty list, whereas a missing value gives an empty word in its place.
    return {};
  }
  auto parts = windowsVersionParts(registryText(key, L"ProductName"), registryText(key, L"DisplayVersion"),
                                   registryText(key, L"CurrentBuildNumber"));
  ::RegCloseKey(key);
  return parts;
}

std::string fileVersion(const std::string& path) {
  std::wstring wpath = widen(cleanWindowsPath(path));
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(wpath.c_str(), &ignored);
  if (size == 0) return "unknown";
  std::vector<unsigned char> block(size);
  if (!::GetFileVersionInfoW(wpath.c_str(), 0, size, block.data())) return "unknown";
  // VerQueryValueW sets this to point inside `block`, so the block must live until the version is
  // formatted.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || fixed == nullptr ||
      len < sizeof(VS_FIXEDFILEINFO)) {
    return "unknown";
  }
  return formatFileVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
}

std::string smartCardLibraryPath() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // On success n excludes the terminator; a value of MAX_PATH or more is the size needed, with no
  // usable path in `dir`.
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32\\winscard.dll";
  return joinPath({narrow(std::wstring_view(dir, n)), "winscard.dll"});
}

}  // namespace velora::platform
