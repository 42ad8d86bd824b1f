// What the sealed routes refuse beyond a bad envelope: a replay, an undated
// request where dates are required, and a missing key, told without detail.
#include <gmock/gmock.h>

#include <filesystem>

#include "enc_support.hpp"

namespace velora::httpserver {
namespace {

using testing::EncTest;
using namespace std::chrono_literals;

class Trust : public EncTest {
 protected:
  // A fresh API over the same card with the configuration changed.
  void configure(bool requireIat) {
    config::Config cfg{"127.0.0.1:0", velora::testing::fakeModulePath(), "info"};
    cfg.RequireIat = requireIat;
    api = New(cfg, client);
    api->now = [this] { return clock; };
    router = api->Router();
  }

  std::string signPayload(std::optional<std::int64_t> iat) {
    nlohmann::json j{{"op", "auth"}, {"tbs_b64", codec::base64Encode(codec::asBytes("hello"))},
                     {"digest_alg", "SHA256"}};
    if (iat) j["iat"] = *iat;
    return j.dump();
  }
};

// The same sealed request sent twice: the second is refused whichever route
// it is for, and the card is not asked again.
TEST_F(Trust, TheSameEnvelopeTwiceIsRefused) {
  struct Case {
    std::string path, aad, payload;
  } cases[] = {
      {"/enc/read/identity", "req:/enc/read/identity:read:identity",
       nlohmann::json{{"op", "read:identity"}, {"iat", unixNow()}}.dump()},
      {"/enc/read/photo", "req:/enc/read/photo:read:photo",
       nlohmann::json{{"op", "read:photo"}, {"iat", unixNow() + 299}}.dump()},  // dated ahead
      {"/enc/sign", "req:/enc/sign:auth", signPayload(unixNow())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string body = seal(c.aad, c.payload);
    EXPECT_EQ(post(c.path, body).status, 200);
    const auto callsBefore = fake().totalCalls();
    expectError(post(c.path, body), 401, "replayed request");
    // Still refused late in the window.
    clock += 290s;
    expectError(post(c.path, body), 401, "replayed request");
    EXPECT_EQ(fake().totalCalls(), callsBefore) << "the card is not asked";
    clock -= 290s;
    // A new envelope for the same request is a new request.
    EXPECT_EQ(post(c.path, seal(c.aad, c.payload)).status, 200);
  }
}

// Every card route's reply names the request it answers: the AAD is the same
// for every reply of a route, so only the echoed nonce tells a caller that a
// reply is not an older one handed back in its place.
TEST_F(Trust, EveryReplyEchoesItsRequestNonce) {
  fake().insertToken(1, fakep11::belgianCardWithEvidence("1234", fakep11::Generation::Applet18));
  struct Case {
    std::string path, aadOp, payload;
  } cases[] = {
      {"/enc/read/identity", "read:identity", R"({"op":"read:identity"})"},
      {"/enc/read/address", "read:address", R"({"op":"read:address"})"},
      {"/enc/read/person", "read:identity+address", R"({"op":"read:identity+address"})"},
      {"/enc/read/photo", "read:photo", R"({"op":"read:photo"})"},
      {"/enc/read/certs", "read:certs", R"({"op":"read:certs"})"},
      {"/enc/read/evidence", "read:evidence", R"({"op":"read:evidence","challenge_b64":")" +
                                                  codec::base64Encode(codec::Bytes(48, 7)) + "\"}"},
      {"/enc/sign", "auth", signPayload(std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Two requests alike but for their envelopes: each reply answers its own.
    const std::string first = seal("req:" + c.path + ":" + c.aadOp, c.payload);
    const std::string second = seal("req:" + c.path + ":" + c.aadOp, c.payload);
    ASSERT_NE(nonceOf(first), nonceOf(second));
    for (const std::string& body : {first, second}) {
      const auto reply = nlohmann::json::parse(openRaw(post(c.path, body), "resp:" + c.path + ":" + c.aadOp));
      EXPECT_EQ(reply.value("request_nonce_b64", ""), nonceOf(body));
    }
  }
}

// Undated requests: accepted again and again by default, refused when the
// configuration requires "iat". Absent, 0 and null all count as undated.
TEST_F(Trust, UndatedRequests) {
  struct Case {
    const char* name;
    bool requireIat;
    const char* payload;
    int status;
    const char* error;
  } cases[] = {
      {"absent, default", false, R"({"op":"read:identity"})", 200, ""},
      {"zero, default", false, R"({"op":"read:identity","iat":0})", 200, ""},
      {"absent, required", true, R"({"op":"read:identity"})", 401, "missing iat"},
      {"zero, required", true, R"({"op":"read:identity","iat":0})", 401, "missing iat"},
      {"null, required", true, R"({"op":"read:identity","iat":null})", 401, "missing iat"},
      {"dated, required", true, R"({"op":"read:identity","iat":1700000000})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.requireIat);
    const std::string body = seal("req:/enc/read/identity:read:identity", c.payload);
    const Response first = post("/enc/read/identity", body);
    if (c.status != 200) {
      expectError(first, c.status, c.error);
      continue;
    }
    EXPECT_EQ(first.status, 200) << first.body;
    // Undated envelopes are not remembered (they never go stale either):
    // the only thing that can stop their replay is requiring "iat".
    const bool dated = std::string_view(c.payload).find("1700000000") != std::string_view::npos;
    EXPECT_EQ(post("/enc/read/identity", body).status, dated ? 401 : 200);
  }
}

TEST_F(Trust, MissingKeyIsToldWithoutThePath) {
  ASSERT_TRUE(platform::unsetEnv(secret::kKeyEnvVar));
  const auto dir = std::filesystem::temp_directory_path() / "velora-trust-someuser" / ".config";
  const std::string shares = (dir / "key-shares.json").string();
  EXPECT_FALSE(secret::loadShares(shares));
  const Response w = post("/enc/read/identity", seal("req:/enc/read/identity:read:identity", R"({"op":"x"})"));
  expectError(w, 401, "key shares unavailable");
  EXPECT_THAT(w.body, ::testing::Not(::testing::HasSubstr("someuser")));
  // The person at the machine finds the path and the reason in the log.
  EXPECT_THAT(logLines, ::testing::Contains(::testing::AllOf(::testing::HasSubstr(shares),
                                                             ::testing::HasSubstr("key shares unavailable"))));
  secret::clearShares();
}

// The guard's memory is bounded: past its capacity the oldest nonce goes,
// and nothing dated at or before it gets in any more, so forgetting never
// lets a replay through.
TEST(ReplayGuard, BoundedWithoutLettingReplaysIn) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  ReplayGuard guard(600s, 3);
  EXPECT_TRUE(guard.admit("n1", 100, t0));
  EXPECT_TRUE(guard.admit("n2", 101, t0));
  EXPECT_TRUE(guard.admit("n3", 102, t0));
  EXPECT_FALSE(guard.admit("n2", 101, t0));
  EXPECT_TRUE(guard.admit("n4", 103, t0));  // n1 is forgotten: its date is now the floor
  EXPECT_EQ(guard.size(), 3u);
  EXPECT_FALSE(guard.admit("n1", 100, t0)) << "a forgotten nonce is still refused";
  EXPECT_FALSE(guard.admit("n5", 100, t0)) << "nothing at or below the floor";
  EXPECT_TRUE(guard.admit("n6", 104, t0));
  EXPECT_EQ(guard.size(), 3u);

  // Nonces go once kept long enough; by then their requests are stale.
  EXPECT_FALSE(guard.admit("n6", 104, t0 + 599s));
  EXPECT_TRUE(guard.admit("n7", 105, t0 + 600s));
  EXPECT_EQ(guard.size(), 1u);
}

}  // namespace
}  // namespace velora::httpserver
