#include "platform/service.hpp"

namespace velora::platform {

// Not yet the service control manager: never started as a service.
Result<bool> isService() { return false; }

Result<int> runServiceDispatcher(const std::string&, ServiceHandler&) {
  return Error("service dispatcher not implemented");
}

}  // namespace velora::platform
