// velora-bench-load: many connections at once against a running helper, its
// thread count and memory sampled from /proc/<pid>/status meanwhile, and
// /health timed on a connection of its own while they are open.
//
//   velora-bench-load pileup --port N --pid P [--requests 2000] [--hold-ms 6000] [--probes 200]
//                            [--lead-ms 500] [--status-limit-ms 1500]
//     One sealed /enc/sign, which a card that never answers keeps waiting,
//     then, `lead-ms` later, `requests` concurrent GET /status behind it;
//     each /status's time,
//     and how many came back within `status-limit-ms` as 200 with
//     "card_busy". Key from VELORA_HELPER_AES_KEY_B64.
//   velora-bench-load idle --port N --pid P [--connections 5000] [--probes 1000]
//     `connections` kept-alive connections, each opened with one GET /health
//     and then left idle.
//
// Prints key=value lines for bench/compare.sh. Every wait has a deadline: a
// request that gets no reply is counted as such, never waited for for good.
// One thread runs every socket, so timings include none of this program's
// own locking.
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "sealing.hpp"

using namespace velora;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using bench::Clock;
using std::chrono::milliseconds;

namespace {

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kStatus = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One request on a connection of its own: connect, send, read one reply.
// The socket is left open afterwards (an idle kept-alive connection).
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  enum class State { Connecting, Waiting, Replied, ConnectFailed, Closed, TimedOutConnecting, TimedOutWaiting };

  Exchange(asio::io_context& io, tcp::endpoint ep, const std::string& request)
      : sock_(io), timer_(io), ep_(ep), request_(request) {}

  // `timeout` bounds connect and reply together; none leaves the request
  // waiting until the caller stops looking. `done` runs once the request has
  // an outcome (reply, failure or timeout).
  void start(std::optional<milliseconds> timeout, std::function<void(Exchange&)> done) {
    done_ = std::move(done);
    started_ = Clock::now();
    auto self = shared_from_this();
    if (timeout) {
      timer_.expires_after(*timeout);
      timer_.async_wait([self](const boost::system::error_code& ec) {
        if (!ec) self->onTimeout();
      });
    }
    sock_.async_connect(ep_, [self](const boost::system::error_code& ec) { self->onConnect(ec); });
  }

  State state() const { return state_; }
  int status() const { return status_; }
  // A reply saying the card is taken by another operation.
  bool cardBusy() const { return cardBusy_; }
  bool clientOutOfDescriptors() const { return noDescriptors_; }
  double latencyMs() const { return bench::ms(finished_ - started_); }

  // Whether the server has closed this (idle) connection: a read that would
  // block means it is still open.
  bool closedByServer() {
    if (!sock_.is_open()) return true;
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    char byte;
    sock_.read_some(asio::buffer(&byte, 1), ec);
    return ec != asio::error::would_block;
  }

  void close() {
    boost::system::error_code ignored;
    timer_.cancel();
    sock_.close(ignored);
  }

 private:
  void onConnect(const boost::system::error_code& ec) {
    if (state_ != State::Connecting) return;
    if (ec) {
      noDescriptors_ = ec == asio::error::no_descriptors;
      return finish(State::ConnectFailed);
    }
    state_ = State::Waiting;
    auto self = shared_from_this();
    asio::async_write(sock_, asio::buffer(request_), [self](const boost::system::error_code& wec, std::size_t) {
      if (wec && self->state_ == State::Waiting) self->finish(State::Closed);
    });
    parser_.emplace();
    http::async_read(sock_, buf_, *parser_, [self](const boost::system::error_code& rec, std::size_t) {
      if (self->state_ != State::Waiting) return;
      if (rec) return self->finish(State::Closed);
      self->status_ = static_cast<int>(self->parser_->get().result_int());
      self->cardBusy_ = self->parser_->get().body().find("\"card_busy\":true") != std::string::npos;
      self->finish(State::Replied);
    });
  }

  void onTimeout() {
    if (state_ == State::Connecting) {
      finish(State::TimedOutConnecting);
      boost::system::error_code ignored;
      sock_.close(ignored);
    } else if (state_ == State::Waiting) {
      // The connection stays open; only the wait ends.
      finish(State::TimedOutWaiting);
      boost::system::error_code ignored;
      sock_.cancel(ignored);
    }
  }

  void finish(State s) {
    state_ = s;
    finished_ = Clock::now();
    timer_.cancel();
    if (auto d = std::move(done_)) d(*this);
  }

