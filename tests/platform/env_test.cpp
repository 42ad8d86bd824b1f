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

}  // namespace
}  // namespace velora::platform
