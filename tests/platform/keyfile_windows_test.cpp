// Key file access on Windows: the ACL is read back as the system keeps it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/codec.hpp"
#include "platform/keyfile.hpp"
#include "platform/platform.hpp"
#include "platform/wide.hpp"

namespace velora::platform {
namespace {

namespace fs = std::filesystem;

// The file's DACL in SDDL, or why it cannot be read.
std::string daclOf(const std::string& path) {
  // The call allocates this descriptor, and it has to be released with LocalFree.
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     nullptr, nullptr, &sd);
  // Errors come back as text, so the caller's comparison fails and shows the reason.
  if (rc != ERROR_SUCCESS) return "GetNamedSecurityInfoW error " + std::to_string(rc);
  LPWSTR text = nullptr;
  std::string out = "no SDDL";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    // The text is copied out before its system-allocated buffer is freed.
    out = narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// Wine's ntdll exports this extra function and the Windows one does not. GetModuleHandleW adds no
// reference, so there is nothing to release.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(KeyFileWindows, ProtectedAclForSystemAdministratorsAndUsers) {
  if (underWine()) GTEST_SKIP() << "Wine keeps no ACL on files (it maps them to Unix modes): Windows only";
  const fs::path dir = fs::temp_directory_path() / "velora-keyfile-acl";
  fs::remove_all(dir);
  const std::string path = (dir / "key-shares.json").string();
  // The order counts: the first pass creates the file, and the second needs it there to replace
  // it. The replacement must end up with the same ACL.
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "new");
    ASSERT_TRUE(writeKeyFile(path, codec::asBytes("x"), KeyScope::User, replace));
    // "P" marks the DACL as protected, so the temporary folder's entries are not inherited. SYSTEM
    // and Administrators get full access, Users read only. The match is exact, including the order
    // of entries.
    EXPECT_EQ(daclOf(path), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)");
  }
  fs::remove_all(dir);
}

// One folder for both scopes: the system's ProgramData, which the
// environment's %ProgramData% (a user's or a service's own) does not move.
TEST(KeyFileWindows, OneFolderForBothScopesWhateverTheEnvironmentSays) {
  PWSTR known = nullptr;
  ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known)));
  const std::string machine = narrow(known) + "\\velora-helper";
  ::CoTaskMemFree(known);
  const std::string saved = getEnv("ProgramData").value_or("");
  ASSERT_TRUE(setEnv("ProgramData", "D:\\Data"));
  EXPECT_EQ(keyFileDir(KeyScope::User), machine);
  EXPECT_EQ(keyFileDir(KeyScope::Machine), machine);
  EXPECT_EQ(configFile("key-shares.json"), machine + "\\key-shares.json");
  ASSERT_TRUE(setEnv("ProgramData", saved));
}

}  // namespace
}  // namespace velora::platform
