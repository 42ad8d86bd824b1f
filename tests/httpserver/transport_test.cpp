// The HTTP transport over real sockets on ephemeral ports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "httpserver/server.hpp"
#include "httpserver/transport.hpp"
#include "logging/logging.hpp"
#include "support/gate.hpp"
#include "served.hpp"
#include "test_client.hpp"

namespace velora::httpserver {
namespace {

using testing::Reply;
using testing::TestClient;
using namespace std::chrono_literals;

std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Describes what the handler received: method, path, body size, truncation
// and a hash of the body bytes.
void echo(const Request& r, Response& w) {
  w.headers.set("Content-Type", "text/plain");
  w.body = fmt::format("{} {} {} {} {:08x}", r.method, r.path, r.body.size(), r.bodyTruncated, fnv1a(r.body));
}

std::string echoed(std::string_view method, std::string_view path, std::string_view body, bool truncated) {
  return fmt::format("{} {} {} {} {:08x}", method, path, body.size(), truncated, fnv1a(body));
}

// A handler that stays inside until released.
struct Gate {
  velora::testing::Gate entered;
  velora::testing::Gate release;
  Handler handler() {
    return [this](const Request& r, Response& w) {
      if (r.path == "/block") {
        entered.open();
        (void)release.wait(std::chrono::minutes(2));  // longer than any test holds it
      }
      echo(r, w);
    };
  }
};

std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", path, extra);
}

TEST(Transport, KeepAliveServesEveryMethodAndHeadGetsNoBody) {
  Served s(echo);
  ASSERT_EQ(s.listenError(), "");
  TestClient c(s.port());
  ASSERT_TRUE(c.connected());

  c.send(get("/echo?x=1"));
  Reply r = c.read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, echoed("GET", "/echo", "", false));
  EXPECT_NE(r.header("Connection"), "close");
  EXPECT_TRUE(r.has("Date"));

