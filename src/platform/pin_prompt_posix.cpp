// The PIN prompt on Linux: pinentry, spoken to over Assuan on a socket pair
// that is its standard input and output. Never through a shell: the program
// is started by name with no arguments, and every text goes as an escaped
// Assuan parameter.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/wipe.hpp"
#include "platform/assuan.hpp"
#include "platform/pin_prompt.hpp"

extern char** environ;

namespace velora::platform {

namespace {

using Clock = std::chrono::steady_clock;

// One running pinentry. The guard ends it on every way out: its end of the
// socket closed (a well-behaved pinentry leaves on that), and a program
// still there after that is killed, then reaped, so that neither a hung
// pinentry nor a zombie outlives the request.
class Pinentry {
 public:
  static Result<std::unique_ptr<Pinentry>> start(const std::string& program) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return Error(fmt::format("PIN prompt: socketpair: {}", std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of the helper's (the listening socket, the module's
    // descriptors) reaches the program.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    ::posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string name = program;
    char* argv[] = {name.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return Error(fmt::format("PIN prompt: cannot start {}: {}", program, std::strerror(rc)));
    }
    return std::unique_ptr<Pinentry>(new Pinentry(program, pid, fds[0]));
  }

  ~Pinentry() {
    wipe::secureZero(buf_, sizeof buf_);
    ::close(fd_);
    int status = 0;
    // A moment for a program that was told BYE or saw its input close.
    for (int i = 0; i < 20; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) != 0) return;
      ::poll(nullptr, 0, 5);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  Pinentry(const Pinentry&) = delete;
  Pinentry& operator=(const Pinentry&) = delete;

  Result<void> send(std::string_view line) {
    if (line.size() > assuan::kMaxLine) return Error("PIN prompt: text too long for pinentry");
    std::string out(line);
    out += '\n';
    std::string_view rest = out;
    while (!rest.empty()) {
      // MSG_NOSIGNAL: a program that died gives an error here, not a SIGPIPE.
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error(fmt::format("PIN prompt: {} went away", program_));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // One command's answer: its data lines decoded into `data` (when given),
  // up to the OK or ERR that ends it, all before `deadline`.
  Result<assuan::Line> answer(Clock::time_point deadline, SecretString* data, std::string& errText) {
    for (;;) {
      auto line = readLine(deadline);
      if (!line) return line.error();
      const assuan::Line l = assuan::parseLine(*line);
      switch (l.kind) {
        case assuan::LineKind::Ok:
          return l;
        case assuan::LineKind::Err:
          errText.assign(l.rest);
          return l;
        case assuan::LineKind::Data:
          if (data == nullptr) return Error(fmt::format("PIN prompt: {} sent data unasked", program_));
          if (auto d = assuan::decodeData(l.rest, *data); !d) {
            return Error::wrap(fmt::format("PIN prompt: {}: ", program_), d.error());
          }
          break;
        case assuan::LineKind::Inquire:
          // Nothing we were asked for needs more from us.
          if (auto s = send("CAN"); !s) return s.error();
          break;
        case assuan::LineKind::Status:
        case assuan::LineKind::Comment:
          break;
        case assuan::LineKind::Other:
          return Error(fmt::format("PIN prompt: {} answered what Assuan does not allow", program_));
      }
    }
  }

  const std::string& program() const { return program_; }

 private:
  Pinentry(std::string program, pid_t pid, int fd) : program_(std::move(program)), pid_(pid), fd_(fd) {}

  // The next line without its line feed (and a CR before it). It may hold
  // the PIN: it lives in buf_, which is wiped as lines are consumed and when
  // the guard goes.
  Result<std::string_view> readLine(Clock::time_point deadline) {
    if (consumed_ > 0) {
      wipe::secureZero(buf_, consumed_);
      std::memmove(buf_, buf_ + consumed_, used_ - consumed_);
      used_ -= consumed_;
      wipe::secureZero(buf_ + used_, consumed_);
      consumed_ = 0;
    }
    for (;;) {
      if (auto* nl = static_cast<char*>(std::memchr(buf_, '\n', used_))) {
        std::size_t len = static_cast<std::size_t>(nl - buf_);
        consumed_ = len + 1;
        if (len > 0 && buf_[len - 1] == '\r') --len;
        return std::string_view(buf_, len);
      }
      if (used_ >= sizeof buf_) return Error(fmt::format("PIN prompt: {} sent a line too long", program_));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Error(fmt::format("PIN prompt: {} did not answer in time", program_));
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      const ssize_t n = ::recv(fd_, buf_ + used_, sizeof buf_ - used_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error(fmt::format("PIN prompt: {} went away", program_));
      used_ += static_cast<std::size_t>(n);
    }
  }

  std::string program_;
  pid_t pid_;
  int fd_;
  char buf_[assuan::kMaxLine + 2] = {};
  std::size_t used_ = 0, consumed_ = 0;
};

}  // namespace

Result<PinAnswer> askPin(const PinDialog& dialog, const PinPromptOptions& options) {
  const std::string program = options.program.empty() ? "pinentry" : options.program;
  auto started = Pinentry::start(program);
  if (!started) return started.error();
  Pinentry& p = **started;
  std::string errText;

  auto exchange = [&](std::string_view command, std::string_view text, bool required) -> Result<void> {
    std::string line(command);
    if (!text.empty()) line += ' ' + assuan::escape(text);
    if (auto s = p.send(line); !s) return s.error();
    auto a = p.answer(Clock::now() + options.replyBound, nullptr, errText);
    if (!a) return a.error();
    if (a->kind == assuan::LineKind::Err && required) {
      return Error(fmt::format("PIN prompt: {} refused {}: {}", p.program(), command, errText));
    }
    return {};
  };

  auto greeting = p.answer(Clock::now() + options.replyBound, nullptr, errText);
  if (!greeting) return greeting.error();
  if (greeting->kind != assuan::LineKind::Ok) {
    return Error(fmt::format("PIN prompt: {} did not start: {}", p.program(), errText));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.answerBound).count();
  // Older pinentry programs know neither SETTIMEOUT nor the button texts:
  // their refusal is no reason not to ask.
  for (auto [command, text, required] : {std::tuple<std::string_view, std::string_view, bool>{"SETTITLE", dialog.title, true},
                                         {"SETDESC", dialog.description, true},
                                         {"SETPROMPT", dialog.prompt, true},
                                         {"SETOK", dialog.ok, false},
                                         {"SETCANCEL", dialog.cancel, false}}) {
    if (text.empty()) continue;
    if (auto r = exchange(command, text, required); !r) return r.error();
  }
  if (!dialog.error.empty()) {
    if (auto r = exchange("SETERROR", dialog.error, true); !r) return r.error();
  }
  if (auto r = exchange("SETTIMEOUT", std::to_string(std::max<long long>(seconds, 1)), false); !r) return r.error();

  if (auto s = p.send("GETPIN"); !s) return s.error();
  PinAnswer out;
  // The program's own timeout ends the wait first; ours is for one that hangs.
  auto got = p.answer(Clock::now() + options.answerBound + options.replyBound, &out.pin, errText);
  if (!got) return got.error();
  if (got->kind == assuan::LineKind::Err) {
    if (!assuan::isCancel(got->code)) {
      return Error(fmt::format("PIN prompt: {} failed: ERR {}", p.program(), errText));
    }
    out = PinAnswer{};
    out.cancelled = true;
  }
  // A goodbye, not waited on for long: the answer is in.
  if (p.send("BYE")) (void)p.answer(Clock::now() + std::chrono::milliseconds(500), nullptr, errText);
  return out;
}

}  // namespace velora::platform
