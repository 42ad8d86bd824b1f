// /enc/sign: validation order, the one-permit semaphore and the reply.
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "enc_support.hpp"

namespace velora::httpserver {
namespace {

using ::testing::Contains;
using testing::EncTest;

class Sign : public EncTest {
 protected:
  // Seals the payload with "req:/enc/sign:<aadOp>" and posts it.
  Response sign(nlohmann::json payload, const std::string& aadOp = "auth") {
    payload["iat"] = unixNow();
    return post("/enc/sign", seal("req:/enc/sign:" + aadOp, payload.dump()));
  }
  static nlohmann::json valid() { return {{"op", "auth"}, {"tbs_b64", "aGVsbG8="}, {"digest_alg", "SHA256"}}; }
  nlohmann::json opened(const Response& w, const std::string& op = "auth") {
    return nlohmann::json::parse(open(w, "resp:/enc/sign:" + op));
  }
};

TEST_F(Sign, Refusals) {
  const std::string digest48(64, 'A');  // 48 bytes of base64 text
  struct Case {
    const char* name;
    nlohmann::json payload;
    int status;
    const char* error;
  } cases[] = {
      {"op capitalised", {{"op", "Auth"}, {"tbs_b64", "aGk="}}, 400, "invalid op"},
      {"no data", {{"op", "auth"}}, 400, "tbs_b64 required"},
      {"unknown mechanism", {{"op", "auth"}, {"tbs_b64", "aGk="}, {"mechanism", "ecdsa-sha384"}}, 400,
       "unsupported mechanism"},
      {"digest in lower case", {{"op", "auth"}, {"tbs_b64", "aGk="}, {"digest_alg", "sha256"}}, 400,
       "unsupported digest_alg"},
      {"key of the other op", {{"op", "auth"}, {"tbs_b64", "aGk="}, {"key", "sign"}}, 400, "key does not match op"},
      {"url-safe base64", {{"op", "auth"}, {"tbs_b64", "aGk-_w"}}, 400, "invalid base64"},
      {"digest length", {{"op", "auth"}, {"tbs_b64", digest48}, {"digest_alg", "SHA256"}, {"prehashed", true}}, 400,
       "prehashed digest length mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(sign(c.payload), c.status, c.error);
  }
  expectError(post("/enc/sign", "{", "GET"), 405, "method not allowed");
  // Refusals are not logged; nothing reached the card.
  EXPECT_TRUE(logLines.empty()) << logLines.front();
  EXPECT_EQ(fake().callCount("C_Sign"), 0u);
}

TEST_F(Sign, DigestResolution) {
  struct Case {
    nlohmann::json extra;
    const char* digest;
  } cases[] = {
      {nlohmann::json::object(), "SHA384"},
      {{{"mechanism", "ECDSA-SHA256"}}, "SHA256"},
      {{{"mechanism", "ECDSA-SHA384"}}, "SHA384"},
      {{{"digest_alg", "SHA256"}, {"mechanism", "anything"}}, "SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    logLines.clear();
    nlohmann::json p = {{"op", "auth"}, {"tbs_b64", "aGVsbG8"}};
    p.update(c.extra);
    auto reply = opened(sign(p));
    EXPECT_EQ(reply["mechanism"], std::string("ECDSA-") + c.digest);
    EXPECT_THAT(logLines, Contains(std::string("[info] POST /enc/sign key=auth digest=") + c.digest +
                                   " prehashed=false\n"));
  }
}

TEST_F(Sign, ReplyFields) {
  // Sealed with the other request AAD; the reply follows "op".
  nlohmann::json p = valid();
  p["key"] = "AUTH";
  p["request_id"] = "req-7";
  auto reply = opened(sign(p, "sign"));
  EXPECT_EQ(reply["signature_format"], "der");
  EXPECT_EQ(reply["key"], "auth");
  EXPECT_EQ(reply["mechanism"], "ECDSA-SHA256");
  EXPECT_EQ(reply["pkcs11_mechanism"], "CKM_ECDSA");
  EXPECT_EQ(reply["request_id"], "req-7");
  EXPECT_EQ(reply["cert_der_b64"], "MAMCAQI=");  // the fake card's authentication certificate
  EXPECT_EQ(reply["cert_fp_sha256"].get<std::string>().size(), 64u);
  EXPECT_FALSE(reply["signature_b64"].get<std::string>().empty());
  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 8u);

  // The signature key, and no request_id: the key is left out.
  auto other = opened(sign({{"op", "sign"}, {"tbs_b64", "aGk="}}), "sign");
  EXPECT_EQ(other["key"], "sign");
  EXPECT_EQ(other["cert_der_b64"], "MAMCAQM=");
  EXPECT_FALSE(other.contains("request_id"));
}

TEST_F(Sign, CardFailureIs500AndFreesThePermit) {
  fake().removeToken(1);
  expectError(sign(valid()), 500, "no token present");
  EXPECT_THAT(logLines, Contains("[error] POST /enc/sign error: no token present\n"));
  // After a failure past the semaphore (card, base64), the next request is admitted.
  fake().insertToken(1, fakep11::belgianCard("1234"));
  expectError(sign({{"op", "auth"}, {"tbs_b64", "***"}}), 400, "invalid base64");
  EXPECT_EQ(sign(valid()).status, 200);
}

// The PIN's outcomes in the card client become statuses of their own, with
// their own words and not the wrapped "login: ..." text.
TEST_F(Sign, PinOutcomesHaveTheirStatuses) {
  struct Case {
    const char* name;
    bool prompt;          // a prompt is given (the tray), else none (the service)
    bool cancel;          // the prompt cancels; else it answers a wrong PIN
    int tries;            // on the card
    int status;
    const char* error;
  } cases[] = {
      {"cancelled", true, true, 3, 400, "PIN entry cancelled"},
      {"blocked", true, false, 1, 403, "PIN blocked"},
      {"service", false, false, 3, 500, "a PIN is needed and this service cannot ask for it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakep11::Token t = fakep11::belgianCard("1234");
    t.pin = "1234";
    t.pinTries = c.tries;
    fake().insertToken(1, t);
    fake().setSignLogin(fakep11::SignLogin::UntilLogin);
    p11::PinEntry pin;
    if (c.prompt) {
      pin.prompt = [cancel = c.cancel](const p11::PinQuestion&) -> Result<SecretString> {
        if (cancel) return p11::ErrPinCancelled();
        SecretString s;
        (void)s.append("9999");
        return s;
      };
    }
    client->SetPinEntry(std::move(pin));
    expectError(sign(valid()), c.status, c.error);
  }
  // The permit is back after each of them.
  fake().insertToken(1, fakep11::belgianCard("1234"));
  fake().setSignLogin(fakep11::SignLogin::NotRequired);
  EXPECT_EQ(sign(valid()).status, 200);
}

TEST_F(Sign, OneSignatureAtATime) {
  fake().blockNextSign();
  auto first = std::async(std::launch::async, [&] { return sign(valid()); });
  ASSERT_TRUE(fake().waitSignEntered(std::chrono::seconds(20)));

  // A second well-formed request is refused at once; a malformed one still
  // gets its own 400, since validation comes before the permit.
  expectError(sign(valid()), 429, "another sign request is in progress");
  expectError(sign({{"op", "auth"}, {"tbs_b64", "**"}}), 429, "another sign request is in progress");
  expectError(sign({{"op", "auth"}}), 400, "tbs_b64 required");

  // A read is not refused: it waits for the card and then answers.
  auto read = std::async(std::launch::async, [&] { return call("/enc/read/photo", "read:photo"); });

  fake().releaseSign();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(read.get().status, 200);
  EXPECT_EQ(sign(valid()).status, 200);  // admitted again
  expectNoLeaks();
}

}  // namespace
}  // namespace velora::httpserver
