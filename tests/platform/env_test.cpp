#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace velora::platform {
namespace {

// Set to empty and unset are different states: the shared key treats both
// alike, but only because it checks, so getEnv must keep them apart.
TEST(Env, SetEmptyAndUnsetAreDistinct) {
  const char* name = "VELORA_TEST_ENV_ROUND_TRIP";
  ASSERT_TRUE(setEnv(name, "value 1"));
  EXPECT_EQ(getEnv(name), std::optional<std::string>("value 1"));
  ASSERT_TRUE(setEnv(name, ""));
  EXPECT_EQ(getEnv(name), std::optional<std::string>(""));
  ASSERT_TRUE(unsetEnv(name));
  EXPECT_EQ(getEnv(name), std::nullopt);
  // Removing a variable that is not there is not an error.
  EXPECT_TRUE(unsetEnv(name));
}

// The folder a key file or the log is made in: '/' counts on every system,
// the platform's own separator too.
TEST(Paths, ParentDir) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/etc/velora-helper/key-shares.json", "/etc/velora-helper"},
      {"/key-shares.json", "/"},
      {"key-shares.json", "."},
      {"logs/velora-helper.log", "logs"},
      {"C:/ProgramData/velora-helper/config.json", "C:/ProgramData/velora-helper"},
  };
  for (const auto& c : cases) EXPECT_EQ(parentDir(c.path), c.parent) << c.path;
  const std::string native = std::string("a") + kPathSeparator + "b" + kPathSeparator + "c.log";
  EXPECT_EQ(parentDir(native), std::string("a") + kPathSeparator + "b");
}

}  // namespace
}  // namespace velora::platform
