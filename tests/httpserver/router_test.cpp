// The API's routing, CORS layer and replies, called as a plain function.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "httpserver/server.hpp"
#include "logging/logging.hpp"

namespace velora::httpserver {
namespace {

// Builds the request by hand and runs the handler on this thread, without a socket. An origin of
// nullopt sends no header at all, while an empty string sends an empty one.
Response call(const Handler& h, std::string method, std::string target,
              std::optional<std::string> origin = std::nullopt) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // The path has to be derived from the target here, since the handler is given a finished
  // request. This is what lets a test pass a target with a query.
  r.path = targetPath(r.target);
  if (origin) r.headers.add("origin", *origin);  // names are matched without case
  Response w;
  h(r, w);
  return w;
}

class RouterTest : public ::testing::Test {
 protected:
  // No card client: none of these requests may reach the card.
  Handler router = New(config::Config{"127.0.0.1:17654", "", "info"}, nullptr)->Router();
};

// YYYY-MM-DDTHH:MM:SSZ
bool isRfc3339Seconds(const std::string& s) {
  // A "d" stands for a digit and any other character for itself. Only the form is checked: month
  // 99 would pass.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  // Equal lengths keep the index into s within range in the loop.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// A failed ASSERT in here leaves only this helper. The calling test goes on and is still marked as
// failed.
void expectErrorObject(const Response& w, int status, const std::string& message) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  // back() is undefined on an empty string, so this has to stop the helper first.
  ASSERT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');
  EXPECT_EQ(w.body.find('\n'), w.body.size() - 1) << "one line feed, at the end";
  const auto j = nlohmann::json::parse(w.body);
  ASSERT_TRUE(j.is_object());
  // Exactly three keys, so an extra field in the error object fails each test that uses this
  // helper.
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j.value("error", ""), message);
  ASSERT_TRUE(j["status"].is_number_integer());
  EXPECT_EQ(j["status"].get<int>(), status);
  EXPECT_TRUE(isRfc3339Seconds(j.value("time_utc", ""))) << j.value("time_utc", "");
  // Keys in byte order: error, status, time_utc.
  EXPECT_LT(w.body.find("\"error\""), w.body.find("\"status\""));
  EXPECT_LT(w.body.find("\"status\""), w.body.find("\"time_utc\""));
}

struct CorsCase {
  const char* name;
  const char* method;
  const char* path;
  // nullopt and "" are separate cases: no Origin header, and a header with an empty value. Without
  // an origin list both get "*".
  std::optional<std::string> origin;
  int status;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CorsCase& c, std::ostream* os) { *os << c.name; }

// RouterTest already derives from Test, so the parameter comes in through the interface class;
// TestWithParam would add a second Test base.
class Cors : public RouterTest, public ::testing::WithParamInterface<CorsCase> {};

