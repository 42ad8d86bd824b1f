// Key file permissions on POSIX, and where provisioned files are looked up.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/codec.hpp"
#include "platform/keyfile.hpp"
#include "platform/platform.hpp"

namespace velora::platform {
namespace {

namespace fs = std::filesystem;

TEST(KeyFilePosix, ScopeDecidesTheMode) {
  const fs::path dir = fs::temp_directory_path() / ("velora-keyfile-mode-" + std::to_string(::getpid()));
  struct Case {
    KeyScope scope;
    mode_t mode;
  } cases[] = {{KeyScope::User, 0600}, {KeyScope::Machine, 0644}};
  // The process's umask must not widen or narrow what is asked for.
  mode_t old = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = (dir / "key-shares.json").string();
    ASSERT_TRUE(writeKeyFile(path, codec::asBytes("x"), c.scope, true));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  ::umask(old);
  fs::remove_all(dir);
}

TEST(KeyFilePosix, Folders) {
  EXPECT_EQ(keyFileDir(KeyScope::Machine), "/etc/velora-helper");
  const std::string saved = getEnv("XDG_CONFIG_HOME").value_or("");
  ASSERT_TRUE(setEnv("XDG_CONFIG_HOME", "/home/someone/.cfg"));
  EXPECT_EQ(keyFileDir(KeyScope::User), "/home/someone/.cfg/velora-helper");
  ASSERT_TRUE(setEnv("XDG_CONFIG_HOME", saved));
}

// The user's own file is taken when there is one; with neither the user's
// nor the machine's, the user's path is named (for the error message).
TEST(KeyFilePosix, UsersFileComesFirst) {
  const fs::path home = fs::temp_directory_path() / ("velora-config-" + std::to_string(::getpid()));
  const std::string saved = getEnv("XDG_CONFIG_HOME").value_or("");
  ASSERT_TRUE(setEnv("XDG_CONFIG_HOME", home.string()));
  const std::string own = (home / "velora-helper" / "velora-test-only.json").string();
  EXPECT_EQ(configFile("velora-test-only.json"), own);
  fs::create_directories(home / "velora-helper");
  std::ofstream(own) << "{}";
  EXPECT_EQ(configFile("velora-test-only.json"), own);
  ASSERT_TRUE(setEnv("XDG_CONFIG_HOME", saved));
  fs::remove_all(home);
}

}  // namespace
}  // namespace velora::platform