  tcp::socket sock_;
  asio::steady_timer timer_;
  tcp::endpoint ep_;
  const std::string request_;
  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::string_body>> parser_;
  State state_ = State::Connecting;
  int status_ = 0;
  bool cardBusy_ = false;
  bool noDescriptors_ = false;
  Clock::time_point started_, finished_;
  std::function<void(Exchange&)> done_;
};

// Sequential GET /health on one kept-alive connection, opened again after a
// close or a timeout (the reconnect is then part of that probe's time).
class Prober {
 public:
  Prober(asio::io_context& io, tcp::endpoint ep, long count, milliseconds gap, milliseconds timeout)
      : io_(io), ep_(ep), count_(count), gap_(gap), timeout_(timeout), timer_(io), gapTimer_(io) {}

  // Stops early after this many failures in a row: a server that has stopped
  // answering is not asked a thousand more times.
  static constexpr int kFailuresInARow = 5;

  void start(std::function<void()> done) {
    done_ = std::move(done);
    next();
  }

  bool finished() const { return finished_; }

  void print(const std::string& prefix) const {
    lat_.print(prefix);
    bench::printValue(prefix + "_attempts", attempts_);
    bench::printValue(prefix + "_failed", failed_);
    bench::printValue(prefix + "_reconnects", reconnects_);
    // Failed probes count as slower than any answered one.
    bench::Latencies all = lat_;
    for (long i = 0; i < failed_; ++i) all.add(static_cast<double>(timeout_.count()));
    bench::printValue(prefix + "_p99_with_failures_ms", all.percentile(99));
  }

 private:
  // One connection with what its operations refer to; the handlers hold it,
  // so a connection given up on stays alive until they have all run.
  struct Conn {
    explicit Conn(asio::io_context& io) : sock(io) {}
    tcp::socket sock;
    beast::flat_buffer buf;
    std::optional<http::response_parser<http::string_body>> parser;
  };

  void next() {
    if (attempts_ >= count_ || failuresInARow_ >= kFailuresInARow) {
      finished_ = true;
      drop();
      if (auto d = std::move(done_)) d();
      return;
    }
    ++attempts_;
    const unsigned gen = ++generation_;
    start_ = Clock::now();
    timer_.expires_after(timeout_);
    timer_.async_wait([this, gen](const boost::system::error_code& ec) {
      if (!ec && gen == generation_) fail();
    });
    if (conn_) return send(conn_, gen);
    if (opened_) ++reconnects_;
    opened_ = true;
    conn_ = std::make_shared<Conn>(io_);
    conn_->sock.async_connect(ep_, [this, gen, c = conn_](const boost::system::error_code& ec) {
      if (gen != generation_) return;
      if (ec) return fail();
      boost::system::error_code ignored;
      c->sock.set_option(tcp::no_delay(true), ignored);
      send(c, gen);
    });
  }

  void send(const std::shared_ptr<Conn>& c, unsigned gen) {
    asio::async_write(c->sock, asio::buffer(kHealth), [this, gen, c](const boost::system::error_code& ec, std::size_t) {
      if (ec && gen == generation_) fail();
    });
    c->parser.emplace();
    http::async_read(c->sock, c->buf, *c->parser, [this, gen, c](const boost::system::error_code& ec, std::size_t) {
      if (gen != generation_) return;
      if (ec || c->parser->get().result_int() != 200) return fail();
      ++generation_;
      timer_.cancel();
      lat_.add(bench::ms(Clock::now() - start_));
      failuresInARow_ = 0;
      if (!c->parser->get().keep_alive()) drop();
      pause();
    });
  }

  void fail() {
    ++generation_;
    timer_.cancel();
    ++failed_;
    ++failuresInARow_;
    drop();  // a late reply must not be taken for the next probe's
    pause();
  }

  // Closes the connection; the next probe opens a new one.
  void drop() {
    if (!conn_) return;
    boost::system::error_code ignored;
    conn_->sock.close(ignored);
    conn_.reset();
  }

  void pause() {
    if (gap_.count() == 0) return asio::post(io_, [this] { next(); });
    gapTimer_.expires_after(gap_);
    gapTimer_.async_wait([this](const boost::system::error_code&) { next(); });
  }

  asio::io_context& io_;
  tcp::endpoint ep_;
  const long count_;
  const milliseconds gap_, timeout_;
  asio::steady_timer timer_, gapTimer_;
  std::shared_ptr<Conn> conn_;
  bool opened_ = false;
  unsigned generation_ = 0;
  Clock::time_point start_;
  long attempts_ = 0, failed_ = 0, reconnects_ = 0;
  int failuresInARow_ = 0;
  bool finished_ = false;
  bench::Latencies lat_;
  std::function<void()> done_;
};

