// No exception may leave a thread's task or a hook of ours: it would end the
// process without a word. It is logged instead ("<what>: <reason>"), and a
// log line that fails in turn is dropped.
//
//   std::thread([] { app::guarded("menu", [] { serveMenu(); }); });
#pragma once

#include <exception>
#include <utility>

#include "logging/logging.hpp"

namespace velora::app {

template <class Fn>
void guarded(const char* what, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    try {
      logging::Errorf("{}: {}", what, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      logging::Errorf("{}: unknown exception", what);
    } catch (...) {
    }
  }
}

}  // namespace velora::app
