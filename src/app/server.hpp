// The life of one running server: the card client, the HTTP API on top of it
// and the listen task.
//
//   auto h = app::startServer(cfg);           // client open, listen task started
//   if (!h) fatal(h.error().message());
//   ... (*h)->errCh->take() ...               // a bind or serve failure
//   app::stopServer(*h, std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "app/error_slot.hpp"
#include "base/result.hpp"
#include "config/config.hpp"

namespace velora::httpserver {
class HttpServer;
}
namespace velora::p11 {
class Client;
}

namespace velora::app {

struct ServerHandle {
  ~ServerHandle();
  std::unique_ptr<httpserver::HttpServer> httpSrv;
  std::shared_ptr<p11::Client> p11c;
  std::shared_ptr<ErrorSlot> errCh = std::make_shared<ErrorSlot>();
  std::thread listenTask;
};

// Opens the card client, logs the readers and starts serving on a background
// task. Success does not wait for the listening socket: a bind failure
// arrives through errCh.
Result<std::shared_ptr<ServerHandle>> startServer(const config::Config& cfg);

// What every caller gives stopServer.
inline constexpr std::chrono::seconds kStopTimeout{5};

// Graceful shutdown within `timeout`, then closes the card client whatever the
// shutdown's result. An absent handle is fine; stopping twice is harmless.
Result<void> stopServer(const std::shared_ptr<ServerHandle>& h, std::chrono::milliseconds timeout);

}  // namespace velora::app
