// The only translation unit that includes Asio and Beast: they are slow to
// compile, and keeping them here keeps every other file light.
//
// One I/O thread runs every socket operation; handlers run on the worker
// pool (or, for quick replies, on the I/O thread) and hand their Response
// back to the I/O thread, which writes it. A connection waits for the first
// bytes of a request (idle), reads the header and, for POST, up to
// kMaxBodyBytes of body, then runs the handler, writes the reply and either
// waits for the next request or closes.

#include "httpserver/transport.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "httpserver/worker_pool.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"

namespace velora::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const Error& ErrServerClosed() {
  static const Error e("http: Server closed");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

// ---------------------------------------------------------------------------
// Headers

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Headers::get(std::string_view name) const {
  auto v = find(name);
  return v ? std::string(*v) : std::string();
}

void Headers::set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!equalsIgnoreCase(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second = std::string(value);
      placed = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!placed) add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

// ---------------------------------------------------------------------------
// Request targets

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string targetPath(std::string_view target) {
  std::string_view p = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithIgnoreCase(p, scheme)) {
      p.remove_prefix(scheme.size());
      const auto end = p.find_first_of("/?#");
      p = end == std::string_view::npos ? std::string_view() : p.substr(end);
      if (p.empty() || p.front() != '/') return "/";
      break;
    }
  }
  p = p.substr(0, p.find_first_of("?#"));

  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    const int hi = i + 2 < p.size() ? hexValue(p[i + 1]) : -1;
    const int lo = i + 2 < p.size() ? hexValue(p[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::string(p);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Listen address

namespace {

// "host:port" as the listen call takes it: the port must be a decimal number
// in 0..65535 (an optional sign is allowed, as long as the value fits); a
// larger value is an error, never wrapped to 16 bits.
Result<tcp::endpoint> resolveListenAddress(const std::string& addr, asio::io_context& ioc) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Error(fmt::format("listen tcp: address {}: missing port in address", addr));
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  long long portValue = 0;
  if (!port.empty()) {
    std::string_view digits = port;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return Error(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
    }
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), portValue);
    if (r.ec != std::errc() || portValue > 0xFFFF || (negative && portValue != 0)) {
      return Error(fmt::format("listen tcp: address {}: invalid port", port));
    }
  }
  const auto portNumber = static_cast<unsigned short>(portValue);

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

// The Date header's IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = floor<seconds>(tp);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// The Date header of now, made once a second on each thread that replies.
const std::string& currentHttpDate() {
  thread_local std::string text;
  thread_local std::int64_t second = -1;
  const auto now = std::chrono::system_clock::now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != second) {
    text = httpDate(now);
    second = s;
  }
  return text;
}

// What an idle connection reads into while it waits for a request.
constexpr std::size_t kFirstReadBytes = 1024;
// The most one read takes while a request's header or body arrives.
constexpr std::size_t kReadChunkBytes = 65536;
// Buffered request bytes each connection has before the shared budget is
// charged: ordinary requests never touch it.
constexpr std::size_t kFreeBufferBytes = 16384;
// After a reply that closes the connection, unread request bytes are drained
// for this long so that closing does not reset the connection before the
// client has read the reply.
constexpr std::chrono::milliseconds kLingerTime{500};

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

class Connection;

// Beast 1.74 speaks boost::string_view.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Parses one request straight into a Request. Beast's own message type is
// avoided on purpose: it cannot hold a field value above 64 KiB (it throws),
// while a header of up to kMaxHeaderBytes must be accepted. The body is kept
// up to `bodyCap` bytes; beyond that the parser stops with need_buffer. Only
// a read of the body (POST) ever reaches on_body_impl.
class RequestParser final : public http::basic_parser<true> {
 public:
  Request req;
  int version = 11;
  // One byte more than the limit tells whether the body went on.
  std::size_t bodyCap = kMaxBodyBytes + 1;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                       beast::error_code&) override {
    req.method = std::string(sv(method));
    req.target = std::string(sv(target));
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;  // never called for a request parser
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    req.headers.add(sv(name), sv(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) req.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, bodyCap)));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    const std::size_t n = std::min(bodyCap - req.body.size(), body.size());
    req.body.append(body.data(), n);
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}
};

}  // namespace

