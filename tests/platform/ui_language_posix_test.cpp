#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "platform/ui_language.hpp"

namespace velora::platform {
namespace {

// gettext's order: LANGUAGE, LC_ALL, LC_MESSAGES, LANG; an empty one is as
// good as unset. The variables are put back as they were.
TEST(UserLanguage, TheFirstVariableSetWins) {
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved[4];
  for (int i = 0; i < 4; ++i) saved[i] = getEnv(names[i]);

  struct Case {
    const char* values[4];  // nullptr: unset
    const char* want;
  } cases[] = {
      {{"nl:fr", "de_DE.UTF-8", "fr_BE.UTF-8", "en_US.UTF-8"}, "nl:fr"},
      {{"", "de_DE.UTF-8", "fr_BE.UTF-8", "en_US.UTF-8"}, "de_DE.UTF-8"},
      {{nullptr, nullptr, "fr_BE.UTF-8", "en_US.UTF-8"}, "fr_BE.UTF-8"},
      {{nullptr, "", "", "nl_BE.UTF-8"}, "nl_BE.UTF-8"},
      {{nullptr, nullptr, nullptr, nullptr}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(c.values[i] ? setEnv(names[i], c.values[i]) : unsetEnv(names[i]));
    }
    EXPECT_EQ(userLanguage(), c.want);
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(saved[i] ? setEnv(names[i], *saved[i]) : unsetEnv(names[i]));
}

}  // namespace
}  // namespace velora::platform
