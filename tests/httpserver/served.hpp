// A server serving on a thread of its own until the fixture ends, for the
// tests that reach it over the wire.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "httpserver/transport.hpp"

namespace velora::httpserver {

// A server serving on a thread of its own until the fixture ends.
class Served {
 public:
  explicit Served(Handler h, std::string addr = "127.0.0.1:0", Options options = {})
      : srv_(std::move(addr), std::move(h), std::move(options)) {
    thread_ = std::thread([this] { result_.emplace(srv_.ListenAndServe()); });
    auto p = srv_.WaitListening();
    if (p) {
      port_ = *p;
    } else {
      listenError_ = p.error().message();
    }
  }
  ~Served() {
    (void)srv_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (thread_.joinable()) thread_.join();
  }

  HttpServer& server() { return srv_; }
  std::uint16_t port() const { return port_; }
  const std::string& listenError() const { return listenError_; }
  // Waits for ListenAndServe to return and gives its result.
  Result<void> served() {
    if (thread_.joinable()) thread_.join();
    return *result_;
  }

 private:
  HttpServer srv_;
  std::thread thread_;
  std::optional<Result<void>> result_;
  std::uint16_t port_ = 0;
  std::string listenError_;
};

}  // namespace velora::httpserver