// Every reply carries the CORS headers: an origin is echoed with Vary, no
// origin (or an empty one) gives "*" and no Vary.
TEST_P(Cors, HeadersOnEveryReply) {
  const auto& c = GetParam();
  const Response w = call(router, c.method, c.path, c.origin);
  EXPECT_EQ(w.status, c.status);
  if (c.origin && !c.origin->empty()) {
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), *c.origin);
    // The reply differs by origin, and Vary tells caches not to hand one page's copy to another.
    EXPECT_EQ(w.headers.get("Vary"), "Origin");
  } else {
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(w.headers.has("Vary"));
  }
  EXPECT_EQ(w.headers.get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(w.headers.get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  // Without this header browsers withhold the reply from a page that sent the request with
  // credentials.
  EXPECT_FALSE(w.headers.has("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(w.headers.has("Access-Control-Max-Age"));
}

// The statuses span success, preflight and refusals, so the headers must be set whatever the
// outcome. The origin "null" is echoed like any other here because no list is configured. The
// photo route answers 401 since its body is empty.
INSTANTIATE_TEST_SUITE_P(
    Replies, Cors,
    ::testing::Values(CorsCase{"health_origin", "GET", "/health", "https://app.example", 200},
                      CorsCase{"health_no_origin", "GET", "/health", std::nullopt, 200},
                      CorsCase{"health_empty_origin", "GET", "/health", "", 200},
                      CorsCase{"preflight_known", "OPTIONS", "/enc/sign", "http://localhost:3000", 204},
                      CorsCase{"preflight_unknown_no_origin", "OPTIONS", "/nowhere", std::nullopt, 204},
                      CorsCase{"not_found", "GET", "/nowhere", "null", 404},
                      CorsCase{"not_allowed", "POST", "/health", "https://app.example", 405},
                      CorsCase{"envelope_refused", "POST", "/enc/read/photo", std::nullopt, 401}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, PreflightOnAnyPathIsBare204) {
  for (const char* path : {"/health", "/enc/read/identity", "/nowhere", "/health/"}) {
    SCOPED_TRACE(path);
    const Response w = call(router, "OPTIONS", path, "https://app.example");
    EXPECT_EQ(w.status, 204);
    // A 204 has no body, and HTTP forbids a Content-Length in it, so a header saying 0 would be
    // wrong as well.
    EXPECT_TRUE(w.body.empty());
    EXPECT_FALSE(w.headers.has("Content-Type"));
    EXPECT_FALSE(w.headers.has("Content-Length"));
  }
}

// Older Chromium asks in the preflight whether a public page may reach a
// private address; the allowance answers that question and nothing else.
TEST_F(RouterTest, PrivateNetworkAllowanceOnlyWhenAsked) {
  // The allowance needs both an OPTIONS request and the value "true". The cases vary one at a
  // time, and an unknown path qualifies as well.
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> asked;
    bool allowed;
  };
  const Case cases[] = {
      {"OPTIONS", "/enc/read/person", "true", true},
      {"OPTIONS", "/nowhere", "true", true},
      {"OPTIONS", "/enc/read/person", std::nullopt, false},
      {"OPTIONS", "/enc/read/person", "false", false},
      {"GET", "/health", "true", false},
      {"POST", "/enc/sign", "true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " asked=" + c.asked.value_or("(none)"));
    // Built by hand because call() can send no header besides the origin.
    Request r;
    r.method = c.method;
    r.target = c.path;
    r.path = c.path;
    r.headers.add("Origin", "https://app.example");
    if (c.asked) r.headers.add("access-control-request-private-network", *c.asked);
    Response w;
    router(r, w);
    EXPECT_EQ(w.headers.has("Access-Control-Allow-Private-Network"), c.allowed);
    if (c.allowed) {
      EXPECT_EQ(w.headers.get("Access-Control-Allow-Private-Network"), "true");
    }
    // Checked in each case: asking or not asking leaves the ordinary CORS answer unchanged.
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), "https://app.example");
  }
}

// With a list of allowed origins, a page from any other origin is refused
// before anything else, preflights included, and learns nothing: no
// Access-Control-Allow-Origin and no private-network allowance. Requests
// without an Origin come from local programs and are served as before.
TEST(AllowedOrigins, OnlyListedPagesGetIn) {
  using List = std::optional<std::vector<std::string>>;
  // Entries match as whole origins: scheme, host and port all count. Letter case does not, and the
  // reply echoes the spelling the browser sent and not the listed one.
  const List listed = std::vector<std::string>{"https://app.example.be", "http://localhost:8080"};
  // The status doubles as the verdict: 403 means refused, and the checks below branch on it. An
  // empty list differs from no list: it refuses each request that names an origin, while no list
  // admits any. An empty Origin header counts as a foreign origin once a list is set, although
  // without a list it is treated like a missing one.
  struct Case {
    const char* name;
    List allowed;
    const char* method;
    const char* path;
    std::optional<std::string> origin;
    int status;
    std::optional<std::string> allowOrigin;  // nullopt: the header is absent
  } cases[] = {
      {"no list, any origin", std::nullopt, "GET", "/health", "https://evil.example", 200, "https://evil.example"},
      {"no list, preflight", std::nullopt, "OPTIONS", "/enc/read/identity", "https://evil.example", 204,
       "https://evil.example"},
      {"listed", listed, "GET", "/health", "https://app.example.be", 200, "https://app.example.be"},
      {"listed, preflight", listed, "OPTIONS", "/enc/sign", "http://localhost:8080", 204, "http://localhost:8080"},
      {"listed, browsers' case", listed, "GET", "/health", "HTTPS://APP.EXAMPLE.BE", 200, "HTTPS://APP.EXAMPLE.BE"},
      {"no origin: a local program", listed, "GET", "/health", std::nullopt, 200, "*"},
      {"other origin", listed, "GET", "/health", "https://evil.example", 403, std::nullopt},
      {"other origin, preflight", listed, "OPTIONS", "/enc/read/identity", "https://evil.example", 403, std::nullopt},
      {"other origin, card route", listed, "POST", "/enc/read/identity", "https://evil.example", 403, std::nullopt},
      {"other origin, unknown path", listed, "GET", "/nowhere", "https://evil.example", 403, std::nullopt},
      {"listed host, other port", listed, "GET", "/health", "http://localhost:8081", 403, std::nullopt},
      {"listed host, other scheme", listed, "GET", "/health", "http://app.example.be", 403, std::nullopt},
      {"suffix of a listed origin", listed, "GET", "/health", "https://app.example.be.evil.example", 403,
       std::nullopt},
      {"sandboxed page", listed, "GET", "/health", "null", 403, std::nullopt},
      {"empty origin", listed, "GET", "/health", "", 403, std::nullopt},
      {"over-long origin", listed, "GET", "/health", std::string(kMaxOriginBytes + 1, 'a'), 403, std::nullopt},
      {"empty list", List{std::vector<std::string>{}}, "GET", "/health", "https://app.example.be", 403,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg{"127.0.0.1:17654", "", "info"};
    // The list is part of the configuration, so each case builds its own server.
    cfg.AllowedOrigins = c.allowed;
    auto api = New(cfg, nullptr);  // no card: a refused request must not need one
    Request r;
    r.method = c.method;
    r.target = r.path = c.path;
    if (c.origin) r.headers.add("Origin", *c.origin);
    // Sent in each case, so the missing allowance on a refusal is the result of the refusal and
    // not of a question never asked.
    r.headers.add("Access-Control-Request-Private-Network", "true");
    // runsInline has to reach the same verdict as the router before the router has run. If the two
    // disagreed, a foreign page could take up a worker just to be refused.
    if (c.status == 403) {
      EXPECT_TRUE(api->runsInline(r)) << "refused on the I/O thread, without a worker";
    }
    Response w;
    api->Router()(r, w);
    if (c.status == 403) {
      expectErrorObject(w, 403, "origin not allowed");
      EXPECT_FALSE(w.headers.has("Access-Control-Allow-Private-Network"));
    } else {
      EXPECT_EQ(w.status, c.status);
    }
    // find gives an optional, so an absent header and an empty one stay apart; get would return ""
    // for both.
    EXPECT_EQ(w.headers.find("Access-Control-Allow-Origin"), c.allowOrigin);

    // The transport's own refusals (busy, malformed) follow the same rule.
    Response refused;
    // failure is the hook for replies that never pass through the router. It has to apply the
    // origin rule itself, or a busy server would grant what the router refuses.
    api->ServeOptions().failure(r, refused, 503, "server busy");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers.has("Access-Control-Allow-Origin"), c.status != 403);
  }
}

// What the Host check makes of `r` (sent from the listed origin
// https://app.example.be): served with the CORS grant, or refused before
// anything else, on the I/O thread, with no grant, by the transport too.
void expectHostVerdict(const Server& api, const Handler& router, const Request& r, bool served) {
  if (served) {
    // /status would reach the missing card: it is enough that the others pass.
    if (r.path == "/status") return;
    Response w;
    router(r, w);
    EXPECT_NE(w.status, 403);
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), "https://app.example.be");
    return;
  }
  EXPECT_TRUE(api.runsInline(r)) << "refused on the I/O thread, without a worker";
  Response w;
  router(r, w);
  expectErrorObject(w, 403, "host not allowed");
  EXPECT_FALSE(w.headers.has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(w.headers.has("Vary"));
  // The transport's own refusals grant nothing either.
  Response refused;
  api.ServeOptions().failure(r, refused, 503, "server busy");
  expectErrorObject(refused, 503, "server busy");
  EXPECT_FALSE(refused.headers.has("Access-Control-Allow-Origin"));
}

// The routes each Host check is tried on.
const struct HostCheckRoute {
  const char* method;
  const char* path;
} kHostCheckRoutes[] = {{"GET", "/health"}, {"GET", "/status"}, {"OPTIONS", "/enc/sign"}, {"POST", "/enc/sign"},
                        {"GET", "/nowhere"}};

// DNS rebinding: a page whose name was pointed at 127.0.0.1 is same-origin
// with the helper and sends no Origin; only its Host tells. Any Host but the
// three loopback names (any case, any port or none) is refused before
// anything else, preflights included, with no CORS grant; no Host at all is
// served as before.
TEST(HostCheck, OnlyLoopbackNamesAreServed) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;  // one Host header each; none: no Host
    bool served;
  } cases[] = {
      {"no Host", {}, true},
      {"IPv4", {"127.0.0.1"}, true},
      {"IPv4 with port", {"127.0.0.1:17654"}, true},
      {"localhost", {"localhost"}, true},
      {"localhost with port", {"localhost:17654"}, true},
      {"upper case", {"LOCALHOST:17654"}, true},
      {"mixed case", {"LocalHost"}, true},
      {"IPv6", {"[::1]"}, true},
      {"IPv6 with port", {"[::1]:17654"}, true},
      {"other port", {"localhost:8080"}, true},
      {"empty port (RFC 3986)", {"localhost:"}, true},
      {"rebound name", {"evil.example"}, false},
      {"rebound name with port", {"evil.example:17654"}, false},
      {"trailing dot", {"localhost."}, false},
      {"trailing dot with port", {"localhost.:17654"}, false},
      {"loopback as a prefix", {"localhost.evil.example:17654"}, false},
      {"address as a prefix", {"127.0.0.1.nip.io:17654"}, false},
      {"subdomain of localhost", {"evil.localhost:17654"}, false},
      {"IPv6 unbracketed", {"::1"}, false},
      {"IPv6 long form", {"[0:0:0:0:0:0:0:1]:17654"}, false},
      {"IPv4-mapped IPv6", {"[::ffff:127.0.0.1]:17654"}, false},
      {"short IPv4", {"127.1:17654"}, false},
      {"other loopback address", {"127.0.0.2:17654"}, false},
      {"userinfo", {"user@localhost:17654"}, false},
      {"userinfo after", {"localhost:17654@evil.example"}, false},
      {"port not digits", {"localhost:http"}, false},
      {"two ports", {"localhost:17654:1"}, false},
      {"space", {"localhost 17654"}, false},
      {"empty Host", {""}, false},
      {"a second, rebound Host", {"localhost:17654", "evil.example"}, false},
  };
  config::Config cfg{"127.0.0.1:17654", "", "info"};
  cfg.AllowedOrigins = std::vector<std::string>{"https://app.example.be"};
  auto api = New(cfg, nullptr);  // no card: a refused request must not reach one
  const Handler router = api->Router();
  for (const auto& c : cases) {
    for (const HostCheckRoute& route : kHostCheckRoutes) {
      SCOPED_TRACE(std::string(c.name) + ": " + route.method + " " + route.path);
      Request r;
      r.method = route.method;
      r.target = r.path = route.path;
      for (const auto& h : c.hosts) r.headers.add("Host", h);
      r.headers.add("Origin", "https://app.example.be");
      expectHostVerdict(*api, router, r, c.served);
    }
  }
}