// Samples /proc/<pid>/status every few milliseconds until stopped.
class Sampler {
 public:
  Sampler(asio::io_context& io, long pid) : timer_(io), pid_(pid) {}

  void start() {
    peak_.add(bench::readProcStatus(pid_));
    timer_.expires_after(kPeriod);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) start();
    });
  }
  void stop() { timer_.cancel(); }
  const bench::ProcPeak& peak() const { return peak_; }

 private:
  static constexpr milliseconds kPeriod{20};
  asio::steady_timer timer_;
  long pid_;
  bench::ProcPeak peak_;
};

// Runs the loop until `stop` says so or the deadline passes.
void runUntil(asio::io_context& io, Clock::time_point deadline, const std::function<bool()>& stop) {
  while (!stop() && Clock::now() < deadline) {
    io.run_one_until(std::min(deadline, Clock::now() + milliseconds(50)));
  }
}

long clientDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  return rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(rl.rlim_cur);
}

// Outcomes of many exchanges, counted.
struct Tally {
  std::map<int, long> replies;  // by status code
  long waiting = 0, connecting = 0, connectFailed = 0, closed = 0, timedOutConnecting = 0, timedOutWaiting = 0;
  long clientOutOfDescriptors = 0;

  void add(Exchange& e) {
    using S = Exchange::State;
    switch (e.state()) {
      case S::Replied: ++replies[e.status()]; break;
      case S::Waiting: ++waiting; break;
      case S::Connecting: ++connecting; break;
      case S::ConnectFailed: ++connectFailed; break;
      case S::Closed: ++closed; break;
      case S::TimedOutConnecting: ++timedOutConnecting; break;
      case S::TimedOutWaiting: ++timedOutWaiting; break;
    }
    if (e.clientOutOfDescriptors()) ++clientOutOfDescriptors;
  }

