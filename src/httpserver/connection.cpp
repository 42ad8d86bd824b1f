#include "httpserver/connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>

#include "httpserver/reply_serialiser.hpp"
#include "logging/logging.hpp"

namespace velora::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// What an idle connection reads into while it waits for a request.
constexpr std::size_t kFirstReadBytes = 1024;
// The most one read takes while a request's header or body arrives.
constexpr std::size_t kReadChunkBytes = 65536;
// After a reply that closes the connection, unread request bytes are drained
// for this long so that closing does not reset the connection before the
// client has read the reply.
constexpr std::chrono::milliseconds kLingerTime{500};

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// At shutdown, how long a stream may take to send what is queued before its
// connection is closed anyway (a reader that stopped reading).
constexpr std::chrono::milliseconds kStreamLinger{1000};

// Runs the handler; whatever it throws becomes the server's 500.
Response runHandler(const HttpServer::Impl& srv, const Request& req) noexcept {
  Response res;
  try {
    srv.handler(req, res);
    return res;
  } catch (const std::exception& e) {
    logErrorNoThrow("http: handler for {} {} failed: {}", req.method, req.path, e.what());
  } catch (...) {
    logErrorNoThrow("http: handler for {} {} failed", req.method, req.path);
  }
  res = Response{};
  srv.failure(req, res, 500, "internal error");
  return res;
}

}  // namespace

Connection::Connection(HttpServer::Impl& srv, tcp::socket socket)
    : srv_(srv), stream_(std::move(socket)), writer_(stream_, srv.timeouts.write), budget_(srv.budget) {
  srv_.connectionStarted();
}

Connection::~Connection() {
  if (streamBody_) streamBody_->detach();
  budget_.release();
  srv_.connectionEnded();
}

void Connection::start() {
  acceptedAt_ = Clock::now();
  awaitRequest();
}

void Connection::close() {
  state_ = State::Closing;
  beast::error_code ec;
  stream_.socket().close(ec);
}

void Connection::refuse() {
  acceptedAt_ = Clock::now();
  state_ = State::Active;
  refuseAndClose(Request{}, 503, "server busy");
}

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
  stream_.expires_at(firstRequest_ ? acceptedAt_ + srv_.timeouts.readHeader : Clock::now() + srv_.timeouts.idle);
  stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return;  // closed by the peer, timed out, evicted or shut down
                            // A read that had completed when the connection was
                            // evicted or shut down: its request is not served.
                            if (self->state_ == State::Closing) return;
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
  reader_.start();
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
    if (!budget_.reserve(grown + pendingBytes_ + reader_.bodyCapacity())) {
      return refuseAndClose(reader_.request(), 503, "server busy");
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
  switch (reader_.parseHeader(buffer_)) {
    case RequestReader::Step::Header:
      return onHeader();
    case RequestReader::Step::Failed:
      return onFailed();
    default:
      return readMore();
  }
}

void Connection::onFailed() {
  if (const auto refusal = reader_.refusal()) refuseAndClose(reader_.request(), refusal->status, refusal->message);
  // Otherwise nothing to answer: the connection goes with its last holder.
}