// ---------------------------------------------------------------------------
// Server state

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(std::string a, Handler h, Options o)
      : addr(std::move(a)),
        handler(std::move(h)),
        options(std::move(o)),
        timeouts(options.timeouts),
        limits(options.limits),
        pool({limits.maxWorkers, limits.maxQueued, limits.workerIdle}) {}
  ~Impl();

  Result<void> listenAndServe();
  Result<void> shutdown(Clock::time_point deadline);
  void beginShutdown();  // under mu
  Result<std::uint16_t> waitListening();

  // I/O thread only.
  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  bool evictLongestIdle();
  void closeListenerAndIdle();
  void runIo();

  // The server's own refusal of `r`, through Options::failure when given.
  void failure(const Request& r, Response& w, int status, std::string_view message) const {
    if (options.failure) {
      try {
        options.failure(r, w, status, message);
        return;
      } catch (const std::exception& e) {
        logging::Errorf("http: failure reply: {}", e.what());
      }
    }
    w = Response{};
    w.status = status;
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body = std::string(message) + "\n";
  }

  // The shared budget of buffered request bytes.
  bool charge(std::size_t n) {
    std::size_t cur = buffered.load(std::memory_order_relaxed);
    do {
      if (n > limits.bufferBudget || cur > limits.bufferBudget - n) return false;
    } while (!buffered.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void refund(std::size_t n) { buffered.fetch_sub(n, std::memory_order_relaxed); }

  void connectionStarted() {
    std::lock_guard lk(mu);
    ++liveConnections;
  }
  void connectionEnded() {
    std::lock_guard lk(mu);
    if (--liveConnections == 0) cv.notify_all();
  }
  std::size_t connectionCount() {
    std::lock_guard lk(mu);
    return liveConnections;
  }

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
  std::atomic<std::size_t> buffered{0};

  WorkerPool pool;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retryTimer{ioc};
  std::chrono::milliseconds retryDelay{0};
  std::vector<std::weak_ptr<Connection>> connections;  // I/O thread only
  std::thread ioThread;                                 // under mu
};

namespace {

// ---------------------------------------------------------------------------
// One client connection. Lives as long as an operation or a worker holds it;
// the socket closes with it.

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& srv, tcp::socket socket)
      : srv_(srv), stream_(std::move(socket)), writeTimer_(stream_.get_executor()) {
    srv_.connectionStarted();
  }
  ~Connection() {
    srv_.refund(charged_);
    srv_.connectionEnded();
  }

  void start() {
    acceptedAt_ = Clock::now();
    awaitRequest();
  }

  // A connection between requests, the longest idle of which gives way when
  // the connection limit is reached.
  bool idle() const { return state_ == State::Idle; }
  Clock::time_point idleSince() const { return idleSince_; }
  void close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  // Called at shutdown: a connection between requests is closed at once.
  void closeIfIdle() {
    if (state_ == State::Idle) close();
  }

  // Answers a connection the server has no room for, then closes it.
  void refuse() {
    acceptedAt_ = Clock::now();
    state_ = State::Active;
    refuseAndClose(Request{}, 503, "server busy");
  }

  // Runs on the I/O thread with the handler's reply.
  void reply(Response res);
  // Runs on the worker that ran the handler.
  void replyFromWorker(Response res);

  asio::io_context::executor_type executor() { return srv_.ioc.get_executor(); }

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
  void dispatch();
  void failRequest(const beast::error_code& ec);
  void refuseAndClose(const Request& r, int status, std::string_view message);
  // Fills outHead_ and outBody_; true when the connection stays open.
  bool prepareReply(Response res);
  void writeReply(bool keep, std::size_t sent);
  void afterReply(bool keep);
  void closeGracefully();
  void drain();

  // Writes `buffers` within the write timeout, then calls done(ec). At the
  // timeout the socket is shut down before it is closed: a close alone does
  // not end a send that waits for a peer that never reads everywhere (Wine
  // keeps it waiting), and the connection would stay.
  template <class Buffers, class Done>
  void timedWrite(const Buffers& buffers, Done done) {
    stream_.expires_never();
    writeTimedOut_ = false;
    writeTimer_.expires_after(srv_.timeouts.write);
    writeTimer_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec) return;  // the write ended first
      if (auto self = weak.lock()) self->abortWrite();
    });
    asio::async_write(stream_, buffers,
                      [self = shared_from_this(), done = std::move(done)](beast::error_code ec, std::size_t) mutable {
                        self->writeTimer_.cancel();
                        if (ec && self->writeTimedOut_) ec = beast::error::timeout;
                        done(ec);
                      });
  }
  void abortWrite() {
    writeTimedOut_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  // Keeps the budget charged for what this connection holds beyond its free
  // allowance: the read buffer, the body being read and a request handed on.
  bool recharge() {
    std::size_t held = buffer_.capacity() + pendingBytes_;
    if (parser_) held += parser_->req.body.capacity();
    const std::size_t want = held > kFreeBufferBytes ? held - kFreeBufferBytes : 0;
    if (want > charged_) {
      if (!srv_.charge(want - charged_)) return false;
    } else {
      srv_.refund(charged_ - want);
    }
    charged_ = want;
    return true;
  }

  HttpServer::Impl& srv_;
  beast::tcp_stream stream_;
  asio::steady_timer writeTimer_;
  bool writeTimedOut_ = false;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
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
  bool bodyLeftUnread_ = false;  // request bytes may still be on their way in
  std::size_t charged_ = 0;       // of the server's buffer budget
  std::size_t pendingBytes_ = 0;  // a request body with the handler
  std::string outHead_;           // the reply being written
  std::string outBody_;
  bool outJSON_ = false;
  std::array<char, 4096> drainBuffer_{};
};

