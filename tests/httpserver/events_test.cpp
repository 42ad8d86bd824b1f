// GET /events over the wire, on a feed the test drives: what a stream sends
// and when, the Host and origin rules of the plain routes, the limit of 32
// streams, a reader that stops reading, and the end of every stream when
// the server stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <map>
#include <mutex>
#include <vector>

#include "httpserver/server.hpp"
#include "logging/logging.hpp"
#include "served.hpp"
#include "test_client.hpp"

namespace velora::httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestClient;
using namespace std::chrono_literals;

// A feed that tells what the test pushes.
class FakeFeed final : public card::EventFeed {
 public:
  // Calls the listener with the present state and registers it under one hold of mu_, so a push on
  // another thread comes wholly before or wholly after: no update is lost or sent out of order.
  // The callable given to Subscription takes mu_ as well, so once it has returned no push is still
  // calling that listener.
  Subscription subscribe(Listener listener) override {
    std::lock_guard lock(mu_);
    listener(now_);
    const int id = next_++;
    listeners_.emplace(id, std::move(listener));
    return Subscription([this, id] {
      std::lock_guard lock(mu_);
      listeners_.erase(id);
    });
  }
  // Keeps only status and busy in now_, not the events: a later subscriber learns the state as it
  // stands without hearing of past changes. Listeners run on the caller's thread with mu_ held, so
  // one that blocked would hold up the push and the other listeners, and one that called back into
  // the feed would deadlock.
  void push(const card::CardUpdate& u) {
    std::lock_guard lock(mu_);
    now_.status = u.status;
    now_.busy = u.busy;
    for (auto& [id, l] : listeners_) l(u);
  }

 private:
  std::mutex mu_;
  card::CardUpdate now_;
  std::map<int, Listener> listeners_;
  int next_ = 0;
};

card::CardStatus present(std::string reader) {
  card::CardStatus st;
  st.readerPresent = st.tokenPresent = true;
  st.slot.emplace();
  st.slot->description = reader;
  // The spaces here and in the label are deliberate: the expected JSON has "ACS" and "BELPIC", so
  // the tests also check that the server trims these fields.
  st.slot->manufacturerID = " ACS ";
  st.token.emplace();
  st.token->label = "BELPIC ";
  st.token->manufacturerID = "Zetes";
  st.token->model = "eID";
  return st;
}

card::CardEvent inserted(std::string reader) {
  // Must come before the std::move below, since present() needs the reader's name too.
  auto st = present(reader);
  return card::CardEvent{card::EventKind::CardInserted, std::move(reader), st.slot, st.token};
}

// `extra` holds whole header lines, each with its own CRLF; the last CRLF in the format is the
// empty line that ends the head.
std::string get(std::string_view extra = "") {
  return fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", extra);
}

class EventsTest : public ::testing::Test {
 protected:
  // Has to run before port(), because `served` is empty until then. Port 0 lets the system pick a
  // free one, and the card client is null because the card state comes from the feed.
  void serve(config::Config c = config::Config{"127.0.0.1:0", "", "info"}) {
    api = New(std::move(c), nullptr, feed);
    served.emplace(api->Router(), "127.0.0.1:0", api->ServeOptions());
  }
  std::uint16_t port() { return served->port(); }

  // Declared first and so destroyed last: the server goes before the feed whose subscriptions
  // point back at it.
  std::shared_ptr<FakeFeed> feed = std::make_shared<FakeFeed>();
  std::shared_ptr<Server> api;
  std::optional<Served> served;
};

