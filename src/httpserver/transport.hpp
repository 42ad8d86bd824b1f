// Plain HTTP/1.1 serving of one Handler on a TCP address.
//
//   HttpServer srv("127.0.0.1:17654", handler);
//   std::thread t([&] { auto r = srv.ListenAndServe(); /* r.error().is(ErrServerClosed()) after a stop */ });
//   ...
//   auto r = srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
//
// One I/O thread owns every socket. Handlers run on a pool of reusable worker
// threads, because a card operation may block for minutes on a PIN entry;
// requests that Options::runsInline names (quick replies that never wait)
// are answered on the I/O thread itself, so they never queue behind the card.
// The request body is read before the handler runs, up to kMaxBodyBytes and
// only for POST; the handler learns whether more followed. A connection whose
// body was not read to its end is closed after the reply.
//
// What one client can hold is bounded: connections (the longest-idle one
// gives way to a new one), buffered request bytes across all connections,
// requests waiting for a worker, and the time a reply may take to write.
//
// Boost stays out of this header: Asio and Beast live in the transport's own
// files (connection, listener, request reader, reply serialiser).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace velora::httpserver {

// How much of a request body is read at most.
inline constexpr std::size_t kMaxBodyBytes = 1048576;
// How much of a request line and header is accepted.
inline constexpr std::size_t kMaxHeaderBytes = 1048576;

// Header fields in order of arrival or of setting. Names compare without
// regard to ASCII case.
class Headers {
 public:
  // The first value of `name`, or nullopt.
  std::optional<std::string_view> find(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  // Replaces every value of `name` with one value, kept at the place of the
  // first one (appended when the name is new).
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& entries() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // exactly as sent, e.g. "GET", "PROPFIND"
  std::string target;  // the request target as sent, e.g. "/status?x=1"
  std::string path;    // its path, percent-decoded: "/status"
  Headers headers;
  std::string body;            // at most kMaxBodyBytes
  bool bodyTruncated = false;  // more body followed what `body` holds
};

// The rest of a reply that stays open after its header and body (server-sent
// events): bytes sent from any thread go out in order until the sender
// closes it, the reader goes away, or the reader falls more than `maxQueued`
// bytes behind (it is then dropped: a reader too slow for the stream must
// not make the sender keep everything). Every `heartbeatEvery` the
// transport sends `heartbeat` too, so that idle timers along the way (a
// proxy's, the browser's) leave the connection alone.
//
//   auto body = std::make_shared<StreamBody>(64 * 1024, ": \n\n", std::chrono::seconds(15));
//   w.stream = body;                 // the handler's reply; its body goes first
//   ...
//   if (!body->send("data: 1\n\n")) forget(body);   // ended
class StreamBody {
 public:
  StreamBody(std::size_t maxQueued, std::string heartbeat, std::chrono::milliseconds heartbeatEvery);
  StreamBody(const StreamBody&) = delete;
  StreamBody& operator=(const StreamBody&) = delete;

  // Queues `bytes`; false once the stream has ended (nothing is queued then).
  bool send(std::string_view bytes);
  // Ends the reply once what is queued has gone out.
  void close();
  // The stream is over, or going: closed, its reader gone or dropped.
  bool ended() const;

  const std::string& heartbeat() const { return heartbeat_; }
  std::chrono::milliseconds heartbeatEvery() const { return heartbeatEvery_; }

  // ---- The transport's side.
  struct Taken {
    std::string bytes;     // what was queued
    bool closing = false;  // nothing follows them
  };
  // `wake` runs, on the thread that sends or closes, when something arrives
  // after a take() that found nothing, and when the reader is dropped; it
  // must only schedule the writing.
  void attach(std::function<void()> wake);
  Taken take();
  // The reader fell behind: the connection ends now, even in a write.
  bool dropped() const;
  // The connection has ended: no more wakes, and send() answers false.
  void detach();

