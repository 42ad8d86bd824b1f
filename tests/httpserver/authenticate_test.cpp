// The page's origin in the replies of every card route, /enc/authenticate's
// token and refusals, and the bound of a wait for a busy card on the two
// routes that sign.
#include <gmock/gmock.h>

#include <future>

#include "enc_support.hpp"
#include "platform/crypto.hpp"

namespace velora::httpserver {
namespace {

using ::testing::Contains;
using testing::EncTest;
using fakep11::Generation;

constexpr const char* kOrigin = "https://app.example.be";
// 32 bytes of base64, as a server's nonce.
constexpr const char* kChallenge = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class Origins : public EncTest {
 protected:
  Response postFrom(const std::optional<std::string>& origin, const std::string& path, const std::string& op,
                    nlohmann::json payload = nlohmann::json::object()) {
    payload["op"] = op;
    payload["iat"] = unixNow();
    Request r;
    r.method = "POST";
    r.target = r.path = path;
    r.body = seal("req:" + path + ":" + op, payload.dump());
    if (origin) r.headers.add("Origin", *origin);
    Response w;
    router(r, w);
    return w;
  }
  Response authenticate(const std::optional<std::string>& origin, nlohmann::json payload = {{"challenge", kChallenge}}) {
    return postFrom(origin, "/enc/authenticate", "authenticate", std::move(payload));
  }
  static nlohmann::json opened(const Response& w, const std::string& path, const std::string& op) {
    return nlohmann::json::parse(openRaw(w, "resp:" + path + ":" + op));
  }
  void insert(Generation g) { fake().insertToken(1, fakep11::belgianCardWithEvidence("592123456789", g)); }
};

// What a site's server compares with its own origin: the Origin header as
// the allow-list reads it, on every card route, and nothing from a program.
TEST_F(Origins, EveryCardRouteNamesThePageThatAsked) {
  insert(Generation::Applet18);
  struct Route {
    const char* path;
    const char* op;
    nlohmann::json payload;
  };
  const Route routes[] = {
      {"/enc/read/identity", "read:identity", nlohmann::json::object()},
      {"/enc/read/address", "read:address", nlohmann::json::object()},
      {"/enc/read/person", "read:identity+address", nlohmann::json::object()},
      {"/enc/read/photo", "read:photo", nlohmann::json::object()},
      {"/enc/read/certs", "read:certs", nlohmann::json::object()},
      {"/enc/read/evidence", "read:evidence", nlohmann::json::object()},
      {"/enc/sign", "auth", {{"tbs_b64", "aGk="}}},
      {"/enc/authenticate", "authenticate", {{"challenge", kChallenge}}},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.path);
    // A sign-in takes the origin only exactly as browsers write it.
    const bool signIn = std::string_view(r.path) == "/enc/authenticate";
    auto j = opened(postFrom(signIn ? kOrigin : "https://App.Example.BE/", r.path, r.op, r.payload), r.path, r.op);
    EXPECT_EQ(j.value("request_origin", ""), kOrigin);
    if (signIn) continue;  // needs an origin
    auto local = opened(postFrom(std::nullopt, r.path, r.op, r.payload), r.path, r.op);
    EXPECT_FALSE(local.contains("request_origin")) << local.dump();
  }
  expectNoLeaks();
}

// The token of each card: its own certificate, the algorithm its key
// calls for, and the card asked to sign exactly hash(origin) || hash(challenge).
TEST_F(Origins, TheTokenFollowsTheCardsKey) {
  struct Case {
    Generation card;
    const char* algorithm;
    bool sha384;
    std::size_t signatureBytes;  // RSA-2048, or raw r || s of P-384
  } cases[] = {{Generation::Applet17, "RS256", false, 256}, {Generation::Applet18, "ES384", true, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    // A client of its own for each card: a client learns a card's
    // mechanisms once.
    insert(c.card);
    (void)client->Close();
    auto fresh = p11::Client::New(velora::testing::fakeModulePath());
    ASSERT_TRUE(fresh) << fresh.error().message();
    client = *fresh;
    api = New(config::Config{"127.0.0.1:0", velora::testing::fakeModulePath(), "info"}, client);
    api->now = [this] { return clock; };
    router = api->Router();
    auto w = authenticate(kOrigin);
    auto token = opened(w, "/enc/authenticate", "authenticate");
    const auto cert = fakep11::authCertificate(c.card);
    EXPECT_EQ(token.value("unverifiedCertificate", ""), codec::base64Encode(cert));
    EXPECT_EQ(token.value("algorithm", ""), c.algorithm);
    EXPECT_EQ(token.value("format", ""), "web-eid:1.0");
    EXPECT_EQ(token.value("appVersion", ""), std::string("https://velora-helper.example.org/releases/") + Version);
    EXPECT_EQ(token.value("request_origin", ""), kOrigin);
    auto sig = codec::base64Decode(token.value("signature", ""));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), c.signatureBytes);

    const auto hash = [&](std::string_view s) {
      return *(c.sha384 ? platform::sha384(codec::asBytes(s)) : platform::sha256(codec::asBytes(s)));
    };
    codec::Bytes signedText = hash(kOrigin);
    const codec::Bytes challengeHash = hash(kChallenge);
    signedText.insert(signedText.end(), challengeHash.begin(), challengeHash.end());
    EXPECT_EQ(codec::hexEncode(fake().lastSignInput()), codec::hexEncode(signedText));
    EXPECT_EQ(fake().lastSignMechanism(), c.sha384 ? CKM_ECDSA_SHA384 : CKM_SHA256_RSA_PKCS);
  }
  expectNoLeaks();
}

