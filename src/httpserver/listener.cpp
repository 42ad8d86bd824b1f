// The listening socket, the accept loop and the I/O thread of an
// HttpServer, and how serving starts and ends.

#include "httpserver/listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <exception>

#include <fmt/format.h>

#include "httpserver/connection.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"

namespace velora::httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// "host:port" as the listen call takes it: the port must be a decimal number
// in 0..65535 (an optional sign is allowed, as long as the value fits); a
// larger value is an error, never wrapped to 16 bits.
Result<tcp::endpoint> resolveListenAddress(const std::string& addr, asio::io_context& ioc) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080"; the
  // brackets are then removed because make_address takes a bare address.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Error(fmt::format("listen tcp: address {}: missing port in address", addr));
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  long long portValue = 0;
  // An empty port, as in "localhost:", stays 0, which lets the system choose a free one.
  if (!port.empty()) {
    std::string_view digits = port;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // The sign is already gone, so only digits may remain; without this check from_chars would
    // accept a second minus, as in "+-5".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return Error(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
    }
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), portValue);
    // A number too large for long long sets r.ec, 70000 fails the range test, and "-0" is the only
    // negative value that passes.
    if (r.ec != std::errc() || portValue > 0xFFFF || (negative && portValue != 0)) {
      return Error(fmt::format("listen tcp: address {}: invalid port", port));
    }
  }
  const auto portNumber = static_cast<unsigned short>(portValue);

  // No host means all IPv4 interfaces. A literal address is tried before the resolver, and of a
  // name's results only the first is used.
  if (host.empty()) return tcp::endpoint(tcp::v4(), portNumber);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, portNumber);
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) {
    return Error(fmt::format("listen tcp: lookup {}: {}", host, ec ? ec.message() : "no such host"));
  }
  return tcp::endpoint(results.begin()->endpoint().address(), portNumber);
}

}  // namespace

// The later members read from `options` and `limits`, not from `o`, which has been moved from by
// then.
HttpServer::Impl::Impl(std::string a, Handler h, Options o)
    : addr(std::move(a)),
      handler(std::move(h)),
      options(std::move(o)),
      timeouts(options.timeouts),
      limits(options.limits),
      budget(limits.bufferBudget),
      pool({limits.maxWorkers, limits.maxQueued, limits.workerIdle}) {}

// The configured hook goes first. If it throws, the reply is started afresh as plain text, so
// nothing it had half written is sent.
void HttpServer::Impl::failure(const Request& r, Response& w, int status, std::string_view message) const noexcept {
  if (options.failure) {
    try {
      options.failure(r, w, status, message);
      return;
    } catch (const std::exception& e) {
      logErrorNoThrow("http: failure reply: {}", e.what());
    } catch (...) {
      logErrorNoThrow("http: failure reply failed");
    }
  }
  try {
    w = Response{};
    w.status = status;
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body = std::string(message) + "\n";
  } catch (...) {
    w.status = status;  // out of memory: the bare status at least
  }
}

void HttpServer::Impl::connectionStarted() {
  std::lock_guard lk(mu);
  ++liveConnections;
}

// The last connection to end may be what shutdown() is waiting for, so it wakes the waiters.
void HttpServer::Impl::connectionEnded() {
  std::lock_guard lk(mu);
  if (--liveConnections == 0) {
    retireIoWhenIdle();
    cv.notify_all();
  }
}

// The caller holds mu. Dropping the work guard lets ioc.run() return once no handlers are left.
// Either the listener or the last connection can be the final one to go, so both paths call this.
void HttpServer::Impl::retireIoWhenIdle() {
  if (shutdownStarted && !listenerOpen && liveConnections == 0) ioWork.reset();
}

std::size_t HttpServer::Impl::connectionCount() {
  std::lock_guard lk(mu);
  return liveConnections;
}

