// GET /events: the card events as server-sent events. Each stream is a
// StreamBody the transport writes on its I/O thread; EventStreams turns each
// update of the card events into its bytes once and queues them on every
// stream.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "httpserver/server.hpp"
#include "logging/logging.hpp"

namespace velora::httpserver {

namespace {

std::string sseEvent(std::string_view name, const json::Value& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  json::appendValue(out, data, /*escapeHTML=*/false);  // escaped JSON holds no line break
  out += "\n\n";
  return out;
}

// "status": exactly what GET /status would answer now.
std::string statusEvent(const card::CardUpdate& u) {
  if (!u.status) return sseEvent("status", errorObject(500, u.status.error().message()));
  return sseEvent("status", statusReply(*u.status, u.busy));
}

std::string changeEvent(const card::CardEvent& e) {
  auto data = json::Value::map();
  data.set("reader", e.reader);
  if (e.kind != card::EventKind::ReaderAdded && e.kind != card::EventKind::ReaderRemoved) {
    setCardFields(data, e.slot, e.token);
  }
  return sseEvent(card::eventName(e.kind), data);
}

}  // namespace

class EventStreams {
 public:
  explicit EventStreams(card::EventFeed& feed)
      : sub_(feed.subscribe([this](const card::CardUpdate& u) { onUpdate(u); })) {}
  ~EventStreams() {
    sub_.reset();  // no update arrives any more
    std::lock_guard lock(mu_);
    for (auto& s : streams_) s->close();
  }

  // A new stream with its first bytes queued ("retry:" and the status of
  // now); null when kMaxEventStreams are open.
  std::shared_ptr<StreamBody> open() {
    std::lock_guard lock(mu_);
    std::erase_if(streams_, [](const auto& s) { return s->ended(); });
    if (streams_.size() >= kMaxEventStreams) return nullptr;
    constexpr auto heartbeat = std::chrono::duration_cast<std::chrono::milliseconds>(kEventStreamHeartbeat);
    auto body = std::make_shared<StreamBody>(kEventStreamQueue, ": keep-alive\n\n", heartbeat);
    (void)body->send(fmt::format("retry: {}\n\n{}", kEventStreamRetryMs, status_));
    streams_.push_back(body);
    return body;
  }

 private:
  void onUpdate(const card::CardUpdate& u) {
    std::string bytes;
    for (const auto& e : u.events) bytes += changeEvent(e);
    std::string status = statusEvent(u);
    bytes += status;
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    // A stream whose reader went, or fell behind, is forgotten.
    std::erase_if(streams_, [&](const auto& s) { return !s->send(bytes); });
  }

  std::mutex mu_;
  std::string status_;
  std::vector<std::shared_ptr<StreamBody>> streams_;
  card::EventFeed::Subscription sub_;
};

Server::Server(config::Config c, std::shared_ptr<CardClient> client, std::shared_ptr<card::EventFeed> feed)
    : cfg(std::move(c)), p11(std::move(client)), events(feed ? std::make_shared<EventStreams>(*feed) : nullptr) {}

Server::~Server() = default;

void Server::handleEvents(const Request& r, Response& w) const {
  if (r.method != "GET") return writeError(w, 405, "method not allowed");
  if (!events) return writeError(w, 503, "card events unavailable");
  auto body = events->open();
  if (!body) {
    logging::Infof("GET /events: {} streams are open; refused", kMaxEventStreams);
    return writeError(w, 503, "too many event streams");
  }
  logging::Debugf("GET /events");
  w.status = 200;
  w.headers.set("Content-Type", "text/event-stream");
  w.headers.set("Cache-Control", "no-store");
  w.stream = std::move(body);
}

}  // namespace velora::httpserver
