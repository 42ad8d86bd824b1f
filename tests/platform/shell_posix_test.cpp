// The POSIX process shell: the single-instance lock files and the tray
// facility driven by signals.
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/tray.hpp"

namespace velora::platform {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::seconds kBound{20};

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = getEnv("XDG_RUNTIME_DIR");
    runtime_ = fs::temp_directory_path() / ("velora-runtime-" + std::to_string(::getpid()));
    fs::create_directories(runtime_);
  }
  void TearDown() override {
    if (saved_) {
      (void)setEnv("XDG_RUNTIME_DIR", *saved_);
    } else {
      (void)unsetEnv("XDG_RUNTIME_DIR");
    }
    for (const auto& n : names_) fs::remove_all("/tmp/" + n + ".lock");
    fs::remove_all(runtime_);
  }
  // A lock name of this test alone: the lock stays taken until the process ends.
  std::string name(const char* what) {
    names_.push_back("velora-test-" + std::to_string(::getpid()) + "-" + what);
    return names_.back();
  }

  fs::path runtime_;

 private:
  std::optional<std::string> saved_;
  std::vector<std::string> names_;
};

TEST_F(SingleInstance, FirstCallHoldsTheLockAndLaterOnesSeeIt) {
  struct Case {
    const char* what;
    bool runtimeSet;
  } cases[] = {{"runtime", true}, {"tmp", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string n = name(c.what);
    if (c.runtimeSet) {
      ASSERT_TRUE(setEnv("XDG_RUNTIME_DIR", runtime_.string()));
    } else {
      ASSERT_TRUE(unsetEnv("XDG_RUNTIME_DIR"));
    }
    const fs::path lock = c.runtimeSet ? runtime_ / (n + ".lock") : fs::path("/tmp") / (n + ".lock");
    EXPECT_FALSE(alreadyRunning(n));
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fs::exists("/tmp/" + n + ".lock"), !c.runtimeSet) << "the runtime folder comes first";
    // flock locks belong to the open file, so a second open sees the first.
    EXPECT_TRUE(alreadyRunning(n));
  }
}

// What another user may leave at the shared path: none of it is an instance
// of this user's helper, and none of it is followed or changed.
TEST_F(SingleInstance, WhatOthersLeaveInTmpIsNotAnInstance) {
  ASSERT_TRUE(unsetEnv("XDG_RUNTIME_DIR"));
  const fs::path target = runtime_ / "target";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"link", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string n = name(c.what);
    const fs::path lock = fs::path("/tmp") / (n + ".lock");
    c.plant(lock);
    EXPECT_FALSE(alreadyRunning(n));
    EXPECT_FALSE(fs::exists(target)) << "the link was not followed";
  }
}

TEST_F(SingleInstance, AnotherUsersHeldLockIsNotAnInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  ASSERT_TRUE(unsetEnv("XDG_RUNTIME_DIR"));
  std::string n = name("other-user");
  const fs::path lock = fs::path("/tmp") / (n + ".lock");
  // The way another user would do it: their own file, open to all, locked.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, 0666), 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(alreadyRunning(n));

  // The same file this user's own: now it is an instance.
  ASSERT_EQ(::fchown(fd, ::geteuid(), ::getegid()), 0);
  EXPECT_TRUE(alreadyRunning(n));
  ::close(fd);

  // With a runtime folder, the shared path is not even looked at.
  std::string m = name("other-user-runtime");
  int planted = ::open(("/tmp/" + m + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(planted, 0);
  ASSERT_EQ(::fchown(planted, 65534, 65534), 0);
  ASSERT_EQ(::flock(planted, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(setEnv("XDG_RUNTIME_DIR", runtime_.string()));
  EXPECT_FALSE(alreadyRunning(m));
  EXPECT_TRUE(fs::is_regular_file(runtime_ / (m + ".lock")));
  ::close(planted);
}

TEST_F(SingleInstance, AnUnusableRuntimeFolderFallsBackToTmp) {
  std::string n = name("bad-runtime");
  ASSERT_TRUE(setEnv("XDG_RUNTIME_DIR", (runtime_ / "missing").string()));
  EXPECT_FALSE(alreadyRunning(n));
  EXPECT_TRUE(fs::is_regular_file("/tmp/" + n + ".lock"));
  EXPECT_TRUE(alreadyRunning(n));
}

// Records clicks until the facility quits.
struct ClickLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TrayFacility::ItemId> clicks;
  bool ended = false;

  bool waitClicks(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kBound, [&] { return clicks.size() >= n; });
  }
};

// The tray without a session bus: signals alone steer it.
TEST(SignalTray, SignalsClickRestartAndAboutAndStopQuits) {
  claimProcessSignals();  // before any thread, so no thread takes the test's signals
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velora-test-bus", 1), 0);
  std::vector<std::string> notices;
  auto tray = newTrayFacility([&](const std::string& line) { notices.push_back(line); });
  TrayFacility::ItemId restart = -1, about = -1;
  ClickLog log;
  std::thread menu;
  bool exitRan = false;

  std::thread loop([&] {
    tray->run(
        [&] {
          tray->addItem("Open log", "", MenuCommand::OpenLog);
          restart = tray->addItem("Restart", "", MenuCommand::Restart);
          about = tray->addItem("About", "", MenuCommand::About);
          menu = std::thread([&] {
            while (auto item = tray->waitClick()) {
              std::lock_guard lock(log.mu);
              log.clicks.push_back(*item);
              log.cv.notify_all();
            }
            std::lock_guard lock(log.mu);
            log.ended = true;
          });
        },
        [&] { exitRan = true; });
  });

  ASSERT_TRUE(tray->waitForClickWaiter(kBound));
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(log.waitClicks(1));
  ASSERT_TRUE(tray->waitForClickWaiter(kBound));
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_TRUE(log.waitClicks(2));
  ASSERT_TRUE(tray->waitForClickWaiter(kBound));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);

  loop.join();
  menu.join();
  EXPECT_TRUE(exitRan);
  EXPECT_TRUE(log.ended);
  EXPECT_EQ(log.clicks, (std::vector<TrayFacility::ItemId>{restart, about}));
  EXPECT_EQ(tray->waitClick(), std::nullopt) << "clicks end with the loop";
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("tray: no session bus (", 0), 0u) << notices[0];
}

// A stop that arrives while nobody handles signals waits for the next handler.
TEST(SignalTray, StopBeforeAHandlerIsKept) {
  claimProcessSignals();
  setProcessSignalHandler(nullptr);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);

  std::mutex mu;
  std::condition_variable cv;
  int stops = 0;
  setProcessSignalHandler([&](ProcessSignal sig) {
    std::lock_guard lock(mu);
    stops += sig == ProcessSignal::Stop;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return stops == 1; }));
  }
  setProcessSignalHandler(nullptr);
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace velora::platform
