/*
 * Checks how version text is put together: joinParts drops empty parts and puts a space between
 * the others, and "unknown" stands for no parts, an empty path or a missing file.
 */
#include "sysinfo/sysinfo.hpp"

#include <gtest/gtest.h>

namespace velora::sysinfo {
namespace {

TEST(SysInfo, PartsJoinedWithoutTheEmptyOnes) {
  struct Case {
    std::vector<std::string> parts;
    const char* text;
  } cases[] = {
      {{"Windows 10 Pro", "Version 22H2", "Build 226"}, "Windows 10 Pro Version 22H2 Build 226"},
      {{"", "", "Build 226"}, "Build 226"},
      {{"Debian GNU/Linux 12 (bookworm)", ""}, "Debian GNU/Linux 12 (bookworm)"},
      {{"", ""}, "unknown"},
      {{}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinParts(c.parts), c.text);
}

TEST(SysInfo, NoPathNoVersion) {
  EXPECT_EQ(FileVersion(""), "unknown");
  EXPECT_EQ(FileVersion("no/such/library.so.1.2"), "unknown");
  // The text depends on the machine, so only its presence is checked.
  EXPECT_FALSE(OSVersion().empty());
}

}  // namespace
}  // namespace velora::sysinfo