// An absolute-form target names the host the request is for, whatever its
// Host says: its authority passes the same check, and a Host beside it must
// be that authority (in any case); either failing is the same refusal.
TEST(HostCheck, AnAbsoluteTargetsAuthorityIsCheckedLikeTheHost) {
  struct Case {
    const char* name;
    const char* authority;  // of "http://<authority><path>"
    std::vector<std::string> hosts;
    bool served;
  } cases[] = {
      {"loopback, no Host", "127.0.0.1:17654", {}, true},
      {"loopback, the same Host", "127.0.0.1:17654", {"127.0.0.1:17654"}, true},
      {"the same in another case", "LocalHost:17654", {"localhost:17654"}, true},
      {"IPv6", "[::1]:17654", {"[::1]:17654"}, true},
      {"another host, loopback Host", "evil.example", {"127.0.0.1"}, false},
      {"another host, no Host", "evil.example:17654", {}, false},
      {"another host, the same Host", "evil.example", {"evil.example"}, false},
      {"loopback as a prefix", "localhost.evil.example", {"localhost"}, false},
      {"userinfo", "127.0.0.1:17654@evil.example", {"127.0.0.1:17654"}, false},
      {"empty authority", "", {"127.0.0.1:17654"}, false},
      {"another loopback name than Host", "localhost:17654", {"127.0.0.1:17654"}, false},
      {"another port than Host", "127.0.0.1:17654", {"127.0.0.1:8080"}, false},
      {"a port where Host has none", "127.0.0.1:17654", {"127.0.0.1"}, false},
      {"a second Host that differs", "127.0.0.1:17654", {"127.0.0.1:17654", "localhost:17654"}, false},
  };
  config::Config cfg{"127.0.0.1:17654", "", "info"};
  cfg.AllowedOrigins = std::vector<std::string>{"https://app.example.be"};
  auto api = New(cfg, nullptr);
  const Handler router = api->Router();
  for (const auto& c : cases) {
    for (const HostCheckRoute& route : kHostCheckRoutes) {
      for (const char* scheme : {"http://", "HTTPS://"}) {
        SCOPED_TRACE(std::string(c.name) + ": " + route.method + " " + scheme + c.authority + route.path);
        Request r;
        r.method = route.method;
        r.target = std::string(scheme) + c.authority + route.path;
        r.path = targetPath(r.target);
        ASSERT_EQ(r.path, route.path);
        for (const auto& h : c.hosts) r.headers.add("Host", h);
        r.headers.add("Origin", "https://app.example.be");
        expectHostVerdict(*api, router, r, c.served);
      }
    }
  }
}

