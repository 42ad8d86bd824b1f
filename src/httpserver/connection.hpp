// One client connection. It waits for the first bytes of a request (idle),
// reads the header and, for POST, up to kMaxBodyBytes of body, then runs the
// handler (on a worker, or inline on the I/O thread), writes the reply and
// either waits for the next request or closes.
//
// Lives as long as an operation or a worker holds it; the socket closes with
// it. Everything but replyFromWorker runs on the I/O thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "httpserver/byte_budget.hpp"
#include "httpserver/listener.hpp"
#include "httpserver/request_reader.hpp"
#include "httpserver/timed_writer.hpp"

namespace velora::httpserver {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(HttpServer::Impl& srv, boost::asio::ip::tcp::socket socket);
  ~Connection();

  void start();

  // A connection between requests, the longest idle of which gives way when
  // the connection limit is reached.
  bool idle() const { return state_ == State::Idle; }
  Clock::time_point idleSince() const { return idleSince_; }
  void close();

  // Called at shutdown: a connection between requests is closed at once,
  // and a stream ends once what is queued has gone (kStreamLinger at most).
  void closeIfIdle() {
    if (state_ == State::Idle) close();
    if (streamBody_) endStreamForShutdown();
  }

  // Answers a connection the server has no room for, then closes it.
  void refuse();

  // Runs on the I/O thread with the handler's reply.
  void reply(Response res);
  // Runs on the worker that ran the handler.
  void replyFromWorker(Response res);

 private:
  enum class State { Idle, Active, Closing };
  enum class Phase { Header, Body };

  void awaitRequest();
  void beginRequest(Clock::time_point start);
  void readMore();
  void parseHeader();
  void onHeader();
  void readBody();
  void parseBody();
  void onFailed();
  void dispatch();
  void refuseAndClose(const Request& r, int status, std::string_view message);
  // Fills out_; true when the connection stays open.
  bool prepareReply(Response res);
  void writeReply(bool keep, std::size_t sent);
  void afterReply(bool keep);
  void closeGracefully();
  void drain();
  // A reply with a StreamBody, after its header and body went out.
  void startStream();
  void pumpStream();
  void watchStreamReader();
  void armHeartbeat();
  void endStream();
  void endStreamForShutdown();

  // Keeps the budget charged for what this connection holds: the read
  // buffer, the body being read and a request handed on.
  bool recharge() { return budget_.cover(buffer_.capacity() + pendingBytes_ + reader_.bodyCapacity()); }

  HttpServer::Impl& srv_;
  boost::beast::tcp_stream stream_;
  TimedWriter<boost::asio::steady_timer> writer_;
  BudgetShare budget_;
  boost::beast::flat_buffer buffer_;
  RequestReader reader_;
  State state_ = State::Idle;
  Phase phase_ = Phase::Header;
  bool firstRequest_ = true;
  Clock::time_point acceptedAt_;
  Clock::time_point requestStart_;
  Clock::time_point idleSince_;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool headRequest_ = false;
  bool closeAfterReply_ = false;
  bool bodyLeftUnread_ = false;   // request bytes may still be on their way in
  std::size_t pendingBytes_ = 0;  // a request body with the handler
  std::string outHead_;           // the reply being written
  std::string outBody_;
  bool outJSON_ = false;
  std::array<char, 4096> drainBuffer_{};
  // A streaming reply: its body, whether a write of it is under way, and the
  // timer of its heartbeat (then of its last moments at shutdown).
  std::shared_ptr<StreamBody> streamBody_;
  bool streamWriting_ = false;
  std::unique_ptr<boost::asio::steady_timer> streamTimer_;
};

}  // namespace velora::httpserver
