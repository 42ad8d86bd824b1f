// velora-bench-sealed: round trips of one sealed read route over one
// kept-alive connection, timed inside this process: seal the payload, post
// it, read the reply, open it. The key comes from VELORA_HELPER_AES_KEY_B64.
//
//   velora-bench-sealed --port N [--path /enc/read/identity] [--count 2000] [--warmup 100]
//                       [--max-seconds 120]
//
// Prints key=value lines: sealed_count, sealed_median_ms, sealed_p90_ms,
// sealed_p99_ms, sealed_max_ms, sealed_mean_ms, reconnects, reply_bytes.
// Exits 1 on the first failed round trip.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <optional>
#include <string>

#include "bench_util.hpp"
#include "sealing.hpp"

using namespace velora;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Measures what a sealed read costs a caller from end to end, one blocking request at a time on a
// single thread. main derives the operation from the path, loads the key, then loops: it builds
// and seals a fresh payload, hands it to Client, and opens the reply with the same key, path and
// operation. Client owns the socket and the read buffer, which both outlive a single post. Socket
// and HTTP errors reach main as exceptions, the other failures as results; both end in fail, whose
// 1 becomes the exit code.
int fail(const std::string& msg) {
  std::fprintf(stderr, "velora-bench-sealed: %s\n", msg.c_str());
  return 1;
}

// One kept-alive connection, opened again when the server closes it.
class Client {
 public:
  explicit Client(unsigned port) : endpoint_(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)) {}

  int reconnects() const { return reconnects_; }

  // Posts `body` and returns the reply (status and body).
  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
    // Reopening happens inside the caller's timed span, so a reconnect shows up in that round
    // trip's latency.
    if (!sock_.is_open()) connect();
    http::request<http::string_body> req(http::verb::post, path, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(sock_, req);
    http::response_parser<http::string_body> parser;
    // A body over 16 MiB (16777216 bytes) makes the read below throw, which ends the run.
    parser.body_limit(16 * 1024 * 1024);
    http::read(sock_, buf_, parser);
    auto& res = parser.get();
    // The server will not reuse this connection, so the socket is closed here for the next post to
    // reopen. Clearing the buffer keeps leftover bytes from being parsed as the start of the new
    // connection's reply.
    if (!res.keep_alive()) {
      boost::system::error_code ignored;
      sock_.close(ignored);
      buf_.clear();
    }
    return {res.result_int(), std::move(res.body())};
  }

  void connect() {
    // The first connection is not a reconnect: three calls in total give a count of 2.
    if (opened_) ++reconnects_;
    opened_ = true;
    sock_ = tcp::socket(io_);
    sock_.connect(endpoint_);
    sock_.set_option(tcp::no_delay(true));
  }

 private:
  asio::io_context io_;
  tcp::endpoint endpoint_;
  // Must stay declared after io_, because members are initialised in declaration order and the
  // socket needs its context.
  tcp::socket sock_{io_};
  boost::beast::flat_buffer buf_;
  bool opened_ = false;
  int reconnects_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  const long port = args.integer("port", 17654, 1, 65535);
  const std::string path = args.text("path", "/enc/read/identity");
  const long count = args.integer("count", 2000, 1, 100000);
  const long warmup = args.integer("warmup", 100, 0, 10000);
  const long maxSeconds = args.integer("max-seconds", 120, 1, 3600);
  args.done();

  const std::string op = bench::readOp(path);
  if (op.empty()) return fail("not a read route: " + path);
  auto key = bench::keyFromEnv();
  if (!key) return fail(key.error().message());

  Client client(static_cast<unsigned>(port));
  bench::Latencies lat;
  std::size_t replyBytes = 0;
  const auto deadline = bench::Clock::now() + std::chrono::seconds(maxSeconds);
  try {
    // Connecting before the loop keeps the initial handshake out of the first sample.
    client.connect();
    // The deadline is checked only between round trips, so a blocked post can overrun it. With the
    // defaults, i runs from 0 to 2099 and the first 100 trips go unrecorded.
    for (long i = 0; i < warmup + count && bench::Clock::now() < deadline; ++i) {
      const auto t0 = bench::Clock::now();
      httpserver::encPayload p;
      p.Op = op;
      p.Iat = bench::unixNow();
      auto body = bench::sealRequest(*key, path, p);
      if (!body) return fail(body.error().message());
      auto [status, reply] = client.post(path, *body);
      if (status != 200) return fail("HTTP " + std::to_string(status) + ": " + reply);
      auto plain = bench::openReply(*key, path, op, reply);
      if (!plain) return fail(plain.error().message());
      // Taken after opening the reply, so decryption is timed but the shape check below is not.
      const auto t1 = bench::Clock::now();
      if (plain->empty() || plain->front() != '{') return fail("reply is not a JSON object");
      replyBytes = plain->size();
      if (i >= warmup) lat.add(bench::ms(t1 - t0));
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Only the deadline can leave samples short, since every failure has already returned. The
  // shorter run is still summarised and exits 0.
  if (lat.size() < static_cast<std::size_t>(count)) {
    std::fprintf(stderr, "velora-bench-sealed: stopped after %zu round trips (--max-seconds %ld)\n", lat.size(),
                 maxSeconds);
  }
  lat.print("sealed");
  bench::printValue("reconnects", static_cast<long>(client.reconnects()));
  bench::printValue("reply_bytes", static_cast<long>(replyBytes));
  return 0;
}
