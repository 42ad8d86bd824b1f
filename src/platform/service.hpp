// The system's service manager: whether the process was started by it, and
// the dispatcher that runs a service handler under it. Windows: the service
// control manager (StartServiceCtrlDispatcherW, SetServiceStatus). POSIX:
// systemd with a notify socket (Type=notify).
//
//   class MyService : public platform::ServiceHandler { ... Execute(...) ... };
//   auto svc = platform::isService();               // Result<bool>
//   if (*svc) { MyService s; auto code = platform::runServiceDispatcher("name", s); }
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velora::platform {

// State numbers and accepted-control bits as the Windows service control
// manager defines them; the POSIX dispatcher maps them onto systemd.
enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

enum class ServiceCommand : std::uint32_t { Stop = 1, Pause = 2, Continue = 3, Interrogate = 4, Shutdown = 5 };

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t accepts = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  // A command number; ones outside ServiceCommand may arrive too.
  std::uint32_t command = 0;
  // The status last reported when the request was made.
  ServiceStatus current;
};

// The queue on which the dispatcher hands change requests to the handler.
// Besides requests, wait() wakes for wake(), so that a handler can wait for
// a request and one other event at the same time.
class ChangeRequests {
 public:
  void push(ChangeRequest request);
  // Makes the next (or the current) wait() return nullopt; wakes do not add up.
  void wake();
  // The oldest request, blocking until there is one or a wake.
  std::optional<ChangeRequest> wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;
  bool woken_ = false;
};

// Receives each status record the handler reports.
using StatusSink = std::function<void(const ServiceStatus&)>;

struct ServiceExit {
  bool serviceSpecific = false;
  std::uint32_t code = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it stops: reports its states through `changes`
  // and takes change requests from `requests`. The dispatcher calls it once.
  virtual ServiceExit Execute(const std::vector<std::string>& args, ChangeRequests& requests,
                              const StatusSink& changes) = 0;
};

// True when the service manager started this process. POSIX: NOTIFY_SOCKET
// is set and not empty.
Result<bool> isService();

// Connects to the service manager, runs `handler`, and returns the exit
// status the process should end with. Windows: after Execute the dispatcher
// reports the stopped status with its exit code to the service control
// manager, and the process ends with 0. POSIX: Stop signals arrive as stop
// requests; "READY=1" is sent to the notify socket when the handler reports
// running, "STOPPING=1" when it reports stop pending; the process ends with
// the handler's exit code, so that systemd sees a failure.
Result<int> runServiceDispatcher(const std::string& name, ServiceHandler& handler);

}  // namespace velora::platform
