// A fixture for the encrypted routes: a fake card, a shared key in the
// environment, the API's router, and the client side of the envelope.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "cryptobox/cryptobox.hpp"
#include "httpserver/server.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "secret/secret.hpp"
#include "support/fakep11_fixture.hpp"

namespace velora::httpserver::testing {

inline const codec::Bytes& testKey() {
  static const codec::Bytes key = [] {
    codec::Bytes k(32);
    for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
  }();
  return key;
}

class EncTest : public velora::testing::FakeP11Test {
 protected:
  void SetUp() override {
    FakeP11Test::SetUp();
    (void)platform::setEnv(secret::kKeyEnvVar, codec::base64Encode(testKey()));
    logging::setSinkForTesting([this](std::string_view l) { logLines.emplace_back(l.substr(l.find('['))); });
    fakep11::Slot s;
    s.id = 1;
    s.description = "Reader";
    s.token = fakep11::belgianCard("1234");
    fake().setSlots({s});
    auto c = p11::Client::New(velora::testing::fakeModulePath());
    ASSERT_TRUE(c.ok()) << c.error().message();
    client = *c;
    api = New(config::Config{"127.0.0.1:0", velora::testing::fakeModulePath(), "info"}, client);
    api->now = [this] { return clock; };
    router = api->Router();
  }
  void TearDown() override {
    if (client) (void)client->Close();
    logging::setSinkForTesting(nullptr);
    (void)platform::unsetEnv(secret::kKeyEnvVar);
    FakeP11Test::TearDown();
  }

  static std::int64_t unixNow() { return 1'700'000'000; }

  // The body of a request sealed under `aad`. Its nonce is noted, so that
  // open() can tell a reply to one of this test's requests.
  std::string seal(std::string_view aad, std::string_view payload) {
    auto env = cryptobox::EncryptAAD(testKey(), codec::asBytes(payload), codec::asBytes(aad));
    EXPECT_TRUE(env.ok());
    {
      std::lock_guard lock(sealedMu_);
      sealedNonces_.insert(env->NonceB64);
    }
    return nlohmann::json{{"nonce_b64", env->NonceB64}, {"ciphertext_b64", env->CiphertextB64}}.dump();
  }

  // The nonce of a sealed request body, as a reply echoes it.
  static std::string nonceOf(const std::string& body) {
    return nlohmann::json::parse(body).at("nonce_b64").get<std::string>();
  }

  Response post(std::string path, std::string body, std::string method = "POST") {
    Request r;
    r.method = std::move(method);
    r.target = r.path = std::move(path);
    r.body = std::move(body);
    Response w;
    router(r, w);
    return w;
  }

  // Seals {"op":op,"iat":now} for the route and posts it.
  Response call(const std::string& path, const std::string& op) {
    std::string payload = nlohmann::json{{"op", op}, {"iat", unixNow()}}.dump();
    return post(path, seal("req:" + path + ":" + op, payload));
  }

  // The plaintext of a sealed 200 reply, exactly as sealed.
  static std::string openRaw(const Response& w, std::string_view aad) {
    EXPECT_EQ(w.status, 200) << w.body;
    auto j = nlohmann::json::parse(w.body);
    cryptobox::Envelope env{j.at("nonce_b64").get<std::string>(), j.at("ciphertext_b64").get<std::string>()};
    auto plain = cryptobox::DecryptAAD(testKey(), &env, codec::asBytes(aad));
    EXPECT_TRUE(plain.ok()) << (plain ? "" : plain.error().message());
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
  }

  // The plaintext of a sealed 200 reply to one of this test's requests: its
  // "request_nonce_b64" must name a request sealed by seal(), and is taken
  // out, so that tests compare the rest of the reply as it stands.
  std::string open(const Response& w, std::string_view aad) {
    std::string plain = openRaw(w, aad);
    static constexpr std::string_view kKey = "\"request_nonce_b64\":\"";
    const auto at = plain.find(kKey);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no request_nonce_b64 in " << plain;
      return plain;
    }
    const auto valueEnd = plain.find('"', at + kKey.size());
    const std::string nonce = plain.substr(at + kKey.size(), valueEnd - at - kKey.size());
    {
      std::lock_guard lock(sealedMu_);
      EXPECT_TRUE(sealedNonces_.contains(nonce)) << "the reply answers no request of this test: " << nonce;
    }
    // The member and the comma that joins it to its neighbour.
    std::size_t from = at, to = valueEnd + 1;
    if (plain[to] == ',') {
      ++to;
    } else if (plain[from - 1] == ',') {
      --from;
    }
    plain.erase(from, to - from);
    return plain;
  }

  static void expectError(const Response& w, int status, const std::string& message) {
    EXPECT_EQ(w.status, status) << w.body;
    auto j = nlohmann::json::parse(w.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << w.body;
    EXPECT_EQ(j.value("error", ""), message);
    EXPECT_EQ(j.value("status", 0), status);
  }

  std::chrono::system_clock::time_point clock =
      std::chrono::system_clock::time_point(std::chrono::seconds(unixNow()));
  std::shared_ptr<p11::Client> client;
  std::shared_ptr<Server> api;
  Handler router;
  std::vector<std::string> logLines;

 private:
  std::mutex sealedMu_;  // requests may be sealed on several threads
  std::set<std::string> sealedNonces_;
};

}  // namespace velora::httpserver::testing
