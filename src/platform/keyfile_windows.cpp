#include <windows.h>
#include <sddl.h>

#include <memory>

#include "platform/crypto.hpp"
#include "platform/keyfile.hpp"
#include "platform/platform.hpp"
#include "platform/wide.hpp"

namespace velora::platform {

namespace {

// Protected (no ACE inherited from the folder): SYSTEM and Administrators
// full control, the local Users group read. The tray runs as the user and
// must read the file; the service runs as SYSTEM.
constexpr const wchar_t* kKeyFileSddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";

Error winError(const std::string& what, DWORD code = ::GetLastError()) {
  return Error(what + ": error " + std::to_string(code));
}

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A name beside the target that no other writer picks.
Result<std::string> tempNameFor(const std::string& path) {
  std::uint8_t r[8];
  if (auto ok = randomBytes(r); !ok) return ok.error();
  return path + "." + codec::hexEncode(r) + ".tmp";
}

}  // namespace

std::string keyFileDir(KeyScope) { return machineConfigDir(); }

Result<void> writeKeyFile(const std::string& path, std::span<const std::uint8_t> data, KeyScope, bool replace) {
  if (auto r = makeDirs(parentDir(path)); !r) return r;

  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kKeyFileSddl, SDDL_REVISION_1, &raw, nullptr)) {
    return winError("security descriptor");
  }
  std::unique_ptr<void, LocalFreer> sd(raw);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};

  auto tmp = tempNameFor(path);
  if (!tmp) return tmp.error();
  const std::wstring wtmp = widen(*tmp);
  // The ACL is the file's from its creation: there is no moment at which the
  // folder's inherited permissions apply to it.
  HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("create " + *tmp);
  Handle file(h);
  auto fail = [&](Error e) {
    file.reset();
    ::DeleteFileW(wtmp.c_str());
    return e;
  };
  while (!data.empty()) {
    DWORD chunk = data.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return fail(winError("write " + *tmp));
    data = data.subspan(written);
  }
  if (!::FlushFileBuffers(h)) return fail(winError("flush " + *tmp));
  file.reset();

  // A rename within the folder keeps the file's own security descriptor.
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW(wtmp.c_str(), widen(path).c_str(), flags)) {
    DWORD code = ::GetLastError();
    ::DeleteFileW(wtmp.c_str());
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Error(path + " exists");
    return winError("rename " + *tmp, code);
  }
  return {};
}

}  // namespace velora::platform