HttpServer::Impl::~Impl() {
  std::thread t;
  {
    std::lock_guard lk(mu);
    ioWork.reset();
    // Taken out under the lock but joined after it is released, since handlers on the I/O thread
    // may need mu to finish.
    t = std::move(ioThread);
  }
  ioc.stop();
  if (!t.joinable()) return;
  // Dropped by the I/O thread itself as it ends, past its io_context: it
  // cannot join itself.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

// An exception from a handler leaves run(), but the io_context is not stopped by it, so calling
// run() again carries on with the remaining handlers. A normal return means it was stopped or ran
// out of work.
void HttpServer::Impl::runIo() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logErrorNoThrow("http: I/O handler failed: {}", e.what());
    } catch (...) {
      logErrorNoThrow("http: I/O handler failed");
    }
  }
}

Result<void> HttpServer::Impl::listenAndServe() {
  try {
    return bindAndServe();
  } catch (const std::exception& e) {
    return abandonListen(e.what());
  } catch (...) {
    return abandonListen("unknown exception");
  }
}

// Nothing may leave the listen call as an exception: it runs on a thread of
// the caller's, which would end the process.
Result<void> HttpServer::Impl::abandonListen(const char* why) noexcept {
  try {
    std::lock_guard lk(mu);
    boost::system::error_code ignored;
    // Once the I/O thread exists the acceptor belongs to it and is not touched from here.
    if (!ioThread.joinable()) {
      listenerOpen = false;
      acceptor.close(ignored);
    }
    Error e(fmt::format("http: cannot serve: {}", why));
    // An outcome already recorded stays, so waitListening() does not see it change.
    if (!listenDone) {
      listenError = e;
      listenDone = true;
    }
    cv.notify_all();
    return e;
  } catch (...) {
    return ErrServerClosed();
  }
}

Result<void> HttpServer::Impl::bindAndServe() {
  {
    std::lock_guard lk(mu);
    if (shutdownStarted) return ErrServerClosed();
    if (started) return Error("http: Server already serving");
    // Nothing in this function clears the flag, so after a failed attempt a second call is refused
    // as well.
    started = true;
  }

  auto fail = [&](Error e) -> Result<void> {
    std::lock_guard lk(mu);
    listenError = e;
    listenDone = true;
    cv.notify_all();
    return e;
  };

  auto endpoint = resolveListenAddress(addr, ioc);
  if (!endpoint) return fail(endpoint.error());
  boost::system::error_code ec;
  // Reads `ec` at the moment of the call. The bind and listen failures therefore build their error
  // before closing the acceptor, which overwrites `ec`.
  const auto where = [&](const char* op) {
    return Error(fmt::format("listen tcp {}: {}: {}", addr, op, ec.message()));
  };
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return fail(where("socket"));
  if (platform::kReuseListenAddress) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail(where("setsockopt"));
  }
  acceptor.bind(*endpoint, ec);
  if (ec) {
    const Error e = where("bind");
    acceptor.close(ec);
    return fail(e);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const Error e = where("listen");
    acceptor.close(ec);
    return fail(e);
  }
  // Asks the socket for its port, because a requested port of 0 has been replaced by a real one.
  const auto boundPort = acceptor.local_endpoint(ec).port();

  std::unique_lock lk(mu);
  listenDone = true;
  // Shutdown may have begun while mu was free during binding. It saw no open listener and posted
  // nothing, so the acceptor has to be closed here.
  if (shutdownStarted) {
    acceptor.close(ec);
    cv.notify_all();
    return ErrServerClosed();
  }
  port = boundPort;
  listenerOpen = true;
  accept();  // queued before the I/O thread exists, so no race on the acceptor
  // Without the guard, run() would return as soon as no operation was pending.
  ioWork.emplace(ioc.get_executor());
  try {
    // The thread keeps this state alive until it ends (see listener.hpp).
    ioThread = std::thread([self = shared_from_this()] { self->runIo(); });
  } catch (const std::exception& e) {
    ioWork.reset();
    listenerOpen = false;
    acceptor.close(ec);
    listenError = Error(fmt::format("http: cannot start the I/O thread: {}", e.what()));
    cv.notify_all();
    return *listenError;
  }
  cv.notify_all();
  // Releases mu while waiting. The call returns when shutdown begins, not when it has finished;
  // shutdown() waits for that.
  cv.wait(lk, [&] { return shutdownStarted; });
  return ErrServerClosed();
}

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  // The second test covers an accept that completed before the acceptor was closed but whose
  // handler runs only afterwards.
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: wait a little and try again.
    retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
    logging::Errorf("http: Accept error: {}; retrying in {}ms", ec.message(), retryDelay.count());
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](const boost::system::error_code& tec) {
      if (!tec && acceptor.is_open()) accept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  if (shuttingDown.load()) return;  // the socket closes here
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The list holds weak references; pruning them at each accept keeps it from growing with
  // connections long gone.
  std::erase_if(connections, [](const auto& w) { return w.expired(); });
  // Eviction is tried only at the limit, and the newcomer is refused only if no connection is
  // idle. A refused connection is not listed, so it is never picked for eviction.
  const bool full = connectionCount() >= limits.maxConnections && !evictLongestIdle();
  auto conn = std::make_shared<Connection>(*this, std::move(socket));
  if (full) {
    conn->refuse();
  } else {
    connections.push_back(conn);
    conn->start();
  }
  accept();
}

