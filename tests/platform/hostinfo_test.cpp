// The pure parts of the host facts: os-release values and versions in
// shared-library file names.
#include "platform/hostinfo.hpp"

#include <gtest/gtest.h>

namespace velora::platform {
namespace {

TEST(HostInfo, OsReleaseValue) {
  const std::string text =
      "# comment PRETTY_NAME=\"no\"\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "VERSION_ID='12'\n"
      "ID=debian\n"
      "QUOTED=\"say \\\"hi\\\" \\\\ there\"\n"
      "  SPACED = padded  \n";
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
      {"VERSION_ID", "12"},
      {"ID", "debian"},
      {"QUOTED", "say \"hi\" \\ there"},
      {"SPACED", "padded"},
      {"NAME", "Debian GNU/Linux"},
      {"MISSING", ""},
      {"PRETTY", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(osReleaseValue(text, c.key), c.value) << c.key;
  EXPECT_EQ(osReleaseValue("", "ID"), "");
  EXPECT_EQ(osReleaseValue("ID=a\nID=b", "ID"), "b") << "the last assignment wins";
}

TEST(HostInfo, VersionFromFileName) {
  struct Case {
    const char* name;
    const char* version;
  } cases[] = {
      {"libbeidpkcs11.so.5.1.21", "5.1.21"},
      {"libpcsclite.so.1.0.0", "1.0.0"},
      {"libx.so.0", "0"},
      {"libx.so.5", "5"},
      {"lib.so.name.so.2.3", "2.3"},
      {"libx.so", "unknown"},
      {"fakep11.so", "unknown"},
      {"beidpkcs11.dll", "unknown"},
      {"libx.so.", "unknown"},
      {"libx.so.1..2", "unknown"},
      {"libx.so.1.2.", "unknown"},
      {"libx.so.1.2b", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(versionFromFileName(c.name), c.version) << c.name;
}

}  // namespace
}  // namespace velora::platform