  // HEAD reaches the handler and announces the length without a body: if a
  // body went out, the next reply on this connection would not parse.
  c.send("HEAD /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  r = c.read(/*head=*/true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(echoed("HEAD", "/echo", "", false).size()));

  c.send("PROPFIND /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, echoed("PROPFIND", "/echo", "", false));

  // Pipelined requests are answered in order.
  c.send(get("/one") + get("/two"));
  EXPECT_EQ(c.read().body, echoed("GET", "/one", "", false));
  EXPECT_EQ(c.read().body, echoed("GET", "/two", "", false));
}

TEST(Transport, ExpectContinueIsAnsweredBeforeTheBody) {
  Served s(echo);
  TestClient c(s.port());
  c.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  const Reply interim = c.read();
  ASSERT_TRUE(interim.ok);
  EXPECT_EQ(interim.status, 100);
  c.send("hello");
  const Reply r = c.read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, echoed("POST", "/echo", "hello", false));
}

struct BodyCase {
  const char* name;
  const char* method;
  std::size_t size;
  bool chunked;
  std::size_t seen;  // bytes the handler gets
  bool truncated;
  bool closes;  // the connection ends after the reply
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BodyLimit : public ::testing::TestWithParam<BodyCase> {};

std::string withBody(const BodyCase& c, const std::string& body) {
  std::string req = fmt::format("{} /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n", c.method);
  if (!c.chunked) return req + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
  req += "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 300000) {
    const auto part = body.substr(at, 300000);
    req += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  return req + "0\r\n\r\n";
}

TEST_P(BodyLimit, HandlerGetsAtMostTheLimit) {
  const BodyCase& c = GetParam();
  Served s(echo);
  TestClient client(s.port());
  const std::string body = pattern(c.size);

  const Reply r = client.sendWhileReading(withBody(c, body));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, echoed(c.method, "/echo", std::string_view(body).substr(0, c.seen), c.truncated));
  if (c.closes) {
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(client.closedByServer());
  } else {
    EXPECT_NE(r.header("Connection"), "close");
    client.send(get("/again"));
    EXPECT_EQ(client.read().body, echoed("GET", "/again", "", false));
  }
}

constexpr std::size_t kMiB = 1048576;

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyLimit,
    ::testing::Values(BodyCase{"small", "POST", 5, false, 5, false, false},
                      BodyCase{"exactly_limit", "POST", kMiB, false, kMiB, false, false},
                      BodyCase{"exactly_limit_chunked", "POST", kMiB, true, kMiB, false, false},
                      BodyCase{"one_over_chunked", "POST", kMiB + 1, true, kMiB, true, true},
                      BodyCase{"twice_limit", "POST", 2 * kMiB, false, kMiB, true, true},
                      // Only POST bodies are read; another method's body is left unread.
                      BodyCase{"get_with_body", "GET", 5, false, 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Transport, MalformedOrOversizedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"header_over_limit", get("/echo", "X-Big: " + std::string(kMaxHeaderBytes, 'x') + "\r\n"), 431},
      {"bad_request_line", "NOT A REQUEST\r\n\r\n", 400},
      {"bad_chunk", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  Served s(echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(s.port());
    const Reply r = client.sendWhileReading(c.request);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(client.closedByServer());
  }
  // A large header under the limit is fine.
  TestClient client(s.port());
  const Reply r = client.sendWhileReading(get("/echo", "X-Big: " + std::string(kMaxHeaderBytes / 2, 'x') + "\r\n"));
  EXPECT_EQ(r.status, 200);
}

// The connection's first read takes at most 1 KiB: a header padded past it
// arrives in two reads or more.
const std::string kPastFirstRead = "X-Pad: " + std::string(1500, 'p') + "\r\n";

// A body in a coding other than chunked alone has no known end: read on, the
// server would take the body for the next request (request smuggling). Such a
// request gets 501 and the connection closes, whether it came after another
// in the same packet or its header came in pieces; what followed is never
// answered.
TEST(Transport, TransferCodingsOtherThanChunkedGet501AndClose) {
  const std::string smuggled = get("/smuggled");
  const struct Case {
    const char* name;
    std::string fields;  // the Transfer-Encoding lines
  } cases[] = {
      {"a coding named like chunked", "Transfer-Encoding: xchunked\r\n"},
      {"chunked as a prefix", "Transfer-Encoding: chunkedx\r\n"},
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"chunked, then another", "Transfer-Encoding: chunked, gzip\r\n"},
      {"another, then chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n"},
      {"empty", "Transfer-Encoding: \r\n"},
      {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"beside a length", "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n"},
  };
  Served s(echo);
  for (const Case& c : cases) {
    for (const std::string& pad : {std::string(), kPastFirstRead}) {
      for (const char* method : {"POST", "GET"}) {
        SCOPED_TRACE(fmt::format("{}, {}{}", c.name, method, pad.empty() ? "" : ", header in pieces"));
        TestClient client(s.port());
        const std::string bad = fmt::format("{} /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n{}{}\r\n", method, pad, c.fields);
        // The "body" is a request of its own.
        client.send(get("/before") + bad + smuggled);
        Reply r = client.read();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.body, echoed("GET", "/before", "", false));
        r = client.read();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 501);
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_TRUE(client.closedByServer()) << "nothing more is answered";
      }
    }
  }
  // Chunked alone is read, in any case and with blanks around it.
  for (const char* coding : {"chunked", "Chunked", " CHUNKED\t"}) {
    SCOPED_TRACE(coding);
    TestClient client(s.port());
    client.send(fmt::format("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding:{}\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                            coding) +
                get("/after"));
    EXPECT_EQ(client.read().body, echoed("POST", "/echo", "hello", false));
    EXPECT_EQ(client.read().body, echoed("GET", "/after", "", false));
  }
}

TEST(Transport, ListenErrorsAreReturned) {
  struct Case {
    std::string addr;
    std::string message;
  };
  const Case cases[] = {
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Served s(echo, c.addr);
    EXPECT_EQ(s.listenError(), c.message);
    const auto r = s.served();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }

  Served first(echo);
  const std::string addr = fmt::format("127.0.0.1:{}", first.port());
  Served second(echo, addr);
  EXPECT_EQ(second.listenError().rfind("listen tcp " + addr + ": bind: ", 0), 0u) << second.listenError();
}

TEST(Transport, RouterRepliesOverTheWire) {
  Served s(New(config::Config{"127.0.0.1:0", "", "info"}, nullptr)->Router());
  TestClient c(s.port());
  c.send("OPTIONS /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://app.example\r\n\r\n");
  Reply r = c.read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.has("Content-Length"));
  EXPECT_FALSE(r.has("Content-Type"));
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://app.example");

  c.send(get("/health/"));
  r = c.read();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");

  c.send("HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  r = c.read(/*head=*/true);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  c.send(get("/health"));
  r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"version\":\"0.4.0\"}\n");

  // A rebound name gets nowhere, /status included (there is no card client
  // here to reach), and the connection stays usable.
  for (const char* path : {"/status", "/health"}) {
    SCOPED_TRACE(path);
    c.send(fmt::format("GET {} HTTP/1.1\r\nHost: evil.example:17654\r\n\r\n", path));
    r = c.read();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.rfind("{\"error\":\"host not allowed\",\"status\":403,", 0), 0u) << r.body;
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
  }
  c.send(get("/health"));
  EXPECT_EQ(c.read().status, 200);
}

