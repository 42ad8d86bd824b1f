// The envelope exchange: what opens, what is refused and with which message.
#include "httpserver/envelope.hpp"

#include <gmock/gmock.h>

#include "enc_support.hpp"

namespace velora::httpserver {
namespace {

using testing::EncTest;
using namespace std::chrono_literals;

// Both seal and decrypt must be given this exact text as associated data. It joins "req:", the
// route's path and the op with colons, and one differing character makes authentication fail.
constexpr const char* kIdentityAAD = "req:/enc/read/identity:read:identity";

// The fixture calls decryptEnvelope directly, with no router in between. Time comes in as the
// clock argument, so a test moves time by changing clock and never waits.
class Envelope : public EncTest {
 protected:
  // decryptEnvelope on a body, for the identity route.
  Result<encPayload> decrypt(std::string body, std::vector<std::string_view> aads = {kIdentityAAD},
                             bool truncated = false) {
    Request r;
    r.method = "POST";
    r.body = std::move(body);
    r.bodyTruncated = truncated;
    encPayload p;
    // The result d tells only success or failure; the decoded fields arrive through p. That is why
    // p is returned after the check and d is not.
    auto d = decryptEnvelope(r, p, aads, clock);
    if (!d) return d.error();
    return p;
  }
};

TEST_F(Envelope, Refusals) {
  // This well-formed body is opened after the loop. It shows that the refusals come from the case
  // bodies and not from a broken key or clock.
  const std::string sealedOK = seal(kIdentityAAD, R"({"op":"read:identity"})");
  // The messages also fix the order of the checks. With "AAAA!AAA" and "!" the error names byte 4,
  // the "!" in the nonce, so the nonce is decoded before the ciphertext. "null" parses but leaves
  // the nonce empty, hence a size error and not a JSON one. The times are relative to a clock at
  // 1700000000: 1699999699 is 301 s behind it, one second too old. The two extreme iat values are
  // the ends of the signed 64-bit range, where a plain subtraction from the current time could
  // overflow.
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"empty body", "", "invalid JSON"},
      {"syntax error", "{", "invalid JSON"},
      {"array", "[]", "invalid JSON"},
      {"number in nonce", R"({"nonce_b64":5})", "invalid JSON"},
      {"null", "null", "invalid nonce size"},
      {"both empty", R"({"nonce_b64":"","ciphertext_b64":""})", "invalid nonce size"},
      {"nonce not base64", R"({"nonce_b64":"AAAA!AAA","ciphertext_b64":"!"})", "illegal base64 data at input byte 4"},
      {"other route", seal("req:/enc/read/address:read:address", R"({"op":"read:identity"})"),
       "cipher: message authentication failed"},
      {"payload not JSON", seal(kIdentityAAD, "op=read"), "invalid payload"},
      {"two payload values", seal(kIdentityAAD, R"({"op":"a"}{"op":"b"})"), "invalid payload"},
      {"iat as string", seal(kIdentityAAD, R"({"op":"x","iat":"1700000000"})"), "invalid payload"},
      {"iat with exponent", seal(kIdentityAAD, R"({"op":"x","iat":1.7e9})"), "invalid payload"},
      {"iat 301 s old", seal(kIdentityAAD, R"({"op":"x","iat":1699999699})"), "stale or future-dated request"},
      {"iat 301 s ahead", seal(kIdentityAAD, R"({"op":"x","iat":1700000301})"), "stale or future-dated request"},
      {"negative iat", seal(kIdentityAAD, R"({"op":"x","iat":-1})"), "stale or future-dated request"},
      {"iat far past", seal(kIdentityAAD, R"({"op":"x","iat":-9223372036854775808})"), "stale or future-dated request"},
      {"iat far future", seal(kIdentityAAD, R"({"op":"x","iat":9223372036854775807})"), "stale or future-dated request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt(c.body);
    // An error can only be read from a failed result, so a case that opens by mistake has to end
    // the test here.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(decrypt(sealedOK));
}

TEST_F(Envelope, FreshnessWindowIncludesBothEnds) {
  // The window is closed: 300 s either way passes, while Refusals shows that 301 s does not. Zero
  // passes although it lies far outside the window, so it counts as no iat at all.
  for (std::int64_t iat : {unixNow() - 300, unixNow() + 300, unixNow() + 299, std::int64_t{0}}) {
    SCOPED_TRACE(iat);
    auto r = decrypt(seal(kIdentityAAD, R"({"op":"x","iat":)" + std::to_string(iat) + "}"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Iat, iat);
  }
  // Without "iat" any time is fine.
  clock += 24h * 365 * 30;
  EXPECT_TRUE(decrypt(seal(kIdentityAAD, R"({"OP":"read:identity"})")));
}

TEST_F(Envelope, PayloadFieldsAndFirstValueOnly) {
  // The envelope reader stops after the first JSON value, so text behind the sealed object does no
  // harm. Inside the payload a second value is refused, as Refusals shows. Keys match in any case
  // ("OP", "Key"), and the unknown key is skipped.
  auto r = decrypt(seal(kIdentityAAD, R"({"OP":"a","tbs_b64":"x","Key":"k","mechanism":"m","digest_alg":"d",)"
                                      R"("prehashed":true,"request_id":"r","photo":false,"challenge_b64":"c",)"
                                      R"("unknown":[1]})") +
                   "trailing bytes are never read");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Op, "a");
  EXPECT_EQ(r->TBSB64, "x");
  EXPECT_EQ(r->Key, "k");
  EXPECT_EQ(r->Mechanism, "m");
  EXPECT_EQ(r->DigestAlg, "d");
  EXPECT_TRUE(r->Prehashed);
  EXPECT_EQ(r->RequestID, "r");
  // Comparing with a filled optional tells an explicit false from an absent field; a plain test
  // for false could not.
  EXPECT_EQ(r->Photo, std::optional<bool>(false));
  EXPECT_EQ(r->ChallengeB64, "c");

  // "photo" defaults to true, so its absence must stay visible; a wrong type
  // spoils the whole payload as for every other field.
  auto bare = decrypt(seal(kIdentityAAD, R"({"op":"a","photo":null})"));
  ASSERT_TRUE(bare) << bare.error().message();
  // A JSON null leaves the field unset, exactly as if the key were missing.
  EXPECT_FALSE(bare->Photo.has_value());
  for (const char* payload : {R"({"op":"a","photo":"false"})", R"({"op":"a","challenge_b64":48})"}) {
    SCOPED_TRACE(payload);
    auto bad = decrypt(seal(kIdentityAAD, payload));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid payload");
  }
}

TEST_F(Envelope, BodyLimit) {
  // The object closes within the first MiB; the transport stopped reading there.
  std::string body = seal(kIdentityAAD, R"({"op":"x"})");
  // The last character of the sealed body is its closing brace, so inserting just before it places
  // the pad inside the object as one more key.
  body.insert(body.size() - 1, std::string(",\"pad\":\"") + std::string(900000, 'a') + "\"");
  // This must hold before the next step: the subtraction there is unsigned and would wrap to a
  // huge length if the body were already over the limit.
  ASSERT_LE(body.size(), maxEnvelopeBytes);
  body += std::string(maxEnvelopeBytes - body.size(), ' ');
  // The truncated flag alone is no reason to refuse. Only spaces follow the closed object, so the
  // first value is complete.
  EXPECT_TRUE(decrypt(body, {kIdentityAAD}, /*truncated=*/true));

  // An object still open at the limit.
  std::string open = "{\"pad\":\"" + std::string(maxEnvelopeBytes, 'a');
  // The opening text takes 8 characters, so the string is 8 over the limit. Cutting it back leaves
  // exactly the limit, with the pad string and the object both unclosed.
  open.resize(maxEnvelopeBytes);
  auto r = decrypt(open, {kIdentityAAD}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid JSON");
}

TEST_F(Envelope, SignRouteTriesBothAADs) {
  const std::vector<std::string_view> sign = {"req:/enc/sign:auth", "req:/enc/sign:sign"};
  // The body is sealed for the second entry, so the first attempt fails and the next one must
  // still be made. The op "auth" under the "sign" text is accepted, because decryptEnvelope does
  // not compare the two.
  auto r = decrypt(seal("req:/enc/sign:sign", R"({"op":"auth"})"), sign);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Op, "auth");
  auto bad = decrypt(seal("req:/enc/sign:other", R"({"op":"auth"})"), sign);
  EXPECT_EQ(bad.error().message(), "cipher: message authentication failed");
}

TEST_F(Envelope, KeyFromTheEnvironment) {
  struct Case {
    std::string env;
    std::string error;
  } cases[] = {
      {codec::base64Encode(codec::Bytes(16, 1)), "invalid AES key length"},
      {codec::base64Encode(codec::Bytes(33, 1)), "invalid AES key length"},
      {"not*base64", "illegal base64 data at input byte 3"},
  };
  // Sealed before the loop replaces the key, so the body is well formed and the key is the only
  // thing wrong.
  const std::string body = seal(kIdentityAAD, R"({"op":"read:identity"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    // The variable changes after the fixture is set up and the new value still takes effect, so
    // the key is read when an envelope is opened and not kept from the start.
    ASSERT_TRUE(platform::setEnv(secret::kKeyEnvVar, c.env));
    auto r = decrypt(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);

    // Sealing a reply with a broken key is a 500 of its own.
    Response w;
    writeEncrypted(w, json::Value::map(), "resp:x", encPayload{});
    expectError(w, 500, "encryption key unavailable");
  }
}

TEST_F(Envelope, RepliesKeepHtmlEscapingInside) {
  auto request = decrypt(seal(kIdentityAAD, R"({"op":"read:identity"})"));
  ASSERT_TRUE(request);
  Response w;
  auto reply = json::Value::record();
  reply.set("surname", "Smith & <Sons>");
  writeEncrypted(w, reply, "resp:/enc/read/identity:read:identity", *request);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body.back(), '\n');
  EXPECT_EQ(w.body.find("\"nonce_b64\""), 1u);  // nonce first, then the ciphertext
  // The escapes are part of the sealed text. A JSON parser on the client's side turns them back
  // into the plain characters.
  EXPECT_EQ(open(w, "resp:/enc/read/identity:read:identity"),
            R"({"surname":"Smith \u0026 \u003cSons\u003e"})");
}

TEST(DecodeB64, PaddedOrNot) {
  // Empty input is an error of its own and not an empty byte string.
  EXPECT_EQ(decodeB64("").error().message(), "empty");
  EXPECT_EQ(*decodeB64("Zm9vYg=="), (codec::Bytes{'f', 'o', 'o', 'b'}));
  EXPECT_EQ(*decodeB64("Zm9vYg"), (codec::Bytes{'f', 'o', 'o', 'b'}));
  // Only the standard alphabet is taken: "-" and "_" are refused even though the padding may be
  // left out.
  EXPECT_FALSE(decodeB64("Zm9v-_"));
  EXPECT_FALSE(decodeB64("Zm9v_w"));
}

}  // namespace
}  // namespace velora::httpserver