void Connection::awaitRequest() {
  state_ = State::Idle;
  idleSince_ = Clock::now();
  if (srv_.shuttingDown.load()) return;  // dropping the last reference closes the socket
  if (buffer_.size() > 0) return beginRequest(firstRequest_ ? acceptedAt_ : Clock::now());
  // A large request's buffer is not kept while the connection waits.
  if (buffer_.capacity() > kFirstReadBytes) buffer_.shrink_to_fit();
  (void)recharge();
  // The first request's header clock starts at accept; later ones wait up to
  // the idle timeout for their first byte.
  stream_.expires_at(firstRequest_ ? acceptedAt_ + srv_.timeouts.readHeader
                                   : Clock::now() + srv_.timeouts.idle);
  stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return;  // closed by the peer, timed out, evicted or shut down
                            self->buffer_.commit(n);
                            self->beginRequest(self->firstRequest_ ? self->acceptedAt_ : Clock::now());
                          });
}

void Connection::beginRequest(Clock::time_point start) {
  state_ = State::Active;
  phase_ = Phase::Header;
  requestStart_ = start;
  closeAfterReply_ = false;
  bodyLeftUnread_ = false;
  headRequest_ = false;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // Never boost::none here: Beast 1.74 then refuses every body. The body is
  // bounded by the parser's own store instead.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_at(requestStart_ + std::min(srv_.timeouts.readHeader, srv_.timeouts.read));
  parseHeader();
}