// An absolute-form target names the host the request is for: another host
// there is refused like a rebound Host, and so is one the Host does not
// agree with, between good requests in one packet and with the header in
// pieces. The connection stays usable, as for a rebound Host.
TEST(Transport, AnAbsoluteTargetNamingAnotherHostIsRefused) {
  Served s(New(config::Config{"127.0.0.1:0", "", "info"}, nullptr)->Router());
  const std::string ours = fmt::format("127.0.0.1:{}", s.port());
  const struct Case {
    const char* name;
    std::string target;
    std::string host;
    int status;
  } cases[] = {
      {"another host", "http://evil.example/health", "127.0.0.1", 403},
      {"another host, same port", fmt::format("http://evil.example:{}/health", s.port()), ours, 403},
      {"userinfo", fmt::format("http://{}@evil.example/health", ours), ours, 403},
      {"no authority", "http:///health", ours, 403},
      {"loopback, Host another loopback name", fmt::format("http://localhost:{}/health", s.port()), ours, 403},
      {"loopback, Host rebound", fmt::format("http://{}/health", ours), "evil.example", 403},
      {"loopback, Host the same", fmt::format("http://{}/health", ours), ours, 200},
      {"loopback in capitals, Host the same", fmt::format("HTTP://LOCALHOST:{}/health", s.port()),
       fmt::format("localhost:{}", s.port()), 200},
  };
  for (const Case& c : cases) {
    for (const std::string& pad : {std::string(), kPastFirstRead}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, pad.empty() ? "" : ", header in pieces"));
      TestClient client(s.port());
      client.send(get("/health") +
                  fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", c.target, c.host, pad) + get("/health"));
      EXPECT_EQ(client.read().status, 200);
      const Reply r = client.read();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(r.body.rfind("{\"error\":\"host not allowed\",\"status\":403,", 0), 0u) << r.body;
        EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
      }
      EXPECT_EQ(client.read().status, 200);
    }
  }
}

TEST(Transport, ShutdownWaitsForTheRequestInProgress) {
  Gate gate;
  Served s(gate.handler());
  TestClient idle(s.port());
  idle.send(get("/echo"));
  ASSERT_EQ(idle.read().status, 200);

  TestClient busy(s.port());
  busy.send(get("/block"));
  ASSERT_TRUE(gate.entered.wait());

  auto stopped = std::async(std::launch::async,
                            [&] { return s.server().Shutdown(std::chrono::steady_clock::now() + 60s); });
  const auto served = s.served();
  ASSERT_FALSE(served.ok());
  EXPECT_TRUE(served.error().is(ErrServerClosed()));
  EXPECT_EQ(served.error().message(), "http: Server closed");

  // The idle connection and the listener go at once; the busy request holds
  // the shutdown until it has been answered.
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_FALSE(TestClient(s.port()).connected());
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);

  gate.release.open();
  const Reply r = busy.read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(stopped.get().ok());
}

TEST(Transport, ShutdownDeadlineAndRepeatedShutdown) {
  Gate gate;
  Served s(gate.handler());
  TestClient busy(s.port());
  busy.send(get("/block"));
  ASSERT_TRUE(gate.entered.wait());

  const auto late = s.server().Shutdown(std::chrono::steady_clock::now());
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(ErrDeadlineExceeded()));
  EXPECT_EQ(late.error().message(), "context deadline exceeded");

  // The request still finishes and is answered after the failed shutdown.
  gate.release.open();
  EXPECT_EQ(busy.read().status, 200);
  EXPECT_TRUE(s.server().Shutdown(std::chrono::steady_clock::now() + 60s).ok());
  // Nothing left to wait for: a deadline already past does not matter.
  EXPECT_TRUE(s.server().Shutdown(std::chrono::steady_clock::now()).ok());
  EXPECT_TRUE(s.served().error().is(ErrServerClosed()));
}

