// Process-wide logging: one line per call, "YYYY/MM/DD HH:MM:SS [info] message".
//
//   logging::Infof("readers: none");
//   logging::Errorf("readers list error: {}", err.message());
//   logging::Debugf("GET /status present={}", present);   // nothing at info level
//
// The target is standard output until Init points it at a file. Lines are
// serialised by one lock and written with one write each.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velora::logging {

enum class Level { Info = 0, Debug = 1 };

// How large the log file grows before it is rotated.
inline constexpr std::uint64_t kMaxLogBytes = 10 * 1024 * 1024;

// Opens the file (truncating it or appending), makes it the target and then
// applies SetLevel(level). On failure nothing changes. A line that would take
// the file past `maxBytes` first moves it to "<path>.1" (replacing an older
// one) and starts the file anew, so the log never takes more than twice that.
Result<void> Init(const std::string& path, std::string_view level, bool truncate,
                  std::uint64_t maxBytes = kMaxLogBytes);

// "debug" (after trimming and lower-casing) selects Debug, anything else Info.
void SetLevel(std::string_view level);
Level CurrentLevel();

// Writes one tagged line ("[debug] ", "[info] ", "[error] " or "" for the
// plain logger) with the date-and-time header.
void writeLine(std::FILE* target, std::string_view tag, std::string_view message);
void write(std::string_view tag, std::string_view message);

// Redirects every line to `sink` (whole line, header included) instead of the
// target; an empty function restores the target. For tests.
void setSinkForTesting(std::function<void(std::string_view)> sink);

template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (CurrentLevel() <= Level::Info) return;  // before any formatting
  write("[debug] ", fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  write("[info] ", fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  write("[error] ", fmt::format(f, std::forward<Args>(args)...));
}

// The plain logger for fatal start-up messages: standard error, same header,
// no level tag.
template <class... Args>
void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  writeLine(stderr, "", fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace velora::logging
