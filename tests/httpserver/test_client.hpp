// A raw HTTP/1.1 client over one TCP connection, for tests that need to see
// exactly what goes over the wire (interim replies, missing bodies, closes).
// Every wait is bounded so that a broken server fails a test instead of
// hanging it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velora::httpserver::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool ok = false;  // a whole reply was read

  bool has(const std::string& name) const;
  std::string header(const std::string& name) const;  // first value or ""
};

class TestClient {
 public:
  explicit TestClient(std::uint16_t port);
  ~TestClient();

  bool connected() const;
  void send(const std::string& data);
  // Reads one reply. A HEAD reply (and 1xx, 204, 304) has no body whatever
  // its Content-Length says.
  Reply read(bool head = false);
  // Sends `data` and reads one reply at the same time, so that a server that
  // answers before it has read everything cannot deadlock the test. Errors
  // of the sending side are ignored: the server may close first.
  Reply sendWhileReading(const std::string& data);
  // True when the server has closed the connection (end of stream or reset)
  // with no further bytes.
  bool closedByServer();

  // For a reply that stays open (server-sent events): its status line and
  // header only; what follows is read with readUntil.
  Reply readHead();
  // The bytes up to and including `marker`, once they are there; nullopt
  // when the server closes first or nothing comes for a while.
  std::optional<std::string> readUntil(const std::string& marker);
  // Everything up to the server's close; nullopt when it does not close.
  std::optional<std::string> readToClose();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora::httpserver::testing
