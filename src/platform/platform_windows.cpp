#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.hpp"
#include "platform/signals_internal.hpp"
#include "platform/wide.hpp"

namespace velora::platform {

const char kPathSeparator = '\\';
// On Windows SO_REUSEADDR would let a second server bind a port that is in
// use; a closed listener's port is free at once without it.
const bool kReuseListenAddress = false;

// Windows sockets are not bound by a descriptor limit.
std::size_t raiseDescriptorLimit() { return 1u << 20; }

void tuneAllocator() {}

std::size_t threadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snap);
  return n;
}

Result<Library> Library::open(const std::string& path) {
  HMODULE h = ::LoadLibraryW(widen(path).c_str());
  if (h == nullptr) {
    return Error("LoadLibraryW failed with error " + std::to_string(::GetLastError()));
  }
  return Library(reinterpret_cast<void*>(h));
}

void* Library::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::optional<std::string> getEnv(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  DWORD got = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(got);
  return narrow(buf);
}

Result<void> setEnv(const char* name, const std::string& value) {
  if (!::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) {
    return Error(std::string("SetEnvironmentVariableW ") + name + ": error " + std::to_string(::GetLastError()));
  }
  return {};
}

Result<void> unsetEnv(const char* name) {
  // A null value removes the variable; removing a missing one is not an error.
  if (!::SetEnvironmentVariableW(widen(name).c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return Error(std::string("SetEnvironmentVariableW ") + name + ": error " + std::to_string(::GetLastError()));
  }
  return {};
}

bool pathExists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> moduleCandidates() {
  return {
      "C:\\Program Files\\Belgium Identity Card\\beidpkcs11.dll",
      "C:\\Windows\\System32\\beidpkcs11.dll",
      "C:\\Program Files (x86)\\Belgium Identity Card\\beidpkcs11.dll",
      "C:\\Windows\\SysWOW64\\beidpkcs11.dll",
  };
}

std::string machineConfigDir() {
  // The folder as the system knows it, not as the environment says: the
  // environment of a process is its starter's to set, so a user's could
  // name a folder of theirs to stand in for the machine's configuration and
  // key, and a service's may name another (Wine gives LocalSystem
  // C:\users\Public, where nothing was installed).
  std::string base;
  PWSTR known = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known))) base = narrow(known);
  ::CoTaskMemFree(known);
  if (base.empty()) base = "C:\\ProgramData";
  return joinPath({base, "velora-helper"});
}

// Windows keeps the helper's files per machine only.
std::string configDir() { return machineConfigDir(); }

std::string configFile(std::string_view name) { return joinPath({configDir(), name}); }

std::string configFilePath() { return configFile("config.json"); }

std::string logFilePath() {
  // The user's own folder, not the machine's: the log names card serial
  // numbers, which no other user of the machine may read.
  std::string local = getEnv("LOCALAPPDATA").value_or("");
  if (local.empty()) {
    PWSTR known = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known))) local = narrow(known);
    ::CoTaskMemFree(known);
  }
  // Without either the path is relative to the working folder.
  return joinPath({local, "velora-helper", "logs", "velora-helper.log"});
}

Result<void> makeDirs(const std::string& path) {
  if (path.empty()) return {};
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find_first_of("\\/", pos);
    if (next == std::string::npos) next = path.size();
    std::string cur = path.substr(0, next);
    // Skip drive roots such as "C:".
    if (!cur.empty() && !(cur.size() == 2 && cur[1] == ':')) {
      if (!::CreateDirectoryW(widen(cur).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return Error("mkdir " + cur + ": error " + std::to_string(::GetLastError()));
      }
    }
    pos = next + 1;
  }
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return Error("mkdir " + path + ": not a directory");
  }
  return {};
}

Result<void> makePrivateDirs(const std::string& path) { return makeDirs(path); }

Result<std::FILE*> openLogFile(const std::string& path, bool truncate) {
  std::FILE* f = ::_wfopen(widen(path).c_str(), truncate ? L"w+b" : L"ab");
  if (f == nullptr) return Error("open " + path + ": error " + std::to_string(errno));
  return f;
}

void useParentConsoleOutput() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  (void)std::freopen("CONOUT$", "w", stdout);
  (void)std::freopen("CONOUT$", "w", stderr);
}

namespace {

BOOL WINAPI consoleHandler(DWORD) {
  detail::deliverProcessSignal(ProcessSignal::Stop);
  return TRUE;
}

}  // namespace

namespace detail {

void startSignalSource() { ::SetConsoleCtrlHandler(consoleHandler, TRUE); }

}  // namespace detail

namespace {

// Held from the check until the process ends; the system releases it then.
HANDLE g_singletonHandle = nullptr;

enum class MutexOutcome { Created, Exists, Failed };

MutexOutcome createMutex(const std::wstring& name) {
  HANDLE h = ::CreateMutexW(nullptr, FALSE, name.c_str());
  DWORD err = ::GetLastError();
  if (h != nullptr && err == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return MutexOutcome::Exists;
  }
  if (h == nullptr) return err == ERROR_ALREADY_EXISTS ? MutexOutcome::Exists : MutexOutcome::Failed;
  g_singletonHandle = h;
  return MutexOutcome::Created;
}

}  // namespace

bool alreadyRunning(const std::string& name) {
  // Global first, so that instances in other sessions count; a global name
  // held by another user cannot be opened (access denied): then the
  // session's own name.
  switch (createMutex(L"Global\\" + widen(name))) {
    case MutexOutcome::Created:
      return false;
    case MutexOutcome::Exists:
      return true;
    case MutexOutcome::Failed:
      break;
  }
  return createMutex(L"Local\\" + widen(name)) != MutexOutcome::Created;
}

}  // namespace velora::platform
