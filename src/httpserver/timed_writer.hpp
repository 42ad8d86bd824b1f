// Writes to a connection's stream within a time limit: a client that stops
// reading is disconnected instead of holding the connection for ever.
//
//   TimedWriter<asio::steady_timer> writer(stream, 30s);
//   writer.write(self, buffers, [](beast::error_code ec) { /* beast::error::timeout past the limit */ });
//
// `owner` is what the writer lives in (the connection): the write keeps it
// alive, the timer only looks whether it still is.
#pragma once

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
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
    timer_.expires_after(timeout_);
    timer_.async_wait([this, weak = std::weak_ptr<void>(owner)](const boost::beast::error_code& ec) {
      if (ec) return;  // the write ended first
      if (auto alive = weak.lock()) abort();
    });
    boost::asio::async_write(stream_, buffers,
                             [this, owner = std::move(owner), done = std::move(done)](boost::beast::error_code ec,
                                                                                      std::size_t) mutable {
                               timer_.cancel();
                               if (ec && timedOut_) ec = boost::beast::error::timeout;
                               done(ec);
                             });
  }

  Timer& timer() { return timer_; }

 private:
  void abort() {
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
};

}  // namespace velora::httpserver