 private:
  const std::size_t maxQueued_;
  const std::string heartbeat_;
  const std::chrono::milliseconds heartbeatEvery_;
  mutable std::mutex mu_;
  std::string queued_;
  bool closed_ = false;   // by the sender
  bool dropped_ = false;  // over maxQueued_
  bool detached_ = false;
  bool wakeOwed_ = false;  // a take() found nothing: the next arrival wakes
  std::function<void()> wake_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set: the reply has no length and stays open after `body`; the stream's
  // bytes follow, and the connection closes when it ends.
  std::shared_ptr<StreamBody> stream;
};

using Handler = std::function<void(const Request&, Response&)>;

struct Timeouts {
  // From the start of a request to the end of its header.
  std::chrono::milliseconds readHeader{std::chrono::seconds(5)};
  // From the start of a request to the end of its body.
  std::chrono::milliseconds read{std::chrono::seconds(30)};
  // Between two requests on a kept-alive connection.
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  // For writing one reply: a client that does not read is disconnected.
  std::chrono::milliseconds write{std::chrono::seconds(30)};
};

struct Limits {
  // Worker threads at most; started on demand, retired after workerIdle.
  std::size_t maxWorkers = 32;
  std::chrono::milliseconds workerIdle{std::chrono::seconds(30)};
  // Requests waiting for a worker at most; past that a request gets 503.
  // Their bytes count against bufferBudget, so the queue may be long enough
  // for a burst of /status calls while a PIN prompt holds the card (each
  // waits a bounded time for it, then all are answered at once).
  std::size_t maxQueued = 1024;
  // Open connections at most. When full, the connection idle the longest
  // is closed to make room; with none idle, the new one gets 503.
  std::size_t maxConnections = 4096;
  // Request bytes (headers and bodies) buffered across all connections. A
  // request that would go past it gets 503, so that many stalled clients
  // cannot take the memory that one large request may have.
  std::size_t bufferBudget = 32 * 1048576;
};

// A refusal of the server itself: 400 malformed request, 431 header too
// large, 500 the handler failed, 503 busy. `r` is the request as far as it
// was read (empty when none was).
using FailureReply = std::function<void(const Request& r, Response& w, int status, std::string_view message)>;

struct Options {
  Timeouts timeouts;
  Limits limits;
  // True for requests answered on the I/O thread: the handler must then
  // reply at once, never wait. Absent: every request goes to a worker.
  std::function<bool(const Request&)> runsInline;
  // Writes the server's own refusals. Absent: a plain-text reply.
  FailureReply failure;
};

// "http: Server closed": what ListenAndServe returns after a Shutdown.
const Error& ErrServerClosed();
// "context deadline exceeded": Shutdown gave up waiting for requests.
const Error& ErrDeadlineExceeded();

// The path of a request target: the query is dropped, an absolute form loses
// its scheme and authority, and %XX escapes are decoded (a target with a
// malformed escape keeps its path undecoded).
std::string targetPath(std::string_view target);

// The authority of an absolute-form target, as sent ("http://127.0.0.1:17654/x"
// gives "127.0.0.1:17654", "http:///x" an empty one); nullopt for the other
// forms. A server must treat it as the request's host, in place of Host.
std::optional<std::string_view> targetAuthority(std::string_view target);

class HttpServer {
 public:
  // `addr` is "host:port"; a port of 0 picks a free one (see WaitListening).
  HttpServer(std::string addr, Handler handler, Options options = {});
  // Stops accepting and closes idle connections without waiting; requests
  // in progress are still answered, then the I/O thread ends on its own.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, then serves until Shutdown. Returns the bind error (for instance
  // "listen tcp: address 70000: invalid port"), or ErrServerClosed() once a
  // Shutdown has begun (also when Shutdown came first).
  Result<void> ListenAndServe();

  // Stops accepting, closes the listener and the idle connections, and waits
  // until the requests in progress have been answered. Past `deadline` it
  // returns ErrDeadlineExceeded() and leaves those requests to finish on
  // their own. Calling it again is harmless.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  // Blocks until ListenAndServe has bound its socket and returns the port,
  // or returns the bind error, or ErrServerClosed() when the server was shut
  // down before listening.
  Result<std::uint16_t> WaitListening();

  // Worker threads alive now (busy or idle).
  std::size_t Workers() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velora::httpserver
