#include "logging/logging.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/platform.hpp"

namespace velora::logging {

namespace {

std::mutex g_mu;
std::FILE* g_target = nullptr;  // nullptr means standard output
std::string g_path;              // the target's path when it is a file
std::uint64_t g_written = 0;     // bytes in that file
std::uint64_t g_maxBytes = 0;
std::function<void(std::string_view)> g_sink;
std::atomic<Level> g_level{Level::Info};

std::string formatLine(std::string_view tag, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(now));
  line += tag;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// Moves the full file aside and starts a new one; with the lock held. When
// the new file cannot be opened, lines go to standard output from then on.
void rotate() {
  std::fclose(g_target);
  g_target = nullptr;
  const std::filesystem::path from(std::u8string(g_path.begin(), g_path.end()));
  std::filesystem::path to = from;
  to += ".1";
  std::error_code ec;
  std::filesystem::remove(to, ec);  // Windows renames onto no existing file
  std::filesystem::rename(from, to, ec);
  auto f = platform::openLogFile(g_path, true);
  g_written = 0;
  if (f) {
    g_target = *f;
  } else {
    g_path.clear();
  }
}

}  // namespace

void writeLine(std::FILE* target, std::string_view tag, std::string_view message) {
  std::string line = formatLine(tag, message);
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), target);
  std::fflush(target);
}

void write(std::string_view tag, std::string_view message) {
  std::string line = formatLine(tag, message);
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  if (g_target && !g_path.empty()) {
    if (g_written > 0 && g_written + line.size() > g_maxBytes) rotate();
    g_written += line.size();
  }
  std::FILE* t = g_target ? g_target : stdout;
  std::fwrite(line.data(), 1, line.size(), t);
  std::fflush(t);
}

void SetLevel(std::string_view level) {
  g_level.store(ascii::lower(utf8::trimSpace(level)) == "debug" ? Level::Debug : Level::Info);
}

Level CurrentLevel() { return g_level.load(std::memory_order_relaxed); }

Result<void> Init(const std::string& path, std::string_view level, bool truncate, std::uint64_t maxBytes) {
  auto f = platform::openLogFile(path, truncate);
  if (!f) return f.error();
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  {
    std::lock_guard lock(g_mu);
    // The previous file, if any, stays open: the log file lives until the
    // process ends and Init runs once per process.
    g_target = *f;
    g_path = path;
    g_written = ec ? 0 : size;
    g_maxBytes = maxBytes;
  }
  SetLevel(level);
  return {};
}

void setSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace velora::logging
