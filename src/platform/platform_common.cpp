#include <cstdio>
#include <exception>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/signals_internal.hpp"

namespace velora::platform {

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (out.empty()) {
      out = p;
      continue;
    }
    while (!out.empty() && (out.back() == kPathSeparator || out.back() == '/')) out.pop_back();
    while (!p.empty() && (p.front() == kPathSeparator || p.front() == '/')) p.remove_prefix(1);
    out += kPathSeparator;
    out += p;
  }
  return out;
}

std::string parentDir(std::string_view path) {
  std::size_t cut = path.size();
  while (cut > 0 && path[cut - 1] != '/' && path[cut - 1] != kPathSeparator) cut--;
  if (cut == 0) return ".";
  if (cut == 1) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, cut - 1));
}

namespace {

struct SignalRoute {
  std::once_flag claimed;
  // Held while a handler runs, so that replacing the handler waits for it.
  std::mutex mu;
  std::function<void(ProcessSignal)> handler;
  bool pendingStop = false;
};

SignalRoute& route() {
  static SignalRoute* r = new SignalRoute;  // used by the signal thread until the process ends
  return *r;
}

// The logger lives above this layer, so a failing handler is reported on
// standard error; it must not take the signal thread down with it.
void callHandler(const std::function<void(ProcessSignal)>& handler, ProcessSignal sig) {
  try {
    handler(sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "signal handler: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "signal handler: unknown exception\n");
  }
}

}  // namespace

namespace detail {

void deliverProcessSignal(ProcessSignal sig) {
  SignalRoute& r = route();
  std::lock_guard lock(r.mu);
  if (r.handler) {
    callHandler(r.handler, sig);
  } else if (sig == ProcessSignal::Stop) {
    r.pendingStop = true;
  }
}

}  // namespace detail

void claimProcessSignals() {
  std::call_once(route().claimed, detail::startSignalSource);
}

void setProcessSignalHandler(std::function<void(ProcessSignal)> handler) {
  claimProcessSignals();
  SignalRoute& r = route();
  std::lock_guard lock(r.mu);
  r.handler = std::move(handler);
  if (r.handler && r.pendingStop) {
    r.pendingStop = false;
    callHandler(r.handler, ProcessSignal::Stop);
  }
}

void onStopRequest(std::function<void()> onStop) {
  setProcessSignalHandler([onStop = std::move(onStop)](ProcessSignal sig) {
    if (sig == ProcessSignal::Stop) onStop();
  });
}

}  // namespace velora::platform
