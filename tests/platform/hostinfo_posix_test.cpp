// File versions from real names after symbolic links, on a folder of fake
// libraries.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/hostinfo.hpp"

namespace velora::platform {
namespace {

namespace fs = std::filesystem;

TEST(HostInfoPosix, FileVersionFollowsSymlinks) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("velora-hostinfo-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "libx.so.5.1.21") << "not really a library";
  std::ofstream(dir / "fakep11.so") << "no version in its name";
  // A link stores its target as written, and a relative one is resolved from the link's own
  // folder, so these work wherever the temporary folder is.
  fs::create_symlink("libx.so.5.1.21", dir / "libx.so.5");
  fs::create_symlink("libx.so.5", dir / "libx.so");  // a chain
  // Resolves through ../libx.so and libx.so.5 to libx.so.5.1.21, so an answer of 9 would mean the
  // link's own name was read.
  fs::create_symlink("../libx.so", dir / "sub" / "link.so.9");
  // Creating a link does not need its target; neither 1 nor 1.2 may be reported here.
  fs::create_symlink("missing.so.1.2", dir / "dangling.so.1");

  struct Case {
    fs::path path;
    const char* version;
  } cases[] = {
      {dir / "libx.so.5.1.21", "5.1.21"},
      {dir / "libx.so.5", "5.1.21"},
      {dir / "libx.so", "5.1.21"},
      {dir / "sub" / "link.so.9", "5.1.21"},  // the real name counts, not the link's
      {dir / "sub" / ".." / "." / "libx.so", "5.1.21"},
      {dir / "fakep11.so", "unknown"},
      {dir / "dangling.so.1", "unknown"},
      {dir / "nothing.so.3", "unknown"},
      {"", "unknown"},
  };
  // EXPECT rather than ASSERT, so a failed case still reaches the cleanup below.
  for (const auto& c : cases) EXPECT_EQ(fileVersion(c.path.string()), c.version) << c.path;
  fs::remove_all(dir);
}

TEST(HostInfoPosix, HostFacts) {
  auto parts = osVersionParts();
  // Must stop the test on failure, since parts[1] is read next.
  ASSERT_EQ(parts.size(), 2u);
  // Searching back from position 0 can match only there, which makes this a prefix check.
  EXPECT_EQ(parts[1].rfind("Kernel ", 0), 0u) << parts[1];
  // Found where it is, and never named where it is not.
  const std::string scard = smartCardLibraryPath();
  const bool installed = fs::exists("/usr/lib/x86_64-linux-gnu/libpcsclite.so.1") ||
                         fs::exists("/usr/lib/aarch64-linux-gnu/libpcsclite.so.1");
  if (installed) {
    EXPECT_EQ(fs::path(scard).filename(), "libpcsclite.so.1");
    EXPECT_TRUE(fs::exists(scard)) << scard;
  } else if (!scard.empty()) {
    // A library outside the two folders above may be found or missed, but a path that is returned
    // must exist.
    EXPECT_TRUE(fs::exists(scard)) << scard;
  }
}

}  // namespace
}  // namespace velora::platform