TEST_F(EventsTest, TheStatusAtOnceThenEachChangeAndTheStatusAfterIt) {
  serve();
  TestClient c(port());
  c.send(get("Origin: https://app.example\r\n"));
  const auto head = c.readHead();
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-store");
  EXPECT_EQ(head.header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_FALSE(head.has("Content-Length")) << "the stream ends with the connection";
  EXPECT_EQ(head.header("Connection"), "close");
  const std::string version = std::string("\"version\":\"") + Version + "\"";
  // The retry field has no brace, so this read runs through it to the end of the first status
  // event.
  EXPECT_EQ(c.readUntil("}\n\n"),
            "retry: 2000\n\nevent: status\ndata: {\"card_present\":false," + version + "}\n\n");

  const auto st = present("Reader A");
  const std::string card =
      "\"slot_description\":\"Reader A\",\"slot_manufacturer\":\"ACS\",\"token_label\":\"BELPIC\","
      "\"token_manufacturer\":\"Zetes\",\"token_model\":\"eID\"";
  // The steps share one connection and run in order; each read starts where the one before it
  // stopped.
  struct Step {
    const char* what;
    card::CardUpdate update;
    std::string sent;  // the change events, then the status
  } steps[] = {
      {"a card put in", {st, false, {inserted("Reader A")}},
       "event: card-inserted\ndata: {\"reader\":\"Reader A\"," + card + "}\n\n"
       "event: status\ndata: {\"card_present\":true," + card + "," + version + "}\n\n"},
      {"busy: the status as /status gives it then",
       {st, true, {{card::EventKind::CardBusy, "Reader A", st.slot, st.token}}},
       "event: card-busy\ndata: {\"reader\":\"Reader A\"," + card + "}\n\n"
       "event: status\ndata: {\"card_busy\":true,\"card_present\":true," + card + "," + version + "}\n\n"},
      {"a reader's events name only the reader",
       {card::CardStatus{}, false, {{card::EventKind::ReaderRemoved, "Reader A", st.slot, std::nullopt}}},
       "event: reader-removed\ndata: {\"reader\":\"Reader A\"}\n\n"
       "event: status\ndata: {\"card_present\":false," + version + "}\n\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    feed->push(s.update);
    // Only a status event ends with the version, so the read passes over the "}\n\n" that closes
    // the change event and returns both events together.
    EXPECT_EQ(c.readUntil(version + "}\n\n"), s.sent);
  }
  // A failing source: the error object /status answers with its 500.
  feed->push({Error("pkcs11: client closed"), false, {}});
  // The error object carries no version, so the plain end of an event is the mark here. The update
  // has no change events, which makes the status the first thing to arrive.
  auto failed = c.readUntil("}\n\n");
  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed,
              StartsWith("event: status\ndata: {\"error\":\"pkcs11: client closed\",\"status\":500,\"time_utc\":\""));
}

TEST_F(EventsTest, TheHostAndOriginRulesOfThePlainRoutes) {
  config::Config c{"127.0.0.1:0", "", "info"};
  c.AllowedOrigins = std::vector<std::string>{"https://app.example"};
  serve(c);
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string allowOrigin;  // "" for none
  } cases[] = {
      {"a listed origin", get("Origin: https://app.example\r\n"), 200, "https://app.example"},
      {"a local program", get(), 200, "*"},
      {"another origin", get("Origin: https://other.example\r\n"), 403, ""},
      {"a rebound name", "GET /events HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, ""},
      {"another method", "POST /events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405, "*"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new connection for each case, since a stream that was accepted keeps its connection. Only
    // the head is read below, because a 200 here has no end of body to wait for.
    TestClient client(port());
    client.send(k.request);
    const auto r = client.readHead();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), k.allowOrigin);
  }
}

