// The pinentry client against a stand-in of our own (tests/support/
// fake_pinentry.py): what it is sent, escaped; what its answers become; and
// that a program that is missing, dies or hangs ends the prompt in bounded
// time, with the program gone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pin_prompt.hpp"

namespace velora::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

class PinentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velora-pinentry-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("FAKE_PINENTRY_ANSWERS", (dir_ / "answers").c_str(), 1);
    ::setenv("FAKE_PINENTRY_LOG", (dir_ / "log").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_PINENTRY_ANSWERS");
    ::unsetenv("FAKE_PINENTRY_LOG");
    std::filesystem::remove_all(dir_);
  }

  void script(const std::vector<std::string>& answers) {
    std::ofstream f(dir_ / "answers", std::ios::trunc);
    for (const auto& a : answers) f << a << "\n";
  }
  // The lines the stand-in received, without its "pid" lines.
  std::vector<std::string> received() const {
    std::ifstream f(dir_ / "log");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("pid ", 0) != 0) out.push_back(line);
    }
    return out;
  }
  // The stand-in's process IDs, one per run.
  std::vector<pid_t> pids() const {
    std::ifstream f(dir_ / "log");
    std::vector<pid_t> out;
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("pid ", 0) == 0) out.push_back(std::stoi(line.substr(4)));
    }
    return out;
  }

  static PinDialog dialog(std::string description, std::string error = "") {
    return PinDialog{"Velora Helper", std::move(description), "PIN:", "OK", "Cancel", std::move(error)};
  }
  static PinPromptOptions standIn() {
    PinPromptOptions o;
    o.program = VELORA_FAKE_PINENTRY;
    return o;
  }

  std::filesystem::path dir_;
};

TEST_F(PinentryTest, SendsTheDialogEscapedAndReadsThePin) {
  struct Case {
    const char* name;
    std::string description;
    std::string error;
    std::string answer;
    std::string pin;  // what comes back
    std::vector<std::string> sent;
  };
  const std::vector<std::string> head = {"SETTITLE Velora Helper"};
  const std::vector<std::string> tail = {"SETPROMPT PIN:", "SETOK OK", "SETCANCEL Cancel", "SETTIMEOUT 120",
                                         "GETPIN", "BYE"};
  auto sent = [&](std::string desc, std::vector<std::string> extra) {
    std::vector<std::string> v = head;
    v.push_back("SETDESC " + desc);
    v.insert(v.end(), tail.begin(), tail.begin() + 3);
    v.insert(v.end(), extra.begin(), extra.end());
    v.insert(v.end(), tail.begin() + 3, tail.end());
    return v;
  };
  const Case cases[] = {
      {"first ask", "https://app.example.be asks.", "", "pin 1234", "1234",
       sent("https://app.example.be asks.", {})},
      {"retry says why", "d", "Wrong PIN: 2 tries left", "pin 1234", "1234",
       sent("d", {"SETERROR Wrong PIN: 2 tries left"})},
      // An origin that tries to end the line and send commands of its own
      // stays one parameter; its % is not taken for an escape by pinentry.
      {"hostile origin", "https://a.be%0A\r\nGETPIN\nBYE asks.", "", "pin 1234", "1234",
       sent("https://a.be%250A%0D%0AGETPIN%0ABYE asks.", {})},
      // The stand-in sends "%" as "%25".
      {"escaped data line", "d", "", "pin 12%34", "12%34", sent("d", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "log");
    script({c.answer});
    auto a = askPin(dialog(c.description, c.error), standIn());
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_FALSE(a->cancelled);
    EXPECT_EQ(a->pin.view(), c.pin);
    EXPECT_THAT(received(), ElementsAreArray(c.sent));
  }
}

TEST_F(PinentryTest, CancelAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string program;  // "" = the stand-in
    bool cancelled;
    std::string error;  // a part of it; "" = an answer
  };
  const Case cases[] = {
      {"cancel", {"cancel"}, "", true, ""},
      {"pinentry's failure", {"error"}, "", false, "failed: ERR 83886081 General error <Pinentry>"},
      {"dies at GETPIN", {"die"}, "", false, "went away"},
      {"dies before greeting", {"greet die"}, "", false, "went away"},
      {"hangs at GETPIN", {"hang"}, "", false, "did not answer in time"},
      {"hangs before greeting", {"greet hang"}, "", false, "did not answer in time"},
      {"no such program", {}, "/nonexistent/pinentry", false,
       "PIN prompt: cannot start /nonexistent/pinentry: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "log");
    script(c.script);
    PinPromptOptions o = standIn();
    if (!c.program.empty()) o.program = c.program;
    // Bounds of a test: what is checked is that they hold, not their size.
    o.answerBound = 300ms;
    o.replyBound = 300ms;
    auto a = askPin(dialog("d"), o);
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_EQ(a->cancelled, c.cancelled);
      EXPECT_TRUE(a->pin.empty());
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_THAT(a.error().message(), HasSubstr(c.error));
    }
    // Whatever happened, the program is gone and reaped.
    for (pid_t pid : pids()) {
      errno = 0;
      EXPECT_EQ(::kill(pid, 0), -1) << "pinentry " << pid << " still there";
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

// An origin too long for one Assuan line is refused, never cut: a cut
// origin could read as another site's.
TEST_F(PinentryTest, TooLongForOneLineIsRefused) {
  script({"pin 1234"});
  auto a = askPin(dialog("https://" + std::string(1000, 'a') + ".example asks."), standIn());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "PIN prompt: text too long for pinentry");
  for (const std::string& line : received()) EXPECT_NE(line.rfind("GETPIN", 0), 0u) << "asked all the same";
}

}  // namespace
}  // namespace velora::platform
