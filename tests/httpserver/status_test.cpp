// /status against the fake PKCS#11 module.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "httpserver/server.hpp"
#include "logging/logging.hpp"
#include "support/fakep11_fixture.hpp"

namespace velora::httpserver {
namespace {

class StatusTest : public velora::testing::FakeP11Test {
 protected:
  void SetUp() override {
    FakeP11Test::SetUp();
    auto c = p11::Client::New(velora::testing::fakeModulePath());
    ASSERT_TRUE(c.ok()) << c.error().message();
    client = *c;
    router = New(config::Config{"127.0.0.1:0", velora::testing::fakeModulePath(), "info"}, client)->Router();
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

  std::shared_ptr<p11::Client> client;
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

}  // namespace
}  // namespace velora::httpserver