// Reads the next part of the request into the buffer, within the budget,
// then goes on parsing where the request stands.
void Connection::readMore() {
  const std::size_t want = std::min(kReadChunkBytes, std::max<std::size_t>(buffer_.size(), 4096));
  if (buffer_.capacity() - buffer_.size() < want) {
    // The buffer is about to grow (to twice its size at most): charge first.
    const std::size_t grown = std::max(buffer_.size() + want, 2 * buffer_.capacity());
    std::size_t held = grown + pendingBytes_ + (parser_ ? parser_->req.body.capacity() : 0);
    const std::size_t need = held > kFreeBufferBytes ? held - kFreeBufferBytes : 0;
    if (need > charged_) {
      if (!srv_.charge(need - charged_)) return refuseAndClose(parser_ ? parser_->req : Request{}, 503, "server busy");
      charged_ = need;
    }
  }
  stream_.async_read_some(buffer_.prepare(want), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    // A timeout, a reset or the peer going away: nothing to answer.
    if (ec) return;
    self->buffer_.commit(n);
    (void)self->recharge();
    if (self->phase_ == Phase::Header) {
      self->parseHeader();
    } else {
      self->parseBody();
    }
  });
}

void Connection::parseHeader() {
  if (buffer_.size() > 0) {
    beast::error_code ec;
    // Without eager parsing, a put stops at the end of the header; until the
    // whole header is in the buffer it takes nothing.
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (!ec && parser_->is_header_done()) return onHeader();
    if (ec && ec != http::error::need_more) return failRequest(ec);
  }
  readMore();
}

bool isParseError(const beast::error_code& ec) {
  static const auto& httpCategory = beast::error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

void Connection::failRequest(const beast::error_code& ec) {
  if (ec == http::error::header_limit) {
    return refuseAndClose(parser_->req, 431, "request header too large");
  }
  if (isParseError(ec)) return refuseAndClose(parser_->req, 400, "malformed request");
  // A timeout, a reset or the peer going away: nothing to answer.
}

void Connection::onHeader() {
  Request& req = parser_->req;
  req.path = targetPath(req.target);
  keepAlive_ = parser_->keep_alive();
  http10_ = parser_->version < 11;
  headRequest_ = req.method == "HEAD";

  if (parser_->is_done()) return dispatch();
  // Only POST handlers read a body; on other methods it stays unread, and
  // the connection cannot carry another request after it.
  if (req.method != "POST") {
    closeAfterReply_ = bodyLeftUnread_ = true;
    return dispatch();
  }
  // Beast does not answer Expect itself, and clients such as curl would
  // otherwise wait a second before sending the body.
  if (!http10_ && equalsIgnoreCase(req.headers.get("Expect"), "100-continue")) {
    timedWrite(asio::buffer(kContinue, sizeof kContinue - 1), [self = shared_from_this()](beast::error_code wec) {
      if (!wec) self->readBody();
    });
    return;
  }
  readBody();
}

void Connection::readBody() {
  phase_ = Phase::Body;
  stream_.expires_at(requestStart_ + srv_.timeouts.read);
  parseBody();
}

void Connection::parseBody() {
  bool storeFull = false;
  while (buffer_.size() > 0 && !parser_->is_done()) {
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_buffer) {
      storeFull = true;
      break;
    }
    if (ec == http::error::need_more) break;
    if (ec) return failRequest(ec);
    if (used == 0) break;
  }
  Request& req = parser_->req;
  if (storeFull || req.body.size() > kMaxBodyBytes) {
    req.body.resize(kMaxBodyBytes);
    req.bodyTruncated = true;
    closeAfterReply_ = bodyLeftUnread_ = true;
    return dispatch();
  }
  if (parser_->is_done()) return dispatch();
  readMore();
}

