// The local HTTP API: route table, CORS layer, reply writers, and the plain
// /health and /status endpoints.
//
//   auto api = httpserver::New(cfg, client);
//   httpserver::HttpServer srv(cfg.Addr, api->Router(), api->ServeOptions());
//
// Router() is a plain function from Request to Response, so the whole API can
// be exercised without a socket.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "card/card_client.hpp"
#include "card/events.hpp"
#include "config/config.hpp"
#include "httpserver/envelope.hpp"
#include "httpserver/json.hpp"
#include "httpserver/replay_guard.hpp"
#include "httpserver/transport.hpp"
#include "httpserver/utc_time.hpp"
#include "httpserver/version.hpp"
#include "p11/client.hpp"
#include "tlv/tlv.hpp"

namespace velora::httpserver {

// One permit, taken without waiting: at most one signature at a time.
class SignSemaphore {
 public:
  bool try_acquire() noexcept { return !taken_.exchange(true, std::memory_order_acquire); }
  void release() noexcept { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_{false};
};

using CardClient = card::CardClient;

class EventStreams;

// At most this many /events streams at once; one more gets 503.
inline constexpr std::size_t kMaxEventStreams = 32;
// What a stream keeps for a reader that does not read, before it drops it.
inline constexpr std::size_t kEventStreamQueue = 64 * 1024;
// A comment this often on every stream.
inline constexpr std::chrono::seconds kEventStreamHeartbeat{15};
// How long a browser waits before it opens a stream that ended again (the
// helper restarting, say), in milliseconds: the stream's "retry:".
inline constexpr int kEventStreamRetryMs = 2000;

// Says in the log, once for each origin or host, that a page was refused, at
// info level: a user or administrator looking into "the site cannot reach
// the helper" sees which site the allow-list keeps out. A page can make up
// any number of origins, so only so many are remembered; past that one line
// says that further ones go unlogged.
class RefusalLog {
 public:
  static constexpr std::size_t kMaxRemembered = 256;
  // `what` is "origin" or "host"; `value` the request's header, as sent.
  void note(std::string_view what, std::string_view value);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  bool full_ = false;
};

// How many accepted nonces the replay guard keeps at most (a few MiB at most).
inline constexpr std::size_t kReplayCapacity = 16384;

// How long a request waits for the card while another operation holds it (a
// signature waiting for its PIN). /status then answers from the last status
// seen, with "card_busy"; a read, a signature or a sign-in gets 503 "card
// busy". Without a bound, a few hundred plain GET /status would take every
// worker and queue place.
inline constexpr std::chrono::milliseconds kStatusCardWait{1000};
inline constexpr std::chrono::milliseconds kReadCardWait{30000};

// The API object. Read-only after New, shared by every request thread.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // `feed` is what /events follows; without one /events answers 503.
  Server(config::Config c, std::shared_ptr<CardClient> client, std::shared_ptr<card::EventFeed> feed = nullptr);
  ~Server();

  const config::Config cfg;
  const std::shared_ptr<CardClient> p11;
  mutable SignSemaphore signSem;
  // The open /events streams; null without a feed.
  const std::shared_ptr<EventStreams> events;
  // The wall clock that request freshness is judged by; tests set their own.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Nonces of dated requests accepted within twice the freshness window.
  mutable ReplayGuard replay{maxEnvelopeAge * 2, kReplayCapacity};
  // Refused origins and hosts already named in the log.
  const std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>();
  // The card waits; tests shorten them.
  std::chrono::milliseconds statusCardWait = kStatusCardWait;
  std::chrono::milliseconds readCardWait = kReadCardWait;

  // decryptEnvelope, then this server's rules: "missing iat" when the
  // configuration requires it, "replayed request" for a nonce accepted
  // before. The error is the caller's 401 message.
  Result<void> openRequest(const Request& r, encPayload& p, std::span<const std::string_view> aads) const;