// A refused page shows in the log at info level, once per origin or host, so
// that whoever looks into "the site cannot reach the helper" sees which site
// the list keeps out; a flood of made-up origins fills the log with one more
// line only.
TEST(RefusalLog, EachRefusedOriginAndHostOnceAtInfo) {
  std::vector<std::string> lines;
  logging::setSinkForTesting([&](std::string_view l) { lines.emplace_back(l.substr(l.find('['))); });
  config::Config cfg{"127.0.0.1:17654", "", "info"};
  cfg.AllowedOrigins = std::vector<std::string>{"https://app.example.be"};
  auto api = New(cfg, nullptr);
  const Handler router = api->Router();
  auto send = [&](const char* host, const char* origin) {
    Request r;
    r.method = "GET";
    r.target = r.path = "/health";
    r.headers.add("Host", host);
    r.headers.add("Origin", origin);
    Response w;
    router(r, w);
    return w.status;
  };
  EXPECT_EQ(send("127.0.0.1:17654", "https://shop.example"), 403);
  EXPECT_EQ(send("127.0.0.1:17654", "https://shop.example"), 403);
  EXPECT_EQ(send("127.0.0.1:17654", "https://app.example.be"), 200);
  EXPECT_EQ(send("127.0.0.1:17654", "https://other.example\r\n[error] forged"), 403);
  EXPECT_EQ(send("rebound.example:17654", "https://app.example.be"), 403);
  EXPECT_EQ(send("rebound.example:17654", "https://app.example.be"), 403);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[info] origin not allowed: a page from \"https://shop.example\" was refused (not in allowed_origins); "
            "logged once per origin\n");
  // What the page sent cannot start a line of its own.
  EXPECT_NE(lines[1].find("\"https://other.example\\r\\n[error] forged\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("[info] host not allowed: a request for \"rebound.example:17654\" was refused", 0), 0u)
      << lines[2];

  lines.clear();
  for (std::size_t i = 0; i < RefusalLog::kMaxRemembered + 10; ++i) {
    send("127.0.0.1", ("https://made-up-" + std::to_string(i) + ".example").c_str());
  }
  logging::setSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), RefusalLog::kMaxRemembered - 3 + 1) << "up to the bound, then one line";
  EXPECT_EQ(lines.back(), "[info] 256 refused origins and hosts logged; further ones are refused without a log line\n");
}

