// Key files on either system: all or nothing, no overwriting by accident,
// folders made as needed, no temporary file left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/codec.hpp"
#include "platform/keyfile.hpp"
#include "platform/platform.hpp"

namespace velora::platform {
namespace {

namespace fs = std::filesystem;

// Writes key files below a temporary folder and checks contents, errors and leftovers. Each test
// gets a folder named after itself, emptied before and removed after, so an aborted run does not
// disturb the next. The target lies in a "sub" folder that the fixture does not create, so a first
// write has to make it.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velora-keyfile-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path() const { return (dir_ / "sub" / "key-shares.json").string(); }
  // A file that cannot be opened reads as an empty string. Binary mode keeps Windows from
  // translating line ends.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Everything in the file's folder, so that a stray temporary shows.
  std::vector<std::string> folder() const {
    // The iterator throws when "sub" does not exist, so call this only after a successful write.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "sub")) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

TEST_F(KeyFileTest, WritesOnceAndReplacesOnlyWhenAsked) {
  for (KeyScope scope : {KeyScope::User, KeyScope::Machine}) {
    SCOPED_TRACE(scope == KeyScope::User ? "user" : "machine");
    // Without a fresh start, the second scope would find the first one's file and its
    // non-replacing write would fail.
    fs::remove_all(dir_);
    ASSERT_TRUE(writeKeyFile(path(), codec::asBytes("first"), scope, false));
    EXPECT_EQ(read(path()), "first");

    auto again = writeKeyFile(path(), codec::asBytes("second"), scope, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), path() + " exists");
    EXPECT_EQ(read(path()), "first");

    ASSERT_TRUE(writeKeyFile(path(), codec::asBytes("third"), scope, true));
    EXPECT_EQ(read(path()), "third");
    EXPECT_EQ(folder(), std::vector<std::string>{"key-shares.json"});
  }
}

// A regular file stands where the folder should go, so even a write that may replace must fail.
// Only "sub" is looked for in the message, leaving the rest of the wording free.
TEST_F(KeyFileTest, FolderThatIsAFileIsAnError) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "sub") << "not a folder";
  auto r = writeKeyFile(path(), codec::asBytes("x"), KeyScope::User, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("sub"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace velora::platform