  // The common start of every read route: POST, the envelope opened under
  // "req:<path>:<op>" into `p` (401 and the "decrypt error" log line when
  // refused), and the op. False when a refusal has been written.
  bool acceptRead(const Request& r, Response& w, std::string_view path, std::string_view op, encPayload& p) const;
  // Until when a read (or a signature) that starts now waits for a card
  // another operation holds.
  std::chrono::steady_clock::time_point readDeadline() const { return std::chrono::steady_clock::now() + readCardWait; }

  // The handler for the whole API: the route table behind withCORS. The
  // handler keeps this Server alive (it must be owned by a shared_ptr, as New
  // makes it).
  Handler Router() const;

  // Before anything else, a request whose Host is not 127.0.0.1, localhost
  // or [::1] (any case, any port or none) gets 403 "host not allowed" without
  // CORS headers: a page whose name DNS rebinding pointed here. So does one
  // whose absolute-form target names another host, or another authority
  // than its Host. Then sets the
  // CORS headers on every reply and answers every OPTIONS request itself
  // with 204; any other request goes on to `next`. With allowed origins
  // configured, a request from any other Origin gets 403 "origin not
  // allowed" without CORS headers, preflights included. Each refused origin
  // and host is logged once (RefusalLog).
  Handler withCORS(Handler next) const;

  // What the transport needs beyond the handler: which requests never touch
  // the card (answered on the I/O thread: preflights, /health, unknown paths,
  // wrong methods, refused hosts and origins, a /status of a busy card), and
  // the server's own refusals as error objects with the CORS headers (none
  // for a refused host). Timeouts and limits stay at their defaults.
  Options ServeOptions() const;
  bool runsInline(const Request& r) const;
  // A GET /status while another operation has held the card for longer than
  // the status wait: answered from the last status seen, with no wait, so it
  // runs inline and takes no worker.
  bool statusOfBusyCard(const Request& r) const;

  void handleHealth(const Request& r, Response& w) const;
  void handleStatus(const Request& r, Response& w) const;
  // GET /events: a text/event-stream of the card events (events.cpp).
  void handleEvents(const Request& r, Response& w) const;

  // The encrypted endpoints.
  void handleEncReadIdentity(const Request& r, Response& w) const;
  void handleEncReadAddress(const Request& r, Response& w) const;
  void handleEncReadPerson(const Request& r, Response& w) const;
  void handleEncReadPhoto(const Request& r, Response& w) const;
  void handleEncReadCerts(const Request& r, Response& w) const;
  void handleEncReadEvidence(const Request& r, Response& w) const;
  void handleEncSign(const Request& r, Response& w) const;
  void handleEncAuthenticate(const Request& r, Response& w) const;
};

std::shared_ptr<Server> New(config::Config cfg, std::shared_ptr<CardClient> client,
                            std::shared_ptr<card::EventFeed> feed = nullptr);

// The /status reply for a status (with "card_busy" when `busy`), as JSON.
json::Value statusReply(const card::CardStatus& st, bool busy = false);
// What /status shows of a card: its slot's and token's fields, trimmed.
void setCardFields(json::Value& reply, const std::optional<card::SlotInfo>& slot,
                   const std::optional<card::TokenInfo>& token);
// The error object, as JSON.
json::Value errorObject(int status, std::string_view message);

// "Content-Type: application/json", the status, and `value` as compact JSON
// without HTML escaping, followed by one line feed.
void writeJSON(Response& w, int status, const json::Value& value);

// The records /enc/read/identity and /enc/read/address answer (before they
// are sealed) for the TLV records of the card's identity or address file:
// the members in record order, empty texts and false left out. What another
// decoder of the same files must agree with.
json::Value identityJSON(const std::vector<tlv::TLV>& records);
json::Value addressJSON(const std::vector<tlv::TLV>& records);

// The error object {"error":message,"status":status,"time_utc":now} through
// writeJSON.
void writeError(Response& w, int status, std::string_view message);

// The CORS headers for a reply to `r` (the Origin echoed, or "*").
void setCORSHeaders(const Request& r, Response& w);

// An Origin longer than this is refused with 400 "origin too long": no
// browser sends one, and it is not echoed.
inline constexpr std::size_t kMaxOriginBytes = 4096;

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);

}  // namespace velora::httpserver
