#include "logging/logging.hpp"

#include "base/utf8.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>

#include "platform/platform.hpp"

namespace velora::logging {

namespace {

std::mutex g_mu;
std::FILE* g_target = nullptr;  // nullptr means standard output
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
  std::FILE* t = g_target ? g_target : stdout;
  std::fwrite(line.data(), 1, line.size(), t);
  std::fflush(t);
}

void SetLevel(std::string_view level) {
  std::string lower(utf8::trimSpace(level));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  g_level.store(lower == "debug" ? Level::Debug : Level::Info);
}

Level CurrentLevel() { return g_level.load(std::memory_order_relaxed); }

Result<void> Init(const std::string& path, std::string_view level, bool truncate) {
  auto f = platform::openLogFile(path, truncate);
  if (!f) return f.error();
  {
    std::lock_guard lock(g_mu);
    // The previous file, if any, stays open: the log file lives until the
    // process ends and Init runs once per process.
    g_target = *f;
  }
  SetLevel(level);
  return {};
}

void setSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace velora::logging
