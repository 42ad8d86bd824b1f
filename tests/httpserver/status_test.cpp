// /status against the fake PKCS#11 module.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.hpp"
#include "httpserver/server.hpp"
#include "logging/logging.hpp"
#include "support/fakep11_fixture.hpp"
#include "test_client.hpp"

namespace velora::httpserver {
namespace {

class StatusTest : public velora::testing::FakeP11Test {
 protected:
  void SetUp() override {
    FakeP11Test::SetUp();
    auto c = p11::Client::New(velora::testing::fakeModulePath());
    ASSERT_TRUE(c.ok()) << c.error().message();
    client = *c;
    api = New(config::Config{"127.0.0.1:0", velora::testing::fakeModulePath(), "info"}, client);
    router = api->Router();
  }
  void TearDown() override {
    if (client) (void)client->Close();
    FakeP11Test::TearDown();
  }

  Response get() {
    Request r;
    r.method = "GET";
    r.target = r.path = "/status";
    Response w;
    router(r, w);
    return w;
  }

  // A signature that sits in C_Sign, as one waiting for the PIN does; it
  // holds the card until the fake lets it go.
  std::future<Result<p11::SignResult>> blockedSignature() {
    fake().blockNextSign();
    auto signing = std::async(std::launch::async, [this] {
      return client->Sign(p11::AuthKeyID, codec::asBytes(std::string_view("m")), "SHA384", false);
    });
    EXPECT_TRUE(fake().waitSignEntered(std::chrono::seconds(20)));
    return signing;
  }

