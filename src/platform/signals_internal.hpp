// Between the shared signal dispatch (platform_common.cpp) and the platform
// file that receives the signals.
#pragma once

#include "platform/platform.hpp"

namespace velora::platform::detail {

// Blocks the signals and starts the thread that takes them; called once.
void startSignalSource();

// Called by the signal source for each signal it takes.
void deliverProcessSignal(ProcessSignal sig);

}  // namespace velora::platform::detail