TEST_F(EventsTest, ThirtyTwoStreamsThenA503UntilOneEnds) {
  serve();
  std::vector<std::unique_ptr<TestClient>> open;
  for (std::size_t i = 0; i < kMaxEventStreams; ++i) {
    open.push_back(std::make_unique<TestClient>(port()));
    open.back()->send(get());
    ASSERT_EQ(open.back()->readHead().status, 200) << i;
    // Waiting for the first event shows that this stream is running before the next one is opened.
    ASSERT_TRUE(open.back()->readUntil("}\n\n"));
  }
  TestClient refused(port());
  const auto r = refused.sendWhileReading(get("Origin: https://app.example\r\n"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_THAT(r.body, HasSubstr("{\"error\":\"too many event streams\",\"status\":503,\"time_utc\":"));

  // One reader goes; once the server has seen it go, another gets in.
  open.pop_back();
  int status = 0;
  // The server notices a closed connection in its own time, so a 503 is expected for a while. Each
  // refused client closes at the end of its turn, and the first 200 ends the loop.
  for (int attempt = 0; attempt < 2000 && status != 200; ++attempt) {
    auto again = std::make_unique<TestClient>(port());
    again->send(get());
    status = again->readHead().status;
    if (status == 200) open.push_back(std::move(again));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(EventsTest, AReaderThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The server may log from its own threads, hence the lock. The first 20 characters are cut so
  // that a line starts at its level, as dropped() compares it.
  logging::setSinkForTesting([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l.substr(20));
  });
  auto dropped = [&] {
    std::lock_guard lock(mu);
    const std::string line = "[info] http: a stream's reader fell too far behind; it was dropped\n";
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  serve();
  TestClient stalled(port()), reader(port());
  for (TestClient* c : {&stalled, &reader}) {
    c->send(get());
    ASSERT_EQ(c->readHead().status, 200);
  }
  // Large events, each read by the other reader before the next, until the
  // stalled reader's queue is full past the sockets' buffers.
  const std::string name(2000, 'r');
  std::mutex readMu;
  std::condition_variable readCv;
  int read = 0;  // the status events the reader has read
  // From here on only this thread reads from `reader`. The loop ends when readUntil fails, which
  // happens once the server closes the stream.
  std::thread reading([&] {
    while (reader.readUntil("event: status")) {
      std::lock_guard lock(readMu);
      ++read;
      readCv.notify_all();
    }
  });
  // The time limit turns a held-up reader into a test failure instead of a hang, and the predicate
  // covers a notification sent before the wait began.
  auto readAll = [&](int n) {
    std::unique_lock lock(readMu);
    return readCv.wait_for(lock, 20s, [&] { return read >= n; });
  };
  ASSERT_TRUE(readAll(1));
  int pushed = 0;
  for (; pushed < 100000 && !dropped(); ++pushed) {
    feed->push({present(name), false, {inserted(name)}});
    // The status sent on connecting counts as one, so after the first push (pushed = 0) the reader
    // must have seen 2. Waiting each time keeps this reader's queue short, so that only the
    // stalled one falls behind.
    ASSERT_TRUE(readAll(pushed + 2)) << "the reader is held up at " << pushed;
  }
  EXPECT_TRUE(dropped()) << pushed << " updates";
  TestClient health(port());
  health.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(health.read().status, 200);
  // Must come before the join: the reading thread leaves its loop only when its stream ends.
  served.reset();  // the server stops: the reader's stream ends
  reading.join();
  EXPECT_TRUE(stalled.readToClose()) << "the stalled stream was closed";
  // The sink refers to the locals `mu` and `lines`, so it is removed before they go out of scope.
  logging::setSinkForTesting(nullptr);
}

TEST_F(EventsTest, AStopEndsEveryStreamWithinItsDeadline) {
  serve();
  std::vector<std::unique_ptr<TestClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<TestClient>(port()));
    open.back()->send(get());
    ASSERT_EQ(open.back()->readHead().status, 200);
  }
  feed->push({present("Reader A"), false, {inserted("Reader A")}});
  const auto t0 = std::chrono::steady_clock::now();
  // The clients are still connected and have read only their heads, so the server has to end the
  // streams itself before the deadline, given as a point in time.
  EXPECT_TRUE(served->server().Shutdown(t0 + 5s));
  for (auto& c : open) {
    // Everything queued went out, then the end of the stream.
    auto rest = c->readToClose();
    ASSERT_TRUE(rest);
    EXPECT_THAT(*rest, HasSubstr("event: card-inserted"));
  }
}

}  // namespace
}  // namespace velora::httpserver