  std::shared_ptr<p11::Client> client;
  std::shared_ptr<Server> api;
  Handler router;
};

fakep11::Slot reader(std::optional<fakep11::Token> card = std::nullopt) {
  fakep11::Slot s;
  s.id = 1;
  s.description = "  ACS ACR38U  ";
  s.manufacturer = " ACS ";
  s.token = std::move(card);
  return s;
}

fakep11::Token paddedCard() {
  fakep11::Token t = fakep11::belgianCard("592123456789");
  t.label = " BELPIC ";
  t.model = "\tmodel ";
  t.manufacturer = " Zetes ";
  return t;
}

struct StatusCase {
  const char* name;
  std::vector<fakep11::Slot> slots;
  std::string body;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusReply : public StatusTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusReply, KeysFollowWhatTheClientReports) {
  fake().setSlots(GetParam().slots);
  const Response w = get();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, GetParam().body);
  expectNoLeaks();
}

fakep11::Slot tokenInfoFails() {
  auto s = reader(paddedCard());
  s.tokenInfoRv = CKR_DEVICE_ERROR;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusReply,
    ::testing::Values(
        StatusCase{"no_reader", {}, "{\"card_present\":false,\"version\":\"0.4.0\"}\n"},
        // A reader without card: its slot information is not reported.
        StatusCase{"reader_without_card", {reader()}, "{\"card_present\":false,\"version\":\"0.4.0\"}\n"},
        StatusCase{"card_present",
                   {reader(paddedCard())},
                   "{\"card_present\":true,\"slot_description\":\"ACS ACR38U\",\"slot_manufacturer\":\"ACS\","
                   "\"token_label\":\"BELPIC\",\"token_manufacturer\":\"Zetes\",\"token_model\":\"model\","
                   "\"version\":\"0.4.0\"}\n"},
        StatusCase{"token_info_unreadable",
                   {tokenInfoFails()},
                   "{\"card_present\":true,\"slot_description\":\"ACS ACR38U\",\"slot_manufacturer\":\"ACS\","
                   "\"version\":\"0.4.0\"}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusTest, ClosedClientIsA500WithItsMessage) {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::setSinkForTesting([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(client->Close().ok());
  const Response w = get();
  logging::setSinkForTesting({});

  EXPECT_EQ(w.status, 500);
  EXPECT_NE(w.body.find("\"error\":\"pkcs11: client closed\",\"status\":500,"), std::string::npos) << w.body;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[error] GET /status error: pkcs11: client closed"), std::string::npos) << lines[0];
}

constexpr char kCardBody[] =
    "\"card_present\":true,\"slot_description\":\"ACS ACR38U\",\"slot_manufacturer\":\"ACS\","
    "\"token_label\":\"BELPIC\",\"token_manufacturer\":\"Zetes\",\"token_model\":\"model\","
    "\"version\":\"0.4.0\"}\n";

// While a signature holds the card, /status answers after its wait from the
// last status seen, marked "card_busy"; the usual reply has no such key.
TEST_F(StatusTest, ABusyCardIsAnsweredFromTheLastStatusSeen) {
  struct Case {
    const char* name;
    bool seenBefore;  // a /status answered before the signature started
    std::string body;
  } cases[] = {
      {"seen before", true, std::string("{\"card_busy\":true,") + kCardBody},
      // Nothing seen yet: no card, as far as the helper knows.
      {"nothing seen", false, "{\"card_busy\":true,\"card_present\":false,\"version\":\"0.4.0\"}\n"},
  };
  constexpr int kRequests = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, the old one finalised first: they share one module.
    router = nullptr;
    api.reset();
    (void)client->Close();
    client.reset();
    fake().reset();
    fake().setSlots({reader(paddedCard())});
    auto fresh = p11::Client::New(velora::testing::fakeModulePath());
    ASSERT_TRUE(fresh.ok());
    client = *fresh;
    api = New(config::Config{"127.0.0.1:0", velora::testing::fakeModulePath(), "info"}, client);
    api->statusCardWait = std::chrono::milliseconds(20);
    router = api->Router();
    if (c.seenBefore) {
      EXPECT_EQ(get().body, std::string("{") + kCardBody);
    }

    auto signing = blockedSignature();
    std::vector<std::future<Response>> replies;
    for (int i = 0; i < kRequests; ++i) replies.push_back(std::async(std::launch::async, [this] { return get(); }));
    for (auto& reply : replies) {
      // Answered while the signature still holds the card.
      ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      const Response w = reply.get();
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, c.body);
    }
    fake().releaseSign();
    EXPECT_TRUE(signing.get().ok());
    // The card is free again: the usual reply, without "card_busy".
    EXPECT_EQ(get().body, std::string("{") + kCardBody);
    expectNoLeaks();
  }
}

// Over the wire, with fewer workers than requests: every /status is answered
// while the signature holds the card, those after the first wait without
// taking a worker, and /health is not held up by them.
TEST_F(StatusTest, ABusyCardHoldsNoRequestOverTheWire) {
  fake().setSlots({reader(paddedCard())});
  api->statusCardWait = std::chrono::milliseconds(50);
  Options options = api->ServeOptions();
  options.limits.maxWorkers = 2;
  options.limits.maxQueued = 32;
  HttpServer srv("127.0.0.1:0", api->Router(), options);
  std::thread serving([&] { (void)srv.ListenAndServe(); });
  auto port = srv.WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().message();

  auto signing = blockedSignature();
  Request status;
  status.method = "GET";
  status.target = status.path = "/status";
  EXPECT_FALSE(api->runsInline(status)) << "the signature has only just taken the card";
  // One /status that waits its bound: the card has been held that long now,
  // and the next ones are answered on the I/O thread without a worker.
  EXPECT_EQ(get().status, 200);
  EXPECT_TRUE(api->runsInline(status));
  constexpr int kRequests = 12;
  std::vector<std::unique_ptr<testing::TestClient>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<testing::TestClient>(*port));
    clients.back()->send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  testing::TestClient health(*port);
  health.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(health.read().status, 200);
  for (auto& c : clients) {
    const testing::Reply r = c->read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"card_busy\":true,\"card_present\":false,\"version\":\"0.4.0\"}\n");
  }
  fake().releaseSign();
  EXPECT_TRUE(signing.get().ok());
  EXPECT_FALSE(api->runsInline(status));
  EXPECT_TRUE(srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)).ok());
  serving.join();
}

}  // namespace
}  // namespace velora::httpserver