TEST_F(RouterTest, HealthReply) {
  // The query is cut off before routing, so a probe may append one.
  const Response w = call(router, "GET", "/health?probe=1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  // The whole body is compared, so a new version number has to be changed here too.
  EXPECT_EQ(w.body, "{\"status\":\"ok\",\"version\":\"0.4.0\"}\n");
}

TEST_F(RouterTest, PathsMatchExactly) {
  // A trailing slash, another letter case, an extra segment and a bare prefix are all unknown
  // paths. None is redirected to its near match.
  for (const char* path : {"/health/", "/status/extra", "/HEALTH", "/", "/enc/read", "/enc/sign/"}) {
    SCOPED_TRACE(path);
    const Response w = call(router, "GET", path);
    EXPECT_EQ(w.status, 404);
    // An unknown path is answered in plain text, unlike the other refusals, which are JSON error
    // objects.
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// No route carries a method: every token reaches the handler, which refuses
// anything but its own exactly (HEAD is not GET, method names keep case).
// /status must refuse before touching the card client (there is none here).
TEST_F(RouterTest, EveryMethodReachesTheHandler) {
  struct Case {
    const char* method;
    const char* path;
  };
  // "get" in small letters is refused because method names are compared with their case. The
  // /status cases run without a card client, so the method has to be checked before the client is
  // used.
  for (const Case& c : {Case{"HEAD", "/health"}, Case{"POST", "/health"}, Case{"get", "/health"},
                        Case{"PROPFIND", "/status"}, Case{"HEAD", "/status"}, Case{"DELETE", "/status"},
                        Case{"GET", "/enc/sign"}, Case{"PROPFIND", "/enc/read/certs"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    expectErrorObject(call(router, c.method, c.path), 405, "method not allowed");
  }
}

TEST_F(RouterTest, EncryptedRoutesAreRegistered) {
  for (const char* path : {"/enc/read/identity", "/enc/read/address", "/enc/read/person", "/enc/read/photo",
                           "/enc/read/certs", "/enc/read/evidence", "/enc/sign"}) {
    SCOPED_TRACE(path);
    // An empty body reaches the route's handler, which refuses it.
    expectErrorObject(call(router, "POST", path), 401, "invalid JSON");
  }
}

TEST(WriteError, MessageIsNotHtmlEscaped) {
  Response w;
  // A type set earlier must be replaced, since the body is JSON whatever the handler had planned
  // to send.
  w.headers.set("Content-Type", "text/html");
  writeError(w, 400, "a<b & c>d");
  expectErrorObject(w, 400, "a<b & c>d");
  // Searched in the raw text: the parsed message would look the same even if the characters had
  // been written as escapes.
  EXPECT_NE(w.body.find("\"a<b & c>d\""), std::string::npos);
}

TEST(TargetPath, Forms) {
  struct Case {
    const char* target;
    const char* path;
  };
  // The query and fragment are dropped, and the scheme and host of an absolute target go too; with
  // no path left the result is "/". Escapes are decoded, so %65 becomes "e" and %2F becomes a real
  // slash. A broken escape such as %zz or a cut-off %4 leaves the text as it came.
  for (const Case& c : {Case{"/status", "/status"}, Case{"/status?x=1#f", "/status"},
                        Case{"http://127.0.0.1:17654/health?x", "/health"}, Case{"HTTP://h", "/"},
                        Case{"/h%65alth", "/health"}, Case{"/a%2Fb", "/a/b"}, Case{"/bad%zz", "/bad%zz"},
                        Case{"/bad%4", "/bad%4"}, Case{"*", "*"}}) {
    EXPECT_EQ(targetPath(c.target), c.path) << c.target;
  }
}

TEST(Headers, CaseInsensitiveAndSetReplacesInPlace) {
  Headers h;
  h.add("X-A", "1");
  h.add("Vary", "a");
  h.add("x-a", "2");
  // With two entries under one name, get returns the first.
  EXPECT_EQ(h.get("x-A"), "1");
  h.set("X-a", "3");
  // Three entries became two: set writes to the first "X-A" and drops the later "x-a". The entry
  // keeps its place and its first spelling, so only the value changes. The size must be right
  // before entries are read by index.
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0], (std::pair<std::string, std::string>{"X-A", "3"}));
  EXPECT_EQ(h.entries()[1].first, "Vary");
  h.erase("VARY");
  EXPECT_FALSE(h.has("Vary"));
  // A missing header reads as "", so has() is needed to tell it from an empty one.
  EXPECT_EQ(h.get("missing"), "");
}

TEST(FormatTimeUTC, WholeSecondsInUTC) {
  using std::chrono::system_clock;
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(formatTimeUTC(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // The 999 ms are cut off, not rounded up to the next second.
  EXPECT_EQ(formatTimeUTC(system_clock::time_point{ms(1700000000999)}), "2023-11-14T22:13:20Z");
  // Times before 1970 go down to the earlier second. Cutting toward zero would turn -500 ms into
  // 00:00:00 of the next day.
  EXPECT_EQ(formatTimeUTC(system_clock::time_point{ms(-500)}), "1969-12-31T23:59:59Z");
}

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Unicode spaces are several bytes long: C2 A0 is the no-break space, E3 80 80 the ideographic
  // one and E2 80 8A the hair space. They must be removed as whole characters, so the C3 A9 at the
  // end of the café case stays whole. The lone 80 is no valid character and therefore no space,
  // and it is kept.
  for (const Case& c : {Case{"  Reader A  ", "Reader A"}, Case{"\t\n\v\f\r x \r\n", "x"},
                        Case{"\xc2\xa0x\xc2\xa0", "x"}, Case{"\xe3\x80\x80x\xe2\x80\x8a", "x"},
                        Case{"caf\xc3\xa9 ", "caf\xc3\xa9"}, Case{"   ", ""}, Case{"", ""},
                        Case{" \x80 ", "\x80"}}) {
    EXPECT_EQ(trimSpace(c.in), c.out) << '"' << c.in << '"';
  }
}

}  // namespace
}  // namespace velora::httpserver