// Checked before the card is touched: no PIN is asked for a sign-in that
// no site could verify.
TEST_F(Origins, AuthenticateRefusals) {
  insert(Generation::Applet18);
  const std::string needsOrigin = "authentication needs the page's origin";
  const std::string shortChallenge = "challenge must be at least 44 characters of base64";
  const std::string badChallenge = "challenge must be 44 to 256 characters of standard base64";
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    nlohmann::json payload;
    const std::string& error;
  } cases[] = {
      {"no origin (a program)", std::nullopt, {{"challenge", kChallenge}}, needsOrigin},
      {"plain http", "http://app.example.be", {{"challenge", kChallenge}}, needsOrigin},
      {"http on a name that is not the loopback", "http://localhost.evil.example", {{"challenge", kChallenge}},
       needsOrigin},
      {"upper case, not as a browser writes it", "https://App.example.be", {{"challenge", kChallenge}}, needsOrigin},
      {"trailing slash", "https://app.example.be/", {{"challenge", kChallenge}}, needsOrigin},
      {"a path", "https://app.example.be/login", {{"challenge", kChallenge}}, needsOrigin},
      {"userinfo", "https://user@app.example.be", {{"challenge", kChallenge}}, needsOrigin},
      {"opaque origin", "null", {{"challenge", kChallenge}}, needsOrigin},
      {"a bidi control", "https://app.example.be\xE2\x80\xAE", {{"challenge", kChallenge}}, needsOrigin},
      {"no challenge", kOrigin, nlohmann::json::object(), shortChallenge},
      {"43 characters", kOrigin, {{"challenge", std::string(43, 'A')}}, shortChallenge},
      {"257 characters", kOrigin, {{"challenge", std::string(257, 'A')}}, badChallenge},
      {"url-safe alphabet", kOrigin, {{"challenge", std::string(42, 'A') + "-_"}}, badChallenge},
      {"padding inside", kOrigin, {{"challenge", std::string(20, 'A') + "=" + std::string(23, 'A')}}, badChallenge},
      {"a line feed", kOrigin, {{"challenge", std::string(22, 'A') + "\n" + std::string(22, 'A')}}, badChallenge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(authenticate(c.origin, c.payload), 400, c.error);
  }
  EXPECT_EQ(fake().callCount("C_Sign"), 0u);
  // The secure origins a browser sends: any https one, http on the loopback.
  for (const char* origin : {"https://xn--bcher-kva.example:8443", "https://[2001:db8::1]", "http://localhost:8080",
                             "http://127.0.0.1", "http://[::1]:3000"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(authenticate(origin).status, 200);
  }
  // Another route's request and a sign request do not pass for a sign-in.
  expectError(post("/enc/authenticate", seal("req:/enc/sign:auth", R"({"op":"authenticate"})")), 401,
              "cipher: message authentication failed");
  expectError(postFrom(kOrigin, "/enc/authenticate", "auth", {{"challenge", kChallenge}}), 401,
              "cipher: message authentication failed");
}

// A sign-in while a signature is under way is refused at once, as a second
// signature is; a card another operation holds is waited for only so long.
TEST_F(Origins, SigningRoutesWaitForABusyCardOnlySoLong) {
  insert(Generation::Applet18);
  fake().blockNextSign();
  auto viaRoute = std::async(std::launch::async, [&] { return postFrom(kOrigin, "/enc/sign", "auth", {{"tbs_b64", "aGk="}}); });
  ASSERT_TRUE(fake().waitSignEntered(std::chrono::seconds(20)));
  expectError(authenticate(kOrigin), 429, "another sign request is in progress");
  fake().releaseSign();
  EXPECT_EQ(viaRoute.get().status, 200);

  // Now a signature of another caller of the card client holds the card.
  api->readCardWait = std::chrono::milliseconds(20);
  fake().blockNextSign();
  auto holding = std::async(std::launch::async, [&] {
    return client->Sign(p11::AuthKeyID, codec::asBytes(std::string_view("m")), "SHA384", false);
  });
  ASSERT_TRUE(fake().waitSignEntered(std::chrono::seconds(20)));
  for (const char* path : {"/enc/sign", "/enc/authenticate"}) {
    SCOPED_TRACE(path);
    auto waiting = std::async(std::launch::async, [&] {
      return std::string_view(path) == "/enc/sign" ? postFrom(kOrigin, path, "auth", {{"tbs_b64", "aGk="}})
                                                  : authenticate(kOrigin);
    });
    // Answered while the other signature still holds the card.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    expectError(waiting.get(), 503, "card busy");
  }
  EXPECT_THAT(logLines, Contains(std::string("[error] POST /enc/sign error: pkcs11: card busy\n")));
  fake().releaseSign();
  EXPECT_TRUE(holding.get().ok());
  // The permit came back each time: the card is free, both are served.
  EXPECT_EQ(postFrom(kOrigin, "/enc/sign", "auth", {{"tbs_b64", "aGk="}}).status, 200);
  EXPECT_EQ(authenticate(kOrigin).status, 200);
  expectNoLeaks();
}

}  // namespace
}  // namespace velora::httpserver
