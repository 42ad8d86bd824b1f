// The real velora-helper binary on the fake PKCS#11 module, as systemd and
// a user start it: notify datagrams, signals, exit statuses and the
// single-instance message. Every wait is on a socket or a pipe, bounded.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/helper_process_posix.hpp"

namespace velora::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A datagram socket like systemd's notify socket, at a path or in the
// abstract namespace ("@name").
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~NotifySocket() {
    ::close(fd_);
    if (name_[0] != '@') ::unlink(name_.c_str());
  }
  // The next datagram, or "" when none comes in time.
  std::string receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) <= 0) return "";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("velora-process-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // A private home and configuration, no notify socket unless given.
  std::vector<std::string> env(const std::string& notifySocket = "") {
    if (notifySocket.empty()) return privateHelperEnv(home_);
    return privateHelperEnv(home_, {"NOTIFY_SOCKET=" + notifySocket});
  }
  std::vector<std::string> args(int port = 0) {
    return {"-port", std::to_string(port), "-module-path", VELORA_FAKEP11_PATH};
  }

  fs::path home_;
};

TEST_F(HelperProcess, ServiceReportsReadyAndStopsOnSigterm) {
  for (std::string socket : {(home_ / "notify").string(), "@velora-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(socket);
    NotifySocket notify(socket);
    Helper helper(args(), env(socket));
    ASSERT_EQ(notify.receive(), "READY=1");
    ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    EXPECT_EQ(helper.waitExit(), 0) << helper.output();
    // Logs on standard output at info; no log file in service mode.
    EXPECT_THAT(helper.output(), HasSubstr("[info] Velora helper listening on http://127.0.0.1:0"));
    EXPECT_FALSE(fs::exists(home_ / "state" / "velora-helper"));
  }
}

TEST_F(HelperProcess, ServiceExitsOneWhenItsPortIsTaken) {
  TakenPort taken;
  const int port = taken.port();

  std::string socket = (home_ / "notify").string();
  NotifySocket notify(socket);
  Helper helper(args(port), env(socket));
  EXPECT_EQ(notify.receive(), "READY=1");  // running is reported before the bind fails
  EXPECT_EQ(helper.waitExit(), 1) << helper.output();
  EXPECT_THAT(helper.output(), HasSubstr("service server error: listen tcp 127.0.0.1:" + std::to_string(port)));
}

// A machine without the card middleware, as the packages configure it
// ("card_source": "auto"): the service starts all the same, reads over PC/SC,
// and says in its output why it cannot sign.
TEST_F(HelperProcess, ServiceWithoutAModuleServesAndSaysWhy) {
  std::string socket = (home_ / "notify").string();
  NotifySocket notify(socket);
  Helper helper({"-port", "0", "-card-source", "auto", "-module-path", (home_ / "no-module.so").string()}, env(socket));
  ASSERT_EQ(notify.receive(), "READY=1");
  ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_EQ(helper.waitExit(), 0) << helper.output();
  EXPECT_THAT(helper.output(), HasSubstr("[error] warning: Could not load the PKCS#11 module"));
  EXPECT_THAT(helper.output(), HasSubstr("card source: auto (reads: pcsc; signing: none, no pkcs11 module loaded)"));
}

// Two tray instances started together: one serves, the other says so and
// leaves with status 0. Which one wins the lock does not matter.
TEST_F(HelperProcess, SecondTrayInstanceSaysAlreadyRunning) {
  Helper a(args(), env());
  Helper b(args(), env());

  auto deadline = Clock::now() + kBound;
  Helper* loser = nullptr;
  ::fcntl(a.outFd(), F_SETFL, O_NONBLOCK);
  ::fcntl(b.outFd(), F_SETFL, O_NONBLOCK);
  while (!loser) {
    pollfd p[2] = {{a.outFd(), POLLIN, 0}, {b.outFd(), POLLIN, 0}};
    int r = ::poll(p, 2, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    ASSERT_GT(r, 0) << "neither instance ended";
    if (p[0].revents && a.drain()) loser = &a;
    if (p[1].revents && b.drain() && !loser) loser = &b;
  }
  Helper& winner = loser == &a ? b : a;

  EXPECT_EQ(loser->waitExit(), 0);
  const std::string message = "Velora Helper: Velora Helper is already running.\n";
  EXPECT_EQ(loser->output(), message);

  // The winner holds the lock, so it is past its start; SIGTERM ends it cleanly.
  ASSERT_EQ(::kill(winner.pid(), SIGTERM), 0);
  EXPECT_EQ(winner.waitExit(), 0) << winner.output();
  if (winner.output() == message) GTEST_SKIP() << "another velora-helper holds /tmp/velora-helper-singleton.lock";
  // It logged to its file, truncated at start, not to the terminal.
  EXPECT_EQ(winner.output(), "");
  EXPECT_TRUE(fs::exists(home_ / "state" / "velora-helper" / "logs" / "velora-helper.log"));
}

}  // namespace
}  // namespace velora::app
