// The service handler: runs one server under the system's service manager
// and reports its states (starting, running, stopping, stopped).
//
//   app::VeloraService svc(cfg);
//   auto code = platform::runServiceDispatcher(app::kServiceName, svc);
#pragma once

#include "config/config.hpp"
#include "platform/service.hpp"

namespace velora::app {

inline constexpr const char* kServiceName = "velora-helper";

// The status records the handler sends; check point and wait hint are 0.
inline constexpr platform::ServiceStatus kStatusStarting{platform::ServiceState::StartPending, 0};
inline constexpr platform::ServiceStatus kStatusRunning{platform::ServiceState::Running,
                                                        platform::kAcceptStop | platform::kAcceptShutdown};
inline constexpr platform::ServiceStatus kStatusStopping{platform::ServiceState::StopPending, 0};
inline constexpr platform::ServiceStatus kStatusStopped{platform::ServiceState::Stopped, 0};

class VeloraService : public platform::ServiceHandler {
 public:
  explicit VeloraService(const config::Config& cfg) : cfg_(cfg) {}

  // Starts the server and serves until a stop or shutdown request (exit code
  // 0) or a server failure (1); a start failure gives 1 too. Its messages go
  // to the plain logger on standard error.
  platform::ServiceExit Execute(const std::vector<std::string>& args, platform::ChangeRequests& requests,
                                const platform::StatusSink& changes) override;

 private:
  const config::Config& cfg_;
};

}  // namespace velora::app
