// The reply writer's time limit, with a timer the test fires by hand: when a
// deadline passes in the same turn as its write completes, Asio has already
// queued the timer's handler, and cancelling no longer stops it.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "httpserver/timed_writer.hpp"

namespace velora::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A steady_timer whose expiry the test decides. As with Asio's own, a wait
// that has expired is due with success, and cancelling it then changes
// nothing; a wait still pending is due with operation_aborted when the timer
// is cancelled or set again. Due handlers run when the test delivers them.
class ManualTimer {
 public:
  using Handler = std::function<void(const beast::error_code&)>;
  template <class Executor>
  explicit ManualTimer(const Executor&) {}

  void expires_after(std::chrono::milliseconds) { cancel(); }
  void async_wait(Handler h) { pending_.push_back(std::move(h)); }
  std::size_t cancel() { return settle(asio::error::operation_aborted); }

  // The deadline passes: every pending wait is due with success.
  void expire() { settle({}); }
  // Runs the due handlers, as the io_context would on its next turn.
  void deliver() {
    auto due = std::move(due_);
    due_.clear();
    for (auto& [h, ec] : due) h(ec);
  }

 private:
  std::size_t settle(beast::error_code ec) {
    const std::size_t n = pending_.size();
    for (auto& h : pending_) due_.emplace_back(std::move(h), ec);
    pending_.clear();
    return n;
  }

  std::vector<Handler> pending_;
  std::vector<std::pair<Handler, beast::error_code>> due_;
};

// A connected pair of loopback sockets: the server's side in a tcp_stream.
struct SocketPair {
  asio::io_context ioc;
  tcp::socket client{ioc};
  std::optional<beast::tcp_stream> server;

  SocketPair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    server.emplace(acceptor.accept());
  }
  std::string readClient(std::size_t n) {
    std::string s(n, '\0');
    beast::error_code ec;
    asio::read(client, asio::buffer(s), ec);
    return ec ? std::string() : s;
  }
};

TEST(TimedWriter, ALateDeadlineOfAFinishedWriteLeavesTheNextOneAlone) {
  SocketPair p;
  TimedWriter<ManualTimer> writer(*p.server, 30s);
  auto owner = std::make_shared<int>();
  std::optional<beast::error_code> first, second;

  writer.write(owner, asio::buffer(std::string_view("one ")), [&](beast::error_code ec) { first = ec; });
  // The deadline and the write's completion land in the same turn; the
  // write's handler runs first and its cancel comes too late.
  writer.timer().expire();
  p.ioc.run();
  ASSERT_EQ(first, beast::error_code());

  // A pipelined request's reply is under way when the stale handler runs.
  writer.write(owner, asio::buffer(std::string_view("two")), [&](beast::error_code ec) { second = ec; });
  writer.timer().deliver();
  p.ioc.restart();
  p.ioc.run();
  EXPECT_EQ(second, beast::error_code());
  EXPECT_TRUE(p.server->socket().is_open());
  EXPECT_EQ(p.readClient(7), "one two");
}

TEST(TimedWriter, TheDeadlineOfTheWriteUnderWayEndsIt) {
  SocketPair p;
  TimedWriter<ManualTimer> writer(*p.server, 30s);
  auto owner = std::make_shared<int>();
  std::optional<beast::error_code> result;
  // More than the socket buffers take while the client reads nothing.
  const std::string big(std::size_t{64} << 20, 'x');

  writer.write(owner, asio::buffer(big), [&](beast::error_code ec) { result = ec; });
  p.ioc.poll();
  ASSERT_FALSE(result.has_value()) << "the write waits for the client";
  writer.timer().expire();
  writer.timer().deliver();
  p.ioc.run();
  EXPECT_EQ(result, beast::error_code(beast::error::timeout));
  EXPECT_FALSE(p.server->socket().is_open());
}

}  // namespace
}  // namespace velora::httpserver