TEST(Transport, SamePortBindsAgainRightAfterShutdown) {
  std::uint16_t port = 0;
  {
    Served s(echo);
    port = s.port();
    TestClient c(port);
    // The server closes first, leaving its side of the connection in TIME_WAIT.
    c.send(get("/echo", "Connection: close\r\n"));
    EXPECT_EQ(c.read().header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  Served again(echo, fmt::format("127.0.0.1:{}", port));
  ASSERT_EQ(again.listenError(), "");
  EXPECT_EQ(again.port(), port);
  TestClient c(port);
  c.send(get("/echo"));
  EXPECT_EQ(c.read().status, 200);
}

TEST(Transport, ShutdownBeforeListeningEndsServing) {
  HttpServer srv("127.0.0.1:0", echo);
  EXPECT_TRUE(srv.Shutdown(std::chrono::steady_clock::now()).ok());
  const auto r = srv.ListenAndServe();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrServerClosed()));
  EXPECT_FALSE(srv.WaitListening().ok());
}

// The API's refusals (error objects with CORS), with limits set by the test;
// every request goes to a worker, as the test handlers are not the API's.
Options apiOptions(Limits limits = {}) {
  Options o = New(config::Config{"127.0.0.1:0", "", "info"}, nullptr)->ServeOptions();
  o.limits = limits;
  o.runsInline = nullptr;
  return o;
}

void expectErrorObject(const Reply& r, int status, const std::string& message, const std::string& origin) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.body.rfind(fmt::format("{{\"error\":\"{}\",\"status\":{},\"time_utc\":\"", message, status), 0), 0u)
      << r.body;
}

TEST(Transport, PastItsWorkersTheServerAnswers503AndInlineRepliesGoOn) {
  velora::testing::Gate entered, release;
  Handler h = [&](const Request& r, Response& w) {
    if (r.path == "/block") {
      entered.open();
      (void)release.wait(std::chrono::minutes(2));
    }
    echo(r, w);
  };
  Options o = apiOptions({.maxWorkers = 1, .maxQueued = 0});
  o.runsInline = [](const Request& r) { return r.path == "/quick"; };
  Served s(h, "127.0.0.1:0", o);

  TestClient busy(s.port()), refused(s.port()), quick(s.port());
  busy.send(get("/block"));
  ASSERT_TRUE(entered.wait());
  refused.send(get("/refused", "Origin: https://app.example\r\n"));
  const Reply r = refused.read();
  ASSERT_TRUE(r.ok);
  expectErrorObject(r, 503, "server busy", "https://app.example");

  // The only worker waits, yet an inline request is answered.
  quick.send(get("/quick"));
  EXPECT_EQ(quick.read().body, echoed("GET", "/quick", "", false));
  EXPECT_EQ(s.server().Workers(), 1u);

  release.open();
  EXPECT_EQ(busy.read().status, 200);
}

