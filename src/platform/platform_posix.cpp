#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/platform.hpp"
#include "platform/signals_internal.hpp"

namespace velora::platform {

const char kPathSeparator = '/';
const bool kReuseListenAddress = true;

std::size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(lim.rlim_cur);
}

void tuneAllocator() {
#if defined(__GLIBC__)
  // A fixed threshold: glibc would otherwise raise it after the first large
  // free and keep every later request buffer in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // One arena per worker thread would keep memory per thread.
  mallopt(M_ARENA_MAX, 2);
#endif
}

std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

Result<Library> Library::open(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return Error(why ? why : "dlopen failed");
  }
  return Library(h);
}

void* Library::symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<void> setEnv(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) return Error(std::string("setenv ") + name + ": " + std::strerror(errno));
  return {};
}

Result<void> unsetEnv(const char* name) {
  if (::unsetenv(name) != 0) return Error(std::string("unsetenv ") + name + ": " + std::strerror(errno));
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> moduleCandidates() {
  // The Belgian eID middleware's usual install places on Linux.
  return {
      "/usr/lib/x86_64-linux-gnu/libbeidpkcs11.so.0",
      "/usr/lib64/libbeidpkcs11.so.0",
      "/usr/lib/libbeidpkcs11.so.0",
      "/usr/local/lib/libbeidpkcs11.so.0",
  };
}

namespace {

// $XDG_<kind>, else $HOME/<homeSuffix>; empty when neither is set.
std::string xdgDir(const char* xdgVar, std::string_view homeSuffix) {
  if (auto v = getEnv(xdgVar); v && !v->empty()) return *v;
  if (auto home = getEnv("HOME"); home && !home->empty()) return joinPath({*home, homeSuffix});
  return {};
}

}  // namespace

std::string machineConfigDir() { return "/etc/velora-helper"; }

std::string configDir() {
  std::string base = xdgDir("XDG_CONFIG_HOME", ".config");
  if (base.empty()) return machineConfigDir();
  return joinPath({base, "velora-helper"});
}

std::string configFile(std::string_view name) {
  // The user's file wins; the machine's (from a package or an administrator)
  // serves every user who has none.
  std::string own = joinPath({configDir(), name});
  if (pathExists(own)) return own;
  std::string machine = joinPath({machineConfigDir(), name});
  if (pathExists(machine)) return machine;
  return own;
}

std::string configFilePath() { return configFile("config.json"); }

std::string logFilePath() {
  std::string base = xdgDir("XDG_STATE_HOME", ".local/state");
  return joinPath({base, "velora-helper", "logs", "velora-helper.log"});
}

Result<void> makeDirs(const std::string& path) {
  if (path.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error("mkdir " + cur + ": " + std::strerror(errno));
    }
    pos = next + 1;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("mkdir " + path + ": not a directory");
  }
  return {};
}

Result<std::FILE*> openLogFile(const std::string& path, bool truncate) {
  int flags = truncate ? (O_RDWR | O_CREAT | O_TRUNC) : (O_WRONLY | O_CREAT | O_APPEND);
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  // A file left by an older version may be readable by others.
  (void)::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, truncate ? "w+" : "a");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    return Error("open " + path + ": " + std::strerror(e));
  }
  return f;
}

Result<void> makePrivateDirs(const std::string& path) {
  if (auto r = makeDirs(path); !r) return r;
  if (::chmod(path.c_str(), 0700) != 0) return Error("chmod " + path + ": " + std::strerror(errno));
  return {};
}

void useParentConsoleOutput() {}

namespace detail {

void startSignalSource() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      switch (sig) {
        case SIGHUP:
          deliverProcessSignal(ProcessSignal::Reload);
          break;
        case SIGUSR1:
          deliverProcessSignal(ProcessSignal::Info);
          break;
        default:
          deliverProcessSignal(ProcessSignal::Stop);
          break;
      }
    }
  }).detach();
}

}  // namespace detail

namespace {

enum class LockResult { Taken, Held, Unavailable };

// Taken: this process holds the lock now. Held: the file is this user's and
// another process holds it. Unavailable: anything else, such as a link, a
// folder or another user's file planted where the lock belongs. The lock file
// stays open, and locked, until the process ends; it is not inherited by
// programs the helper starts (an editor must not keep it).
LockResult lockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return LockResult::Unavailable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return LockResult::Unavailable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? LockResult::Held : LockResult::Unavailable;
  }
  (void)::fchmod(fd, 0600);  // a file left by an older version may be 0644
  return LockResult::Taken;
}

}  // namespace

bool alreadyRunning(const std::string& name) {
  // The user's runtime folder (mode 0700) is theirs alone: nobody else can
  // put anything where the lock goes.
  if (auto runtime = getEnv("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    switch (lockFile(joinPath({*runtime, name + ".lock"}))) {
      case LockResult::Taken:
        return false;
      case LockResult::Held:
        return true;
      case LockResult::Unavailable:
        break;
    }
  }
  // /tmp is shared by every user. Only this user's own lock, held, means
  // another instance runs: whatever someone else left there (their own lock,
  // a link, a folder) must not keep the helper from starting.
  return lockFile("/tmp/" + name + ".lock") == LockResult::Held;
}

}  // namespace velora::platform