void Connection::dispatch() {
  stream_.expires_never();
  Request request = std::move(parser_->req);
  parser_.reset();
  pendingBytes_ = request.body.capacity();
  (void)recharge();

  if (srv_.options.runsInline && srv_.options.runsInline(request)) {
    Response res;
    try {
      srv_.handler(request, res);
    } catch (const std::exception& e) {
      logging::Errorf("http: handler for {} {} failed: {}", request.method, request.path, e.what());
      res = Response{};
      srv_.failure(request, res, 500, "internal error");
    }
    return reply(std::move(res));
  }

  auto owner = srv_.weak_from_this().lock();
  if (!owner) return;  // the server is being destroyed
  // The request is shared so that a refused task leaves it here.
  auto req = std::make_shared<Request>(std::move(request));
  auto task = [owner, self = shared_from_this(), req]() mutable {
    Response res;
    try {
      owner->handler(*req, res);
    } catch (const std::exception& e) {
      logging::Errorf("http: handler for {} {} failed: {}", req->method, req->path, e.what());
      res = Response{};
      owner->failure(*req, res, 500, "internal error");
    } catch (...) {
      logging::Errorf("http: handler for {} {} failed", req->method, req->path);
      res = Response{};
      owner->failure(*req, res, 500, "internal error");
    }
    req.reset();
    // Drop the connection before the server, which may be the last
    // reference to the io_context the connection lives on.
    auto conn = std::move(self);
    try {
      conn->replyFromWorker(std::move(res));
    } catch (const std::exception& e) {
      logging::Errorf("http: cannot hand back the reply: {}", e.what());
    }
    conn.reset();
  };
  if (!srv_.pool.submit(std::move(task))) {
    Response res;
    srv_.failure(*req, res, 503, "server busy");
    reply(std::move(res));
  }
}

void Connection::reply(Response res) {
  const bool keep = prepareReply(std::move(res));
  writeReply(keep, 0);
}

// From a worker: the reply goes out at once if the socket takes it, so the
// client does not wait for the I/O thread to wake up; whatever is left, and
// the wait for the next request, go back to the I/O thread. While its
// request is with the worker, the I/O thread leaves this connection alone.
void Connection::replyFromWorker(Response res) {
  const bool keep = prepareReply(std::move(res));
  std::size_t sent = 0;
  if (!srv_.shuttingDown.load()) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(outHead_), asio::buffer(outBody_)};
    beast::error_code ec;
    auto& sock = stream_.socket();
    // Never waits: what the socket does not take now is written later.
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (!ec) sent = sock.send(buffers, 0, ec);
    if (ec) sent = 0;
  }
  asio::post(executor(), [self = shared_from_this(), keep, sent] { self->writeReply(keep, sent); });
}

bool Connection::prepareReply(Response res) {
  pendingBytes_ = 0;
  (void)recharge();
  const int status = (res.status >= 100 && res.status <= 999) ? res.status : 500;
  const bool keep = keepAlive_ && !closeAfterReply_ && !srv_.shuttingDown.load();

  std::string& head = outHead_;
  head.clear();
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  outJSON_ = false;
  for (const auto& [name, value] : res.headers.entries()) {
    // Framing belongs to the transport.
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
        equalsIgnoreCase(name, "Connection")) {
      continue;
    }
    if (equalsIgnoreCase(name, "Content-Type") && value == "application/json") outJSON_ = true;
    head += name;
    head += ": ";
    const std::size_t at = head.size();
    head += value;
    // A line break in a value would end the header early.
    std::replace_if(head.begin() + static_cast<std::ptrdiff_t>(at), head.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
    head += "\r\n";
  }
  if (!res.headers.has("Date")) {
    head += "Date: ";
    head += currentHttpDate();
    head += "\r\n";
  }
  outBody_.clear();
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed) {
    if (!res.body.empty() && !res.headers.has("Content-Type")) head += "Content-Type: text/plain; charset=utf-8\r\n";
    // A HEAD reply announces the length the body would have had, and no body.
    if (!headRequest_ || !res.body.empty()) {
      head += "Content-Length: ";
      head += std::to_string(res.body.size());
      head += "\r\n";
    }
    if (!headRequest_) outBody_ = std::move(res.body);
  }
  if (!keep) {
    head += "Connection: close\r\n";
  } else if (http10_) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return keep;
}

