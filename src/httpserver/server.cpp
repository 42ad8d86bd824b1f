#include "httpserver/server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "logging/logging.hpp"

namespace velora::httpserver {

namespace {

constexpr char kMethodNotAllowed[] = "method not allowed";

void methodNotAllowed(Response& w) { writeError(w, 405, kMethodNotAllowed); }

void notFound(Response& w) {
  w.status = 404;
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

using Route = void (Server::*)(const Request&, Response&) const;

struct RouteEntry {
  std::string_view path;
  Route handler;
  std::string_view method;  // the one the handler serves; others get 405
  bool usesCard;            // may wait for the card (or its lock)
};

constexpr std::array<RouteEntry, 11> kRoutes{{
    {"/health", &Server::handleHealth, "GET", false},
    {"/status", &Server::handleStatus, "GET", true},
    // A stream lives on the I/O side: it never waits for the card.
    {"/events", &Server::handleEvents, "GET", false},
    {"/enc/read/identity", &Server::handleEncReadIdentity, "POST", true},
    {"/enc/read/address", &Server::handleEncReadAddress, "POST", true},
    {"/enc/read/person", &Server::handleEncReadPerson, "POST", true},
    {"/enc/read/photo", &Server::handleEncReadPhoto, "POST", true},
    {"/enc/read/certs", &Server::handleEncReadCerts, "POST", true},
    {"/enc/read/evidence", &Server::handleEncReadEvidence, "POST", true},
    {"/enc/sign", &Server::handleEncSign, "POST", true},
    {"/enc/authenticate", &Server::handleEncAuthenticate, "POST", true},
}};

const RouteEntry* findRoute(std::string_view path) {
  for (const auto& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

}  // namespace

std::string_view trimSpace(std::string_view s) { return utf8::trimSpace(s); }

void writeJSON(Response& w, int status, const json::Value& value) {
  w.headers.set("Content-Type", "application/json");
  w.status = status;
  json::appendValue(w.body, value, /*escapeHTML=*/false);
  w.body += '\n';
}

json::Value errorObject(int status, std::string_view message) {
  auto obj = json::Value::map();
  obj.set("error", message);
  obj.set("status", status);
  obj.set("time_utc", formatTimeUTC(std::chrono::system_clock::now()));
  return obj;
}

void writeError(Response& w, int status, std::string_view message) {
  writeJSON(w, status, errorObject(status, message));
}

std::shared_ptr<Server> New(config::Config cfg, std::shared_ptr<CardClient> client,
                            std::shared_ptr<card::EventFeed> feed) {
  return std::make_shared<Server>(std::move(cfg), std::move(client), std::move(feed));
}

void setCORSHeaders(const Request& r, Response& w) {
  const auto origin = r.headers.find("Origin");
  if (origin && !origin->empty() && origin->size() <= kMaxOriginBytes) {
    w.headers.set("Access-Control-Allow-Origin", *origin);
    w.headers.set("Vary", "Origin");
  } else {
    w.headers.set("Access-Control-Allow-Origin", "*");
  }
  w.headers.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.headers.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
}

namespace {

// The names a client of ours reaches the helper by. A page on any other name
// that DNS rebinding pointed at 127.0.0.1 is same-origin with the helper and
// sends no Origin, so the Host it names is what gives it away.
constexpr std::string_view kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

// "name" or "name:port" with one of the loopback names, in any case, and a
// port of digits (RFC 3986 allows an empty one). Only these exact spellings
// pass: browsers write an address in this canonical form, and "localhost."
// (trailing dot), other spellings of ::1, and anything with userinfo or
// another suffix are names no client of ours uses.
bool loopbackHost(std::string_view host) {
  for (std::string_view name : kLoopbackNames) {
    if (host.size() < name.size() || !equalsIgnoreCase(host.substr(0, name.size()), name)) continue;
    const std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    return rest.front() == ':' && rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
  }
  return false;
}

// The name a request is refused for: one of its Host fields (every one is
// checked, when it came more than once) that does not name the loopback. One
// without any Host is served as before. An absolute-form target ("GET
// http://evil.example/health") names the host the request is for, whatever
// Host says: its authority must pass the same check (else it is the name
// refused), and every Host must then be that same authority.
std::optional<std::string_view> refusedHost(const Request& r) {
  const std::optional<std::string_view> authority = targetAuthority(r.target);
  if (authority && !loopbackHost(*authority)) return authority;
  for (const auto& [name, value] : r.headers.entries()) {
    if (!equalsIgnoreCase(name, "Host")) continue;
    if (!loopbackHost(value) || (authority && !equalsIgnoreCase(value, *authority))) return std::string_view(value);
  }
  return std::nullopt;
}

bool hostRefused(const Request& r) { return refusedHost(r).has_value(); }

bool originTooLong(const Request& r) {
  const auto origin = r.headers.find("Origin");
  return origin && origin->size() > kMaxOriginBytes;
}

using OriginList = std::optional<std::vector<std::string>>;

// With a list configured, a request that carries an Origin not on it. One
// without any Origin comes from a local program, not a page, and passes.
bool originRefused(const OriginList& allowed, const Request& r) {
  if (!allowed) return false;
  const auto origin = r.headers.find("Origin");
  if (!origin) return false;
  const std::string o = config::normaliseOrigin(*origin);
  return o.empty() || std::find(allowed->begin(), allowed->end(), o) == allowed->end();
}

// The refusal of a page from an origin not on the list: no
// Access-Control-Allow-Origin, so the page cannot even read why.
void refuseOrigin(Response& w) {
  w.headers.set("Vary", "Origin");
  writeError(w, 403, "origin not allowed");
}

bool answeredInline(const OriginList& allowed, const Request& r) {
  if (hostRefused(r) || r.method == "OPTIONS" || originTooLong(r) || originRefused(allowed, r)) return true;
  const RouteEntry* route = findRoute(r.path);
  return route == nullptr || !route->usesCard || r.method != route->method;
}

}  // namespace

void RefusalLog::note(std::string_view what, std::string_view value) {
  std::string key = std::string(what) + ' ' + std::string(value);
  {
    std::lock_guard lock(mu_);
    if (seen_.count(key)) return;
    if (seen_.size() >= kMaxRemembered) {
      if (std::exchange(full_, true)) return;
      logging::Infof("{} refused origins and hosts logged; further ones are refused without a log line", kMaxRemembered);
      return;
    }
    seen_.insert(std::move(key));
  }
  // Quoted as JSON: the value is whatever the page's browser (or any
  // program) sent, control characters included.
  std::string quoted;
  json::appendString(quoted, value, /*escapeHTML=*/false);
  if (what == "origin") {
    logging::Infof("origin not allowed: a page from {} was refused (not in allowed_origins); logged once per origin",
                   quoted);
  } else {
    logging::Infof("host not allowed: a request for {} was refused (a name other than 127.0.0.1, localhost or [::1]; "
                   "a page that DNS rebinding pointed here?); logged once per host",
                   quoted);
  }
}

Handler Server::withCORS(Handler next) const {
  return [next = std::move(next), allowed = cfg.AllowedOrigins, refusals = refusals](const Request& r, Response& w) {
    // First of all: a page that rebinding brought here learns nothing, not
    // even whether a route exists.
    if (const auto host = refusedHost(r)) {
      refusals->note("host", *host);
      return writeError(w, 403, "host not allowed");
    }
    if (originRefused(allowed, r)) {
      refusals->note("origin", r.headers.find("Origin").value_or(""));
      return refuseOrigin(w);
    }
    setCORSHeaders(r, w);
    if (originTooLong(r)) return writeError(w, 400, "origin too long");
    if (r.method == "OPTIONS") {
      // Chromium before Local Network Access asked, in the preflight, whether
      // a public page may reach this private address (Private Network Access);
      // the answer goes only where it is asked for, so no other reply changes.
      const auto pna = r.headers.find("Access-Control-Request-Private-Network");
      if (pna && *pna == "true") {
        w.headers.set("Access-Control-Allow-Private-Network", "true");
      }
      w.status = 204;
      return;
    }
    next(r, w);
  };
}

Handler Server::Router() const {
  auto mux = [self = shared_from_this()](const Request& r, Response& w) {
    if (const RouteEntry* route = findRoute(r.path)) return ((*self).*(route->handler))(r, w);
    notFound(w);
  };
  return withCORS(std::move(mux));
}

bool Server::runsInline(const Request& r) const {
  return answeredInline(cfg.AllowedOrigins, r) || statusOfBusyCard(r);
}

bool Server::statusOfBusyCard(const Request& r) const {
  return r.path == "/status" && r.method == "GET" && p11 && p11->BusyFor(statusCardWait);
}

Options Server::ServeOptions() const {
  Options o;
  o.runsInline = [self = shared_from_this()](const Request& r) { return self->runsInline(r); };
  o.failure = [allowed = cfg.AllowedOrigins](const Request& r, Response& w, int status, std::string_view message) {
    w = Response{};
    if (hostRefused(r)) {
      // No CORS grant for a rebound name, whatever the refusal.
    } else if (originRefused(allowed, r)) {
      w.headers.set("Vary", "Origin");
    } else {
      setCORSHeaders(r, w);
    }
    writeError(w, status, message);
  };
  return o;
}

void Server::handleHealth(const Request& r, Response& w) const {
  if (r.method != "GET") return methodNotAllowed(w);
  logging::Debugf("GET /health");
  auto reply = json::Value::map();
  reply.set("status", "ok");
  reply.set("version", Version);
  writeJSON(w, 200, reply);
}

void setCardFields(json::Value& reply, const std::optional<card::SlotInfo>& slot,
                   const std::optional<card::TokenInfo>& token) {
  if (slot) {
    reply.set("slot_description", trimSpace(slot->description));
    reply.set("slot_manufacturer", trimSpace(slot->manufacturerID));
  }
  if (token) {
    reply.set("token_label", trimSpace(token->label));
    reply.set("token_model", trimSpace(token->model));
    reply.set("token_manufacturer", trimSpace(token->manufacturerID));
  }
}

// Slot information without a card (a reader standing empty) is not shown.
json::Value statusReply(const card::CardStatus& st, bool busy) {
  auto reply = json::Value::map();
  reply.set("card_present", st.tokenPresent);
  reply.set("version", Version);
  if (st.tokenPresent) setCardFields(reply, st.slot, st.token);
  if (busy) reply.set("card_busy", true);
  return reply;
}

void Server::handleStatus(const Request& r, Response& w) const {
  if (r.method != "GET") return methodNotAllowed(w);
  // Known busy for longer than the wait (and maybe answered inline): the
  // card lock is not even tried.
  const bool knownBusy = statusOfBusyCard(r);
  auto st = knownBusy ? Result<card::CardStatus>(card::ErrCardBusy()) : p11->Status(statusCardWait);
  if (!st && st.error().is(card::ErrCardBusy())) {
    // Another operation keeps the card (a PIN prompt, maybe for minutes):
    // what was seen last, and that it may be out of date.
    const card::CardStatus last = p11->LastStatus().value_or(card::CardStatus{});
    logging::Debugf("GET /status present={} card_busy=true", last.tokenPresent);
    return writeJSON(w, 200, statusReply(last, /*busy=*/true));
  }
  if (!st) {
    logging::Errorf("GET /status error: {}", st.error().message());
    return writeError(w, 500, st.error().message());
  }
  logging::Debugf("GET /status present={}", st->tokenPresent);
  writeJSON(w, 200, statusReply(*st));
}

}  // namespace velora::httpserver
