// Everything that differs between Windows and POSIX, behind one interface.
// platform_posix.cpp and platform_windows.cpp implement it; CMake picks one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velora::platform {

// A shared library loaded for the life of the process: it is never unloaded,
// so function pointers taken from it stay valid.
class Library {
 public:
  // dlopen on POSIX, LoadLibraryW on Windows (the path is UTF-8).
  static Result<Library> open(const std::string& path);
  // The exported symbol, or nullptr.
  void* symbol(const char* name) const;

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The value of an environment variable; nullopt when unset.
std::optional<std::string> getEnv(const char* name);

// Set or remove an environment variable of this process. Tests use them to
// stage the variables read at start; the helper itself never writes one.
Result<void> setEnv(const char* name, const std::string& value);
Result<void> unsetEnv(const char* name);

// True when a file-status query on the path succeeds (any kind of entry).
bool pathExists(const std::string& path);

// '/' on POSIX, '\\' on Windows.
extern const char kPathSeparator;

// Joins path elements with the platform's separator, without doubling it.
std::string joinPath(std::initializer_list<std::string_view> parts);

// The folder `path` names a file in: everything before its last separator
// ('/', and the platform's own), "/" for a file in the root, "." for a bare
// name.
std::string parentDir(std::string_view path);

// Where the PKCS#11 module is looked for, in order of preference.
std::vector<std::string> moduleCandidates();

// The configuration file read at start: configFile("config.json").
std::string configFilePath();

// A provisioned file of the helper (config.json, key-shares.json) by name. On
// POSIX the user's own copy in configDir() when there is one, else the
// machine's in machineConfigDir() when there is one, else the user's path; on
// Windows the one in the machine's folder.
std::string configFile(std::string_view name);

// The user's folder of provisioned files ($XDG_CONFIG_HOME/velora-helper,
// else ~/.config/velora-helper, else the machine's); on Windows the machine's.
std::string configDir();

// The machine's folder of provisioned files: /etc/velora-helper on POSIX,
// on Windows velora-helper in the system's ProgramData folder (the known
// folder, whatever the environment's %ProgramData% says).
std::string machineConfigDir();

// The tray mode's log file, the user's own since it names card serial
// numbers: $XDG_STATE_HOME/velora-helper/logs/velora-helper.log (else under
// ~/.local/state) on POSIX, %LOCALAPPDATA%\velora-helper\logs\velora-helper.log
// on Windows.
std::string logFilePath();

// Creates a folder and its missing parents (mode 0755 where modes exist).
Result<void> makeDirs(const std::string& path);

// makeDirs, then the last folder made private (mode 0700) on POSIX; on
// Windows the user's own folders are private already.
Result<void> makePrivateDirs(const std::string& path);

// Opens the log file. With `truncate`: create or truncate, read-write;
// without: create if missing, append-only. On POSIX the file is mode 0600
// (an existing one is set to it) and a link in its place is not followed.
Result<std::FILE*> openLogFile(const std::string& path, bool truncate);

// For a command that only prints (--version): a Windows GUI program started
// from a console has no standard output of its own unless it was redirected,
// so it then writes to the console it was started from. Does nothing on POSIX
// or when the output already goes somewhere.
void useParentConsoleOutput();

// What the process can be asked from outside while it runs.
enum class ProcessSignal {
  Stop,    // SIGINT or SIGTERM; on Windows a console control event (Ctrl+C, close, log-off, shutdown)
  Reload,  // SIGHUP (POSIX only)
  Info,    // SIGUSR1 (POSIX only)
};

// Takes the process signals over from their default actions: on POSIX they
// are blocked in the calling thread and every thread it starts later, and one
// thread of their own takes them. Call it first thing in main, before any
// other thread exists; later calls do nothing.
void claimProcessSignals();

// Routes every process signal to `handler`, on the signal thread, replacing
// the previous handler; an empty function ignores them from now on. Claims
// the signals first if that has not happened yet. Once this returns, the
// previous handler is not running and never runs again, so it may refer to
// objects about to go away.
//
// A stop that arrives while no handler is set is kept and handed to the next
// handler at once, so a stop during start-up is not lost; Reload and Info
// arriving without a handler are dropped.
void setProcessSignalHandler(std::function<void(ProcessSignal)> handler);

// Calls `onStop` on the signal thread each time a Stop arrives.
void onStopRequest(std::function<void()> onStop);

// The single-instance lock `name`, taken for the life of the process.
// Returns false when this process now holds it (or when it cannot be taken
// for reasons that do not say another instance runs), true when another
// process of this user holds it. POSIX: flock on $XDG_RUNTIME_DIR/<name>.lock,
// or /tmp/<name>.lock when that variable is unset or the folder unusable;
// the file is created 0600 and never through a link, and a file there that
// is not this user's is not an instance. Windows: the mutexes Global\<name>,
// else Local\<name>.
bool alreadyRunning(const std::string& name);

// Raises the soft limit of open descriptors to the hard limit (POSIX) and
// returns the limit now in force; on Windows, where sockets have no such
// limit, a large number.
std::size_t raiseDescriptorLimit();

// Tunes the allocator for a long-running server with bursts of large
// buffers: large blocks go back to the system when freed, and few arenas are
// kept. glibc only; elsewhere nothing.
void tuneAllocator();

// Threads of this process now.
std::size_t threadCount();

// Whether a listening socket should set SO_REUSEADDR: on POSIX it lets a new
// server bind a port still in TIME_WAIT; on Windows it would let two servers
// share a port, so it stays off there.
extern const bool kReuseListenAddress;

}  // namespace velora::platform
