// HttpServer: the public face of the transport. Its state and the accept
// loop are in listener.cpp, one client connection in connection.cpp.

#include "httpserver/transport.hpp"

#include "httpserver/listener.hpp"

namespace velora::httpserver {

const Error& ErrServerClosed() {
  static const Error e("http: Server closed");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

HttpServer::HttpServer(std::string addr, Handler handler, Options options)
    : impl_(std::make_shared<Impl>(std::move(addr), std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  std::lock_guard lk(impl_->mu);
  impl_->beginShutdown();
}

// Each call keeps the state alive for its own duration, so that destroying
// the HttpServer while a call is returning on another thread is harmless.
Result<void> HttpServer::ListenAndServe() {
  auto impl = impl_;
  return impl->listenAndServe();
}

Result<void> HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto impl = impl_;
  return impl->shutdown(deadline);
}

Result<std::uint16_t> HttpServer::WaitListening() {
  auto impl = impl_;
  return impl->waitListening();
}

std::size_t HttpServer::Workers() const { return impl_->pool.workers(); }

}  // namespace velora::httpserver