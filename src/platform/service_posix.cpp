#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/platform.hpp"
#include "platform/service.hpp"

namespace velora::platform {

Result<bool> isService() {
  auto sock = getEnv("NOTIFY_SOCKET");
  return sock.has_value() && !sock->empty();
}

namespace {

// One datagram to the socket NOTIFY_SOCKET names: a path, or "@" and a name
// in the abstract namespace.
Result<void> notifyServiceManager(const std::string& socketName, const std::string& message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketName.empty() || socketName.size() >= sizeof addr.sun_path) {
    return Error("notify socket: bad name \"" + socketName + "\"");
  }
  std::memcpy(addr.sun_path, socketName.data(), socketName.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
  if (socketName.front() == '@') {
    addr.sun_path[0] = '\0';  // the abstract namespace: no terminator, length says where it ends
  } else {
    len += 1;
  }

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("notify socket: ") + std::strerror(errno));
  ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  int e = errno;
  ::close(fd);
  if (sent < 0) return Error("notify " + socketName + ": " + std::strerror(e));
  return {};
}

}  // namespace

Result<int> runServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  auto socketName = getEnv("NOTIFY_SOCKET");
  if (!socketName || socketName->empty()) return Error("NOTIFY_SOCKET is not set");

  ChangeRequests requests;
  std::mutex mu;
  ServiceStatus current;

  setProcessSignalHandler([&](ProcessSignal sig) {
    if (sig != ProcessSignal::Stop) return;
    std::lock_guard lock(mu);
    requests.push({static_cast<std::uint32_t>(ServiceCommand::Stop), current});
  });

  StatusSink changes = [&](const ServiceStatus& status) {
    {
      std::lock_guard lock(mu);
      current = status;
    }
    const char* message = nullptr;
    if (status.state == ServiceState::Running) message = "READY=1";
    if (status.state == ServiceState::StopPending) message = "STOPPING=1";
    if (message == nullptr) return;
    // The logger lives above this layer; systemd itself reports a service
    // that never becomes ready.
    if (auto r = notifyServiceManager(*socketName, message); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
    }
  };

  ServiceExit exit = handler.Execute({name}, requests, changes);
  // The handler refers to this frame.
  setProcessSignalHandler(nullptr);
  return static_cast<int>(exit.code);
}

}  // namespace velora::platform