TEST(Transport, ServerRefusalsAreTheApisErrorObjects) {
  Handler h = [](const Request& r, Response& w) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    echo(r, w);
  };
  Served s(h, "127.0.0.1:0", apiOptions());
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* message;
    bool closes;
  };
  const Case cases[] = {
      {"handler_throws", get("/throw", "Origin: https://app.example\r\n"), 500, "internal error", false},
      {"header_over_limit", get("/echo", "X-Big: " + std::string(kMaxHeaderBytes, 'x') + "\r\n"), 431,
       "request header too large", true},
      {"bad_request_line", "NOT A REQUEST\r\n\r\n", 400, "malformed request", true},
      {"unsupported_coding", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n", 501,
       "transfer encoding not supported", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(s.port());
    const Reply r = client.sendWhileReading(c.request);
    ASSERT_TRUE(r.ok);
    expectErrorObject(r, c.status, c.message, c.status == 500 ? "https://app.example" : "*");
    if (c.closes) {
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

TEST(Transport, OverLongOriginGetsAnErrorObject) {
  auto api = New(config::Config{"127.0.0.1:0", "", "info"}, nullptr);
  Served s(api->Router(), "127.0.0.1:0", api->ServeOptions());
  for (std::size_t size : {kMaxOriginBytes + 1, std::size_t{65535}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    TestClient c(s.port());
    c.send(get("/health", "Origin: https://" + std::string(size, 'a') + "\r\n"));
    const Reply r = c.read();
    ASSERT_TRUE(r.ok);
    expectErrorObject(r, 400, "origin too long", "*");
    EXPECT_FALSE(r.has("Vary"));
    // The connection stays usable.
    c.send(get("/health", "Origin: https://app.example\r\n"));
    EXPECT_EQ(c.read().header("Access-Control-Allow-Origin"), "https://app.example");
  }
}

TEST(Transport, AClientThatNeverReadsIsDisconnected) {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::setSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // More than any socket buffer takes, so the write must wait for the reader.
  velora::testing::Gate answered;
  Handler big = [&](const Request&, Response& w) {
    w.headers.set("Content-Type", "application/json");
    w.body.assign(std::size_t{128} << 20, ' ');
    answered.open();
  };
  Options o;
  o.timeouts.write = 300ms;
  Served s(big, "127.0.0.1:0", o);
  TestClient c(s.port());
  c.send(get("/big"));
  ASSERT_TRUE(answered.wait());
  // Graceful shutdown waits for connections with a request in progress: it
  // succeeds only because the write timed out and the connection went.
  EXPECT_TRUE(s.server().Shutdown(std::chrono::steady_clock::now() + 60s).ok());
  logging::setSinkForTesting(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[error] write JSON: "), std::string::npos) << lines[0];
}

// Dropping the server without a Shutdown stops accepting, but the request in
// progress is still answered; then the server's state ends with its I/O
// thread, which holds it last and so must not join itself.
TEST(Transport, AServerDroppedWithARequestInProgressAnswersItThenEnds) {
  velora::testing::Gate entered, release, destroyed;
  auto sentinel = std::shared_ptr<void>(nullptr, [&](void*) { destroyed.open(); });
  Handler h = [&, sentinel](const Request& r, Response& w) {
    if (r.path == "/block") {
      entered.open();
      (void)release.wait(std::chrono::minutes(2));
    }
    echo(r, w);
  };
  sentinel.reset();  // the handler, and so the server's state, holds it now
  auto srv = std::make_unique<HttpServer>("127.0.0.1:0", std::move(h));
  std::thread listen([&srv, server = srv.get()] { (void)server->ListenAndServe(); });
  const auto port = srv->WaitListening();
  ASSERT_TRUE(port.ok());
  TestClient busy(*port);
  busy.send(get("/block"));
  ASSERT_TRUE(entered.wait());

  srv.reset();
  listen.join();
  EXPECT_FALSE(destroyed.wait(0s));
  release.open();
  const Reply r = busy.read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(destroyed.wait());
}

// A failure inside a handler's failure path (here the refusal writer itself
// throws something that is not a std::exception) must not leave the worker
// or the I/O thread: the client still gets a plain 500.
TEST(Transport, AThrowingFailureReplyStillAnswers500) {
  Handler h = [](const Request& r, Response&) {
    if (r.path.ends_with("/std")) throw std::runtime_error("boom");
    throw 42;
  };
  Options o;
  o.runsInline = [](const Request& r) { return r.path.starts_with("/inline"); };
  o.failure = [](const Request&, Response&, int, std::string_view) { throw 7; };
  Served s(h, "127.0.0.1:0", o);
  for (const char* path : {"/inline/std", "/inline/other", "/worker/std", "/worker/other"}) {
    SCOPED_TRACE(path);
    TestClient c(s.port());
    c.send(get(path));
    const Reply r = c.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "internal error\n");
  }
}

TEST(Transport, ConnectionLimitClosesTheLongestIdleThenRefuses) {
  std::atomic<int> inside{0};
  velora::testing::Gate bothInside, release;
  Handler h = [&](const Request& r, Response& w) {
    if (r.path == "/block") {
      if (++inside == 2) bothInside.open();
      (void)release.wait(std::chrono::minutes(2));
    }
    echo(r, w);
  };
  Served s(h, "127.0.0.1:0", apiOptions({.maxConnections = 2}));
  TestClient oldest(s.port()), newer(s.port());
  for (TestClient* c : {&oldest, &newer}) {
    c->send(get("/echo"));
    ASSERT_EQ(c->read().status, 200);
  }
  TestClient third(s.port());
  third.send(get("/echo"));
  EXPECT_EQ(third.read().status, 200);
  EXPECT_TRUE(oldest.closedByServer());

  // With no connection idle, a new one is refused.
  newer.send(get("/block"));
  third.send(get("/block"));
  ASSERT_TRUE(bothInside.wait());
  TestClient fourth(s.port());
  const Reply r = fourth.read();
  ASSERT_TRUE(r.ok);
  expectErrorObject(r, 503, "server busy", "*");
  EXPECT_TRUE(fourth.closedByServer());
  release.open();
  EXPECT_EQ(newer.read().status, 200);
  EXPECT_EQ(third.read().status, 200);
}

// A request that reaches an idle connection in the same turn of the I/O
// thread as a newcomer that evicts it: its read may already have completed
// when the connection is closed. Its handler runs only if its client gets
// the reply; a connection already dropped runs nothing. The I/O thread is
// held by an inline request while both arrive.
TEST(Transport, AnEvictedConnectionRunsNoRequest) {
  velora::testing::Gate held, release;
  std::atomic<int> cardRequests{0};
  Handler h = [&](const Request& r, Response& w) {
    if (r.path == "/hold") {
      held.open();
      (void)release.wait(std::chrono::minutes(2));
    }
    if (r.path == "/card") ++cardRequests;
    echo(r, w);
  };
  Options o = apiOptions({.maxConnections = 1});
  o.runsInline = [](const Request&) { return true; };
  Served s(h, "127.0.0.1:0", o);
  TestClient first(s.port());
  first.send(get("/hold"));
  ASSERT_TRUE(held.wait());
  TestClient newcomer(s.port());
  ASSERT_TRUE(newcomer.connected());
  first.send(get("/card"));
  release.open();

  EXPECT_EQ(first.read().status, 200);  // the reply to /hold
  const Reply card = first.read();
  newcomer.send(get("/echo"));
  const Reply other = newcomer.read();
  // Either /card was served before the newcomer came in, or the connection
  // was evicted first and the newcomer served.
  if (card.ok) {
    EXPECT_EQ(card.body, echoed("GET", "/card", "", false));
  } else {
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(cardRequests.load(), 0) << "the evicted connection's request ran";
  }
}

TEST(Transport, BufferedRequestBytesStayWithinTheBudget) {
  Served s(echo, "127.0.0.1:0", apiOptions({.bufferBudget = 64 * 1024}));
  // A header this large would take more than the budget while it arrives.
  TestClient hog(s.port());
  const Reply r = hog.sendWhileReading(get("/echo", "X-Big: " + std::string(256 * 1024, 'x') + "\r\n"));
  ASSERT_TRUE(r.ok);
  expectErrorObject(r, 503, "server busy", "*");
  EXPECT_TRUE(hog.closedByServer());
  // What the hog held is given back: a request within the budget is served.
  TestClient fine(s.port());
  fine.send(get("/echo", "X-Big: " + std::string(40 * 1024, 'x') + "\r\n"));
  EXPECT_EQ(fine.read().status, 200);
}

}  // namespace
}  // namespace velora::httpserver

namespace velora::httpserver {
namespace {

// A reply that stays open: its body first, then what the producer sends from
// its own thread, a heartbeat while it sends nothing, and the end when it
// closes. A HEAD request gets the header alone.
TEST(Transport, AStreamingReplyGoesOnUntilItsProducerCloses) {
  std::shared_ptr<StreamBody> body;
  velora::testing::Gate opened;
  Handler h = [&](const Request&, Response& w) {
    w.headers.set("Content-Type", "text/event-stream");
    w.body = "first\n";
    body = std::make_shared<StreamBody>(1024, "beat\n", 20ms);
    w.stream = body;
    opened.open();
  };
  Options o;
  o.runsInline = [](const Request&) { return true; };
  Served s(h, "127.0.0.1:0", o);
  TestClient c(s.port());
  c.send(get("/stream"));
  const Reply head = c.readHead();
  ASSERT_TRUE(head.ok);
  EXPECT_FALSE(head.has("Content-Length"));
  EXPECT_EQ(c.readUntil("first\n"), "first\n");
  ASSERT_TRUE(opened.wait());
  EXPECT_EQ(c.readUntil("beat\n"), "beat\n") << "nothing sent: a heartbeat";
  ASSERT_TRUE(body->send("second\n"));
  ASSERT_TRUE(c.readUntil("second\n"));
  body->close();
  EXPECT_FALSE(body->send("late\n"));
  auto rest = c.readToClose();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->find("late"), std::string::npos);

  TestClient head2(s.port());
  head2.send("HEAD /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(head2.read(/*head=*/true).status, 200);
}

}  // namespace
}  // namespace velora::httpserver
