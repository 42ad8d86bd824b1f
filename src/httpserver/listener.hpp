// The state of one HttpServer: its listening socket and accept loop, the I/O
// thread, the connections it counts, and the start and end of serving.
// Internal to the transport: connection.cpp and listener.cpp share it.
//
// Who keeps it alive: the HttpServer, each call into it, each request on a
// worker, and the I/O thread itself for as long as it runs. The I/O thread
// therefore never drops the last reference while it is inside the
// io_context (which would make the destructor join the thread it runs on);
// after a shutdown, once the listener is closed and the last connection has
// ended, it lets the io_context run out of work and ends.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpserver/byte_budget.hpp"
#include "httpserver/transport.hpp"
#include "httpserver/worker_pool.hpp"
#include "logging/logging.hpp"

namespace velora::httpserver {

class Connection;

// Logs at error level and never throws: for catch blocks at a thread's edge,
// where a second exception would end the process.
template <class... Args>
void logErrorNoThrow(fmt::format_string<Args...> f, Args&&... args) noexcept {
  try {
    logging::Errorf(f, std::forward<Args>(args)...);
  } catch (...) {
  }
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  using Clock = std::chrono::steady_clock;
  using tcp = boost::asio::ip::tcp;

  Impl(std::string a, Handler h, Options o);
  ~Impl();

  Result<void> listenAndServe();  // never throws
  Result<void> bindAndServe();
  Result<void> abandonListen(const char* why) noexcept;
  Result<void> shutdown(Clock::time_point deadline);
  void beginShutdown();  // under mu
  // Once serving has ended and no connection is left, lets the I/O thread
  // end. Under mu.
  void retireIoWhenIdle();
  Result<std::uint16_t> waitListening();

  // I/O thread only.
  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  bool evictLongestIdle();
  void closeListenerAndIdle();
  void runIo();

  // The server's own refusal of `r`, through Options::failure when given.
  void failure(const Request& r, Response& w, int status, std::string_view message) const noexcept;

  void connectionStarted();
  void connectionEnded();
  std::size_t connectionCount();

  const std::string addr;
  const Handler handler;
  const Options options;
  const Timeouts timeouts;
  const Limits limits;

  // Declared before the io_context: connections destroyed along with it still
  // report their end here.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;          // ListenAndServe was called
  bool listenDone = false;       // bound, failed, or gave up because of a shutdown
  std::optional<Error> listenError;
  std::uint16_t port = 0;
  bool listenerOpen = false;     // the I/O thread still has the listener open
  bool shutdownStarted = false;
  std::size_t liveConnections = 0;
  std::atomic<bool> shuttingDown{false};  // read by the I/O thread
  ByteBudget budget;

  WorkerPool pool;
  // Keeps the I/O thread running until retireIoWhenIdle; under mu. Declared
  // before the io_context, so that connections destroyed along with it can
  // still look at it (~Impl empties it first).
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> ioWork;
  boost::asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  boost::asio::steady_timer retryTimer{ioc};
  std::chrono::milliseconds retryDelay{0};
  std::vector<std::weak_ptr<Connection>> connections;  // I/O thread only
  std::thread ioThread;                                 // under mu
};

}  // namespace velora::httpserver