void Connection::onHeader() {
  const Request& req = reader_.request();
  keepAlive_ = reader_.keepAlive();
  http10_ = reader_.http10();
  headRequest_ = req.method == "HEAD";

  if (reader_.complete()) return dispatch();
  // Only POST handlers read a body; on other methods it stays unread, and
  // the connection cannot carry another request after it.
  if (req.method != "POST") {
    closeAfterReply_ = bodyLeftUnread_ = true;
    return dispatch();
  }
  // Beast does not answer Expect itself, and clients such as curl would
  // otherwise wait a second before sending the body.
  if (!http10_ && equalsIgnoreCase(req.headers.get("Expect"), "100-continue")) {
    writer_.write(shared_from_this(), asio::buffer(kContinue, sizeof kContinue - 1),
                  [self = shared_from_this()](beast::error_code wec) {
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
  switch (reader_.parseBody(buffer_)) {
    case RequestReader::Step::Complete:
      if (reader_.request().bodyTruncated) closeAfterReply_ = bodyLeftUnread_ = true;
      return dispatch();
    case RequestReader::Step::Failed:
      return onFailed();
    default:
      return readMore();
  }
}

void Connection::dispatch() {
  stream_.expires_never();
  Request request = reader_.take();
  pendingBytes_ = request.body.capacity();
  (void)recharge();

  if (srv_.options.runsInline && srv_.options.runsInline(request)) return reply(runHandler(srv_, request));

  auto owner = srv_.weak_from_this().lock();
  if (!owner) return;  // the server is being destroyed
  // The request is shared so that a refused task leaves it here. The I/O
  // thread holds the server too, so dropping `owner` here never ends it.
  auto req = std::make_shared<Request>(std::move(request));
  // Runs on a worker: nothing may leave it as an exception.
  auto task = [owner, self = shared_from_this(), req]() mutable noexcept {
    Response res = runHandler(*owner, *req);
    req.reset();
    // Drop the connection before the server: it lives on the server's
    // io_context.
    auto conn = std::move(self);
    try {
      conn->replyFromWorker(std::move(res));
    } catch (const std::exception& e) {
      logErrorNoThrow("http: cannot hand back the reply: {}", e.what());
    } catch (...) {
      logErrorNoThrow("http: cannot hand back the reply");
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
  asio::post(srv_.ioc.get_executor(), [self = shared_from_this(), keep, sent] { self->writeReply(keep, sent); });
}

bool Connection::prepareReply(Response res) {
  pendingBytes_ = 0;
  (void)recharge();
  // A HEAD request gets the header only, and no stream after it.
  if (res.stream && !headRequest_) streamBody_ = std::move(res.stream);
  res.stream.reset();
  const ReplyFraming framing{keepAlive_ && !closeAfterReply_ && !srv_.shuttingDown.load(), http10_, headRequest_,
                             streamBody_ != nullptr};
  SerialisedReply out = serialiseReply(std::move(res), framing);
  outHead_ = std::move(out.head);
  outBody_ = std::move(out.body);
  outJSON_ = out.json;
  return out.keep;
}

// Writes what is left of the prepared reply after `sent` bytes, then waits
// for the next request or closes.
void Connection::writeReply(bool keep, std::size_t sent) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(outHead_), asio::buffer(outBody_)};
  const std::size_t fromHead = std::min(sent, outHead_.size());
  buffers[0] += fromHead;
  buffers[1] += sent - fromHead;
  if (buffers[0].size() + buffers[1].size() == 0) return afterReply(keep);
  writer_.write(shared_from_this(), buffers, [self = shared_from_this(), keep](beast::error_code ec) {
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
  if (streamBody_) return startStream();
  if (!keep) return closeGracefully();
  firstRequest_ = false;
  awaitRequest();
}

void Connection::refuseAndClose(const Request& r, int status, std::string_view message) {
  closeAfterReply_ = bodyLeftUnread_ = true;
  Response res;
  srv_.failure(r, res, status, message);
  // Nothing more of this connection is parsed: its bytes go back at once.
  if (reader_.active()) (void)reader_.take();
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
  stream_.async_read_some(asio::buffer(drainBuffer_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (!ec) self->drain();
  });
}

// ---- Streaming replies ------------------------------------------------------

void Connection::startStream() {
  if (srv_.shuttingDown.load()) streamBody_->close();
  streamTimer_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
  // Sends and closes come from other threads: they only schedule the writing
  // here, on the I/O thread.
  streamBody_->attach([weak = weak_from_this(), executor = stream_.get_executor()] {
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->pumpStream();
    });
  });
  watchStreamReader();
  armHeartbeat();
  pumpStream();
}

void Connection::pumpStream() {
  if (state_ == State::Closing) return;
  // Dropped even in the middle of a write, which the reader may never take.
  if (streamBody_->dropped()) {
    logging::Infof("http: a stream's reader fell too far behind; it was dropped");
    return endStream();
  }
  if (streamWriting_) return;
  StreamBody::Taken t = streamBody_->take();
  if (t.bytes.empty()) {
    if (t.closing) endStream();
    return;
  }
  streamWriting_ = true;
  outBody_ = std::move(t.bytes);
  writer_.write(shared_from_this(), asio::buffer(outBody_), [self = shared_from_this()](beast::error_code ec) {
    self->streamWriting_ = false;
    self->outBody_ = std::string();
    if (ec) return self->endStream();  // the reader went, or stopped reading for the write timeout
    self->pumpStream();
  });
}

// The reader sends nothing more on a stream; what it does send is dropped,
// and its end (or a reset) ends the stream.
void Connection::watchStreamReader() {
  stream_.async_read_some(asio::buffer(drainBuffer_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->endStream();
    self->watchStreamReader();
  });
}

void Connection::armHeartbeat() {
  if (streamBody_->heartbeatEvery().count() <= 0) return;
  streamTimer_->expires_after(streamBody_->heartbeatEvery());
  streamTimer_->async_wait([weak = weak_from_this()](const beast::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->state_ == State::Closing) return;
    (void)self->streamBody_->send(self->streamBody_->heartbeat());
    self->armHeartbeat();
  });
}

void Connection::endStream() {
  if (state_ == State::Closing) return;
  state_ = State::Closing;
  streamBody_->detach();
  if (streamTimer_) streamTimer_->cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

void Connection::endStreamForShutdown() {
  if (state_ == State::Closing || !streamTimer_) return;  // ended, or its reply not out yet (startStream closes it)
  streamBody_->close();
  streamTimer_->expires_after(kStreamLinger);
  streamTimer_->async_wait([weak = weak_from_this()](const beast::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->endStream();
  });
}

}  // namespace velora::httpserver