// Writes what is left of the prepared reply after `sent` bytes, then waits
// for the next request or closes.
void Connection::writeReply(bool keep, std::size_t sent) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(outHead_), asio::buffer(outBody_)};
  const std::size_t fromHead = std::min(sent, outHead_.size());
  buffers[0] += fromHead;
  buffers[1] += sent - fromHead;
  if (buffers[0].size() + buffers[1].size() == 0) return afterReply(keep);
  timedWrite(buffers, [self = shared_from_this(), keep](beast::error_code ec) {
    self->outBody_ = std::string();  // a large body is not kept
    if (ec) {
      // The JSON replies are the API's; a client that went away or stopped
      // reading is worth a line.
      if (self->outJSON_) logging::Errorf("write JSON: {}", ec.message());
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
      return;
    }
    self->afterReply(keep);
  });
}

void Connection::afterReply(bool keep) {
  outBody_ = std::string();  // a large body is not kept
  if (!keep) return closeGracefully();
  firstRequest_ = false;
  awaitRequest();
}

void Connection::refuseAndClose(const Request& r, int status, std::string_view message) {
  closeAfterReply_ = bodyLeftUnread_ = true;
  Response res;
  srv_.failure(r, res, status, message);
  // Nothing more of this connection is parsed: its bytes go back at once.
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  reply(std::move(res));
}

void Connection::closeGracefully() {
  state_ = State::Closing;
  beast::error_code ec;
  if (!bodyLeftUnread_) {
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    return;
  }
  // Closing with unread input would reset the connection, and the client
  // could lose the reply: send the end of stream and drain for a while.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  stream_.expires_after(kLingerTime);
  drain();
}

void Connection::drain() {
  stream_.async_read_some(asio::buffer(drainBuffer_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (!ec) self->drain();
                          });
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpServer::Impl

HttpServer::Impl::~Impl() {
  ioc.stop();
  std::thread t;
  {
    std::lock_guard lk(mu);
    t = std::move(ioThread);
  }
  if (t.joinable()) t.join();
}

void HttpServer::Impl::runIo() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logging::Errorf("http: I/O handler failed: {}", e.what());
    } catch (...) {
      logging::Errorf("http: I/O handler failed");
    }
  }
}

Result<void> HttpServer::Impl::listenAndServe() {
  {
    std::lock_guard lk(mu);
    if (shutdownStarted) return ErrServerClosed();
    if (started) return Error("http: Server already serving");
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
    acceptor.close();
    return fail(where("bind"));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return fail(where("listen"));
  }
  const auto boundPort = acceptor.local_endpoint(ec).port();

  std::unique_lock lk(mu);
  listenDone = true;
  if (shutdownStarted) {
    acceptor.close(ec);
    cv.notify_all();
    return ErrServerClosed();
  }
  port = boundPort;
  listenerOpen = true;
  accept();  // queued before the I/O thread exists, so no race on the acceptor
  try {
    ioThread = std::thread([this, work = asio::make_work_guard(ioc)] { runIo(); });
  } catch (const std::exception& e) {
    listenerOpen = false;
    acceptor.close(ec);
    listenError = Error(fmt::format("http: cannot start the I/O thread: {}", e.what()));
    cv.notify_all();
    return *listenError;
  }
  cv.notify_all();
  cv.wait(lk, [&] { return shutdownStarted; });
  return ErrServerClosed();
}

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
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
  std::erase_if(connections, [](const auto& w) { return w.expired(); });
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

void HttpServer::Impl::closeListenerAndIdle() {
  boost::system::error_code ec;
  acceptor.close(ec);
  retryTimer.cancel();
  for (auto& w : connections) {
    if (auto c = w.lock()) c->closeIfIdle();
  }
  connections.clear();  // connections that go idle later see shuttingDown
  std::lock_guard lk(mu);
  listenerOpen = false;
  cv.notify_all();
}

void HttpServer::Impl::beginShutdown() {
  if (shutdownStarted) return;
  shutdownStarted = true;
  shuttingDown.store(true);
  if (listenerOpen) {
    try {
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

Result<std::uint16_t> HttpServer::Impl::waitListening() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return listenDone || shutdownStarted; });
  if (listenError) return *listenError;
  if (listenerOpen) return port;
  return ErrServerClosed();
}

// ---------------------------------------------------------------------------
// HttpServer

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