// Makes room for a new connection by closing the one that has waited the
// longest for its next request.
bool HttpServer::Impl::evictLongestIdle() {
  std::shared_ptr<Connection> longest;
  for (const auto& w : connections) {
    auto c = w.lock();
    if (c && c->idle() && (!longest || c->idleSince() < longest->idleSince())) longest = std::move(c);
  }
  if (!longest) return false;
  longest->close();
  return true;
}

// Runs on the I/O thread, which owns the acceptor and the connection list. Connections in the
// middle of a request are left to finish.
void HttpServer::Impl::closeListenerAndIdle() {
  boost::system::error_code ec;
  acceptor.close(ec);
  retryTimer.cancel();
  for (auto& w : connections) {
    if (auto c = w.lock()) c->closeIfIdle();
  }
  connections.clear();  // connections that go idle later see shuttingDown
  // Locked only now, because connectionEnded() takes mu itself and must not find it held while
  // connections are being closed.
  std::lock_guard lk(mu);
  listenerOpen = false;
  retireIoWhenIdle();
  cv.notify_all();
}

// The caller holds mu. Repeated calls do nothing, so shutdown() can be called again after a
// timeout.
void HttpServer::Impl::beginShutdown() {
  if (shutdownStarted) return;
  shutdownStarted = true;
  shuttingDown.store(true);
  if (listenerOpen) {
    try {
      // listenerOpen stays true until the posted function has run, which keeps shutdown() waiting
      // for it.
      asio::post(ioc, [this] { closeListenerAndIdle(); });
    } catch (const std::exception& e) {
      logging::Errorf("http: cannot stop the listener: {}", e.what());
    }
  }
  cv.notify_all();
}

Result<void> HttpServer::Impl::shutdown(Clock::time_point deadline) {
  std::unique_lock lk(mu);
  beginShutdown();
  if (!cv.wait_until(lk, deadline, [&] { return !listenerOpen && liveConnections == 0; })) {
    return ErrDeadlineExceeded();
  }
  // Moving the thread out under the lock leaves a second caller nothing to join.
  std::thread t = std::move(ioThread);
  lk.unlock();
  if (t.joinable()) {
    ioc.stop();
    t.join();
  }
  // Every request has been answered, so the workers are idle and end now.
  if (!pool.stop(deadline)) return ErrDeadlineExceeded();
  return {};
}

// Returns once the outcome of listening is known or shutdown begins. The error is checked first,
// so a failed bind is reported as such even during shutdown.
Result<std::uint16_t> HttpServer::Impl::waitListening() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return listenDone || shutdownStarted; });
  if (listenError) return *listenError;
  if (listenerOpen) return port;
  return ErrServerClosed();
}

}  // namespace velora::httpserver
