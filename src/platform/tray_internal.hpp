// Shared by the tray facilities of this folder.
#pragma once

#include <functional>

namespace velora::platform::detail {

// Runs a hook of the facility's user. The logger lives above this layer: an
// escaping exception is reported on standard error instead of ending the
// process.
void runHook(const char* what, const std::function<void()>& fn);

}  // namespace velora::platform::detail
