// Shared by the tray facilities of this folder.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velora::platform::detail {

// Runs a hook of the facility's user. The logger lives above this layer: an
// escaping exception is reported on standard error instead of ending the
// process.
void runHook(const char* what, const std::function<void()>& fn);

// showTrayNotice, telling what went out: the text as the balloon or the
// notification took it (a balloon's cut to fit, in UTF-8), or nullopt when
// nobody took it (no tray runs, the shell refused it, no notification
// server answered). For tests.
std::optional<std::string> postTrayNotice(const std::string& title, const std::string& text);

}  // namespace velora::platform::detail
