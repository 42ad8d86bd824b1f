// The pure parts of the host facts: os-release values and versions in
// shared-library file names.
#include "platform/hostinfo.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velora::platform {
namespace {

// Compares string and number helpers with tables of literal inputs and their exact expected text.
// Each test loops over its own table and shares no state with the others. The expectations do not
// stop a loop, so one run reports every wrong row, and one further check is made at compile time.
TEST(HostInfo, OsReleaseValue) {
  // The decoys matter: the commented PRETTY_NAME comes first, and NAME is also the tail of
  // PRETTY_NAME, so a plain substring search would pick the wrong value.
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
  // Empty text gives the same empty string as a missing key, so the result alone cannot tell the
  // two apart.
  EXPECT_EQ(osReleaseValue("", "ID"), "");
  EXPECT_EQ(osReleaseValue("ID=a\nID=b", "ID"), "b") << "the last assignment wins";
}

// The version is the text after the last ".so.", and it must be groups of digits joined by single
// dots. One bad group rejects the whole: "1.2b" gives "unknown", not "1.2".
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

// Each 32-bit half holds two 16-bit numbers, high word first: 0x00150006 gives 0x15 = 21, then 6.
// With signed halves, 0x80000000 would print a negative number instead of 32768.
TEST(HostInfo, FileVersionHalvesAreUnsigned) {
  struct Case {
    std::uint32_t ms, ls;
    const char* text;
  } cases[] = {
      {0x00050001, 0x00150006, "5.1.21.6"},
      {0xFFFFFFFF, 0xFFFFFFFF, "65535.65535.65535.65535"},
      {0x80000000, 0x00008000, "32768.0.0.32768"},
      {0, 0, "0.0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFileVersion(c.ms, c.ls), c.text);
  static_assert(hiword(0xABCD1234) == 0xABCD);
}

// The result keeps three slots whatever is missing, and an empty value leaves its slot empty,
// without a bare "Version" or "Build" label.
TEST(HostInfo, WindowsVersionWordsSkipEmptyValues) {
  struct Case {
    const char *product, *display, *build;
    std::vector<std::string> parts;
  } cases[] = {
      {"Windows 10 Pro", "22H2", "19045", {"Windows 10 Pro", "Version 22H2", "Build 19045"}},
      {"Microsoft Windows 7", "", "7601", {"Microsoft Windows 7", "", "Build 7601"}},
      {"", "", "226", {"", "", "Build 226"}},
      {"", "", "", {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsVersionParts(c.product, c.display, c.build), c.parts) << c.product;
}

// A ".." cancels the name before it and is dropped at a root, but stays where there is no root: in
// "C:x\..\..\y.dll" the first cancels x and the second remains. Server and share act as a root.
TEST(HostInfo, CleanWindowsPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/Windows/System32/winscard.dll", "C:\\Windows\\System32\\winscard.dll"},
      {"C:\\Windows\\.\\System32\\\\winscard.dll", "C:\\Windows\\System32\\winscard.dll"},
      {"C:\\Windows\\Temp\\..\\System32\\winscard.dll", "C:\\Windows\\System32\\winscard.dll"},
      {"C:\\..\\..\\x.dll", "C:\\x.dll"},
      {"C:x\\..\\..\\y.dll", "C:..\\y.dll"},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"dir\\sub\\", "dir\\sub"},
      {"./a/./b/..", "a"},
      {"..\\a", "..\\a"},
      {"", "."},
      {".", "."},
      {"\\\\server\\share\\dir\\..\\f.dll", "\\\\server\\share\\f.dll"},
      {"//server/share/f.dll", "\\\\server\\share\\f.dll"},
      {"\\a\\\\b", "\\a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velora::platform
