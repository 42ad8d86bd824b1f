// Writes to a connection's stream within a time limit: a client that stops
// reading is disconnected instead of holding the connection for ever.
//
//   TimedWriter<asio::steady_timer> writer(stream, 30s);
//   writer.write(self, buffers, [](beast::error_code ec) { /* beast::error::timeout past the limit */ });
//
// `owner` is what the writer lives in (the connection): the write keeps it
// alive, the timer only looks whether it still is. Each write has its own
// generation, and a deadline acts only on the write it was set for.
#pragma once

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace velora::httpserver {

template <class Timer>
class TimedWriter {
 public:
  TimedWriter(boost::beast::tcp_stream& stream, std::chrono::milliseconds timeout)
      : stream_(stream), timer_(stream.get_executor()), timeout_(timeout) {}

  // Writes `buffers`, then calls done(ec). At the time limit the socket is
  // shut down before it is closed: a close alone does not end a send that
  // waits for a peer that never reads everywhere (Wine keeps it waiting),
  // and the connection would stay.
  template <class Buffers, class Done>
  void write(std::shared_ptr<void> owner, const Buffers& buffers, Done done) {
    stream_.expires_never();
    timedOut_ = false;
    const std::uint64_t generation = ++lastGeneration_;
    underWay_ = generation;
    timer_.expires_after(timeout_);
    timer_.async_wait([this, weak = std::weak_ptr<void>(owner), generation](const boost::beast::error_code& ec) {
      if (ec) return;  // the write ended first
      if (auto alive = weak.lock()) onDeadline(generation);
    });
    boost::asio::async_write(stream_, buffers,
                             [this, owner = std::move(owner), done = std::move(done)](boost::beast::error_code ec,
                                                                                      std::size_t) mutable {
                               underWay_ = 0;
                               timer_.cancel();
                               if (ec && timedOut_) ec = boost::beast::error::timeout;
                               done(ec);
                             });
  }

  // The deadline's timer, for a test that fires it by hand.
  Timer& timer() { return timer_; }

 private:
  // A deadline that passed in the same turn as its write completed still
  // runs after the write's handler, whose cancel came too late; by then the
  // connection may have read a pipelined request and handed it to a worker
  // that sends on this socket. Only the deadline of the write under way may
  // close it.
  void onDeadline(std::uint64_t generation) {
    if (generation != underWay_) return;
    timedOut_ = true;
    boost::beast::error_code ignored;
    auto& socket = stream_.socket();
    socket.cancel(ignored);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  boost::beast::tcp_stream& stream_;
  Timer timer_;
  const std::chrono::milliseconds timeout_;
  bool timedOut_ = false;
  std::uint64_t lastGeneration_ = 0;  // of the writes begun
  std::uint64_t underWay_ = 0;        // the write under way, 0 when none
};

}  // namespace velora::httpserver