  void print(const std::string& prefix) const {
    std::string codes;
    for (const auto& [code, n] : replies) {
      codes += (codes.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(n);
    }
    bench::printValue(prefix + "_replies", codes.empty() ? "none" : codes);
    bench::printValue(prefix + "_waiting", waiting);
    bench::printValue(prefix + "_connecting", connecting);
    bench::printValue(prefix + "_connect_failed", connectFailed);
    bench::printValue(prefix + "_closed_without_reply", closed);
    bench::printValue(prefix + "_connect_timeouts", timedOutConnecting);
    bench::printValue(prefix + "_reply_timeouts", timedOutWaiting);
    bench::printValue(prefix + "_client_out_of_descriptors", clientOutOfDescriptors);
  }
};

int pileup(bench::Args& args) {
  const long port = args.integer("port", 17654, 1, 65535);
  const long pid = args.integer("pid", 0, 1, 1L << 30);
  const long requests = args.integer("requests", 2000, 1, 20000);
  const long holdMs = args.integer("hold-ms", 6000, 100, 60000);
  const long probes = args.integer("probes", 200, 1, 10000);
  const long leadMs = args.integer("lead-ms", 500, 100, 600000);
  const long statusLimitMs = args.integer("status-limit-ms", 1500, 1, 600000);
  args.done();
  auto key = bench::keyFromEnv();
  if (!key) bench::Args::fail(key.error().message());

  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  bench::printValue("client_nofile", clientDescriptorLimit());
  bench::ProcPeak before;
  before.add(bench::readProcStatus(pid));
  before.print("before");

  // The signature the card never makes: it holds the card lock from now on.
  httpserver::encPayload p;
  p.Op = "auth";
  p.TBSB64 = "aGVsbG8=";
  p.DigestAlg = "SHA256";
  p.Iat = bench::unixNow();
  auto body = bench::sealRequest(*key, "/enc/sign", p);
  if (!body) bench::Args::fail(body.error().message());
  const std::string signRequest = "POST /enc/sign HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body;
  auto sign = std::make_shared<Exchange>(io, ep, signRequest);
  sign->start(std::nullopt, [](Exchange&) {});
  runUntil(io, Clock::now() + milliseconds(leadMs), [] { return false; });
  bench::printValue("sign_answered_early", sign->state() == Exchange::State::Replied ? 1L : 0L);
  if (sign->state() == Exchange::State::Replied) bench::printValue("sign_status", static_cast<long>(sign->status()));

  Sampler sampler(io, pid);
  sampler.start();

  // The pile-up: every /status at once, none with a deadline of its own.
  std::vector<std::shared_ptr<Exchange>> all;
  all.reserve(static_cast<std::size_t>(requests));
  const auto launched = Clock::now();
  for (long i = 0; i < requests; ++i) {
    auto e = std::make_shared<Exchange>(io, ep, kStatus);
    e->start(std::nullopt, [](Exchange&) {});
    all.push_back(std::move(e));
  }
  // The probes start once the connections have had a moment to be set up.
  runUntil(io, launched + milliseconds(1000), [] { return false; });
  Prober prober(io, ep, probes, milliseconds(10), milliseconds(1000));
  prober.start([] {});
  const auto hardStop = launched + milliseconds(holdMs) + std::chrono::seconds(30);
  runUntil(io, hardStop, [&] { return prober.finished() && Clock::now() >= launched + milliseconds(holdMs); });
  sampler.stop();

  Tally tally;
  bench::Latencies statusTimes;
  long busyInTime = 0;
  for (auto& e : all) {
    tally.add(*e);
    if (e->state() != Exchange::State::Replied) continue;
    statusTimes.add(e->latencyMs());
    if (e->status() == 200 && e->cardBusy() && e->latencyMs() <= static_cast<double>(statusLimitMs)) ++busyInTime;
  }
  bench::printValue("pileup_seconds", bench::ms(Clock::now() - launched) / 1000.0);
  bench::printValue("status_requests", requests);
  tally.print("status");
  statusTimes.print("status_time");
  bench::printValue("status_limit_ms", statusLimitMs);
  bench::printValue("status_card_busy_within_limit", busyInTime);
  bench::printValue("sign_still_waiting", sign->state() == Exchange::State::Waiting ? 1L : 0L);
  sampler.peak().print("during");
  prober.print("health");
  std::fflush(stdout);
  for (auto& e : all) e->close();
  sign->close();
  return 0;
}

int idle(bench::Args& args) {
  const long port = args.integer("port", 17654, 1, 65535);
  const long pid = args.integer("pid", 0, 1, 1L << 30);
  const long connections = args.integer("connections", 5000, 1, 50000);
  const long probes = args.integer("probes", 1000, 1, 100000);
  const long window = args.integer("window", 1000, 1, 50000);
  const long timeoutMs = args.integer("timeout-ms", 3000, 10, 60000);
  args.done();

  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  bench::printValue("client_nofile", clientDescriptorLimit());
  bench::ProcPeak before;
  before.add(bench::readProcStatus(pid));
  before.print("before");
  Sampler sampler(io, pid);
  sampler.start();

  // At most `window` connections being set up at a time; each has
  // `timeout-ms` to get its /health answered and then stays open.
  std::vector<std::shared_ptr<Exchange>> all;
  all.reserve(static_cast<std::size_t>(connections));
  long inFlight = 0;
  const auto t0 = Clock::now();
  std::function<void()> refill = [&] {
    while (inFlight < window && static_cast<long>(all.size()) < connections) {
      auto e = std::make_shared<Exchange>(io, ep, kHealth);
      ++inFlight;
      e->start(milliseconds(timeoutMs), [&](Exchange&) {
        --inFlight;
        asio::post(io, [&] { refill(); });
      });
      all.push_back(std::move(e));
    }
  };
  refill();
  const long openCap = (connections / window + 2) * timeoutMs + 5000;
  runUntil(io, t0 + milliseconds(openCap),
           [&] { return static_cast<long>(all.size()) == connections && inFlight == 0; });
  bench::printValue("open_seconds", bench::ms(Clock::now() - t0) / 1000.0);
  bench::printValue("idle_attempted", static_cast<long>(all.size()));
  Tally tally;
  for (auto& e : all) tally.add(*e);
  tally.print("idle");
  const auto afterOpen = bench::readProcStatus(pid);
  bench::printValue("after_open_threads", afterOpen.threads);
  bench::printValue("after_open_rss_kib", afterOpen.rssKiB);

  Prober prober(io, ep, probes, milliseconds(0), milliseconds(1000));
  prober.start([] {});
  runUntil(io, Clock::now() + std::chrono::seconds(60), [&] { return prober.finished(); });
  sampler.stop();
  prober.print("health");

  long stillOpen = 0, answered = 0;
  for (auto& e : all) {
    if (e->state() != Exchange::State::Replied) continue;
    ++answered;
    if (!e->closedByServer()) ++stillOpen;
  }
  bench::printValue("idle_answered", answered);
  bench::printValue("idle_still_open", stillOpen);
  sampler.peak().print("during");
  std::fflush(stdout);
  for (auto& e : all) e->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  bench::Args args(argc, argv, 2);
  try {
    if (mode == "pileup") return pileup(args);
    if (mode == "idle") return idle(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velora-bench-load: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: velora-bench-load pileup|idle --port N --pid P [...]\n");
  return 2;
}
