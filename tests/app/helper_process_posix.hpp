// The real velora-helper binary as a child process, for whole-process tests
// on POSIX: standard output and error on one pipe, every wait bounded.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <filesystem>
#include <vector>

extern char** environ;

namespace velora::app {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kBound{30};

inline int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A helper process with standard output and error on one pipe.
class Helper {
 public:
  Helper(const std::vector<std::string>& args, std::vector<std::string> env) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv = {VELORA_HELPER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto cargv = pointers(argv);
    auto cenv = pointers(env);
    int rc = ::posix_spawn(&pid_, VELORA_HELPER_PATH, &actions, nullptr, cargv.data(), cenv.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    EXPECT_EQ(rc, 0) << std::strerror(rc);
  }
  ~Helper() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }
  int outFd() const { return out_; }
  const std::string& output() const { return text_; }

  // Reads what is there without waiting; true at end of output.
  bool drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) {
        text_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return true;
      if (errno == EINTR) continue;
      return false;
    }
  }

  // Waits for the output to end (the process has exited), then reaps it.
  // The exit status, or nullopt when it does not end in time or is killed.
  std::optional<int> waitExit() {
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    auto deadline = Clock::now() + kBound;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, remainingMs(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      if (drain()) break;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
  std::optional<int> status_;
};


// A listening socket on a free port of 127.0.0.1, so that a helper given
// that port cannot bind it. Closes with the object.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// This process's environment for a helper with a private home and
// configuration, no notify socket, no key from the environment, and `set`
// ("NAME=value") on top.
inline std::vector<std::string> privateHelperEnv(const std::filesystem::path& home,
                                                 const std::vector<std::string>& set = {}) {
  std::vector<std::string> drop = {"NOTIFY_SOCKET=", "HOME=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=",
                                   "VELORA_HELPER_AES_KEY_B64="};
  for (const auto& s : set) drop.push_back(s.substr(0, s.find('=') + 1));
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool keep = true;
    for (const auto& d : drop) keep = keep && v.rfind(d, 0) != 0;
    if (keep) out.push_back(v);
  }
  out.push_back("HOME=" + home.string());
  out.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  out.push_back("XDG_STATE_HOME=" + (home / "state").string());
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

}  // namespace velora::app
