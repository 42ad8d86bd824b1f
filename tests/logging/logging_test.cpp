#include "logging/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velora::logging::Level;
namespace logging = velora::logging;

// Counts how often it is formatted, to prove Debugf formats nothing at info.
struct Counted {
  int* count;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

class Logging : public testing::Test {
 protected:
  std::vector<std::string> lines;
  void SetUp() override {
    logging::SetLevel("info");
    logging::setSinkForTesting([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    logging::setSinkForTesting(nullptr);
    logging::SetLevel("info");
  }
};

TEST_F(Logging, LineFormat) {
  logging::Infof("readers: {}", "none");
  logging::Errorf("x<&>{}", 1);
  logging::Infof("ends with newline\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[info\] readers: none\n)")))
      << lines[0];
  EXPECT_THAT(lines[1], testing::EndsWith(" [error] x<&>1\n"));
  EXPECT_THAT(lines[2], testing::EndsWith(" [info] ends with newline\n"));  // no second line feed
}

TEST_F(Logging, LevelSelection) {
  struct Case {
    const char* text;
    Level level;
  } cases[] = {{"debug", Level::Debug}, {"  DeBuG\t", Level::Debug}, {"info", Level::Info},
               {"verbose", Level::Info}, {"", Level::Info}, {"debug2", Level::Info},
               // Unicode white space trims too: a no-break space, an em space.
               {"\xC2\xA0" "debug\xE2\x80\x83", Level::Debug}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    logging::SetLevel(c.text);
    EXPECT_EQ(logging::CurrentLevel(), c.level);
  }
}

TEST_F(Logging, DebugAtInfoFormatsNothing) {
  int formatted = 0;
  logging::Debugf("GET /status present={}", Counted{&formatted});
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(formatted, 0);

  logging::SetLevel("debug");
  logging::Debugf("GET /status present={}", Counted{&formatted});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::EndsWith(" [debug] GET /status present=counted\n"));
  EXPECT_EQ(formatted, 1);
}

TEST(LoggingInit, TruncatesAndKeepsStateOnFailure) {
  fs::path dir = fs::temp_directory_path() / "velora-logging-test";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  fs::path file = dir / "helper.log";
  std::ofstream(file) << "previous run\n";

  // A path inside a missing folder fails and changes neither target nor level.
  logging::SetLevel("info");
  auto bad = logging::Init((dir / "missing" / "x.log").string(), "debug", true);
  EXPECT_FALSE(bad);
  EXPECT_EQ(logging::CurrentLevel(), Level::Info);

  ASSERT_TRUE(logging::Init(file.string(), " Debug ", true));
  EXPECT_EQ(logging::CurrentLevel(), Level::Debug);
  logging::Infof("fresh");
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str().find("previous run"), std::string::npos);
  EXPECT_THAT(ss.str(), testing::EndsWith(" [info] fresh\n"));
  logging::SetLevel("info");
  // The logger keeps its file open for the life of the process; on Windows
  // that file cannot be removed yet.
  fs::remove_all(dir, ec);
}

}  // namespace
