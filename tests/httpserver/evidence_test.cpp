// /enc/read/evidence against the fake module holding the fixture cards: the
// card's bytes unchanged in every key, the optional keys only when they
// apply, a bad challenge refused before the card, and a missing object named.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "enc_support.hpp"

namespace velora::httpserver {
namespace {

using ::testing::Contains;
using fakep11::Generation;
using testing::EncTest;

// The path occurs again inside both associated texts below, so the three must change together. The
// differing "req:" and "resp:" prefixes keep a sealed request from being opened as a reply.
constexpr const char* kPath = "/enc/read/evidence";
constexpr const char* kReqAAD = "req:/enc/read/evidence:read:evidence";
constexpr const char* kRespAAD = "resp:/enc/read/evidence:read:evidence";

// Multiplying by 7 modulo 256 gives 48 different bytes (the last is 47 * 7 = 329, stored as 73),
// so a reordered or shortened challenge would show in the comparison. 48 bytes encode to 64
// characters without padding.
const std::string kChallengeB64 = [] {
  codec::Bytes c(48);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 7);
  return codec::base64Encode(c);
}();

class Evidence : public EncTest {
 protected:
  void insertCard(fakep11::Token t) { fake().insertToken(1, std::move(t)); }
  static fakep11::Token card(Generation g) { return fakep11::belgianCardWithEvidence("592123456789", g); }
  // The card without the objects of these labels.
  static fakep11::Token without(fakep11::Token t, std::initializer_list<std::string_view> labels) {
    // The token is taken by value, so the caller's card keeps its objects. An object without a
    // label is treated as having an empty one, and every object with a listed label goes, whatever
    // its kind.
    std::erase_if(t.objects, [&](const fakep11::Object& o) {
      const fakep11::Bytes* l = o.get(CKA_LABEL);
      const std::string label = l ? std::string(l->begin(), l->end()) : std::string();
      return std::find(labels.begin(), labels.end(), label) != labels.end();
    });
    return t;
  }

  // The op and the current time are filled in here, so a test passes only the optional fields. An
  // empty {} arrives as a JSON null, which nlohmann turns into an object at the first assignment
  // by key.
  Response request(nlohmann::json fields) {
    fields["op"] = "read:evidence";
    fields["iat"] = unixNow();
    return post(kPath, seal(kReqAAD, fields.dump()));
  }
  // The opened reply, its keys in the order written.
  nlohmann::ordered_json opened(const Response& w) { return nlohmann::ordered_json::parse(open(w, kRespAAD)); }

  // The expected text is built from the fixture's own file for that generation, so a test compares
  // the reply with the source bytes and not with a stored copy.
  static std::string b64(Generation g, const char* label) {
    return codec::base64Encode(fakep11::evidenceFile(g, label));
  }
};

TEST_F(Evidence, EveryKeyHoldsTheCardsBytes) {
  struct Case {
    const char* name;
    Generation gen;
    nlohmann::json fields;
    // These two flags state which optional keys the reply must hold; they are not sent. A
    // challenge to the 1.7 card is sent but expects no answer.
    bool photo, chipAnswer;
  } cases[] = {
      {"1.7, defaults", Generation::Applet17, nlohmann::json::object(), true, false},
      {"1.7 with a challenge: no chip key", Generation::Applet17, {{"challenge_b64", kChallengeB64}}, true, false},
      {"1.8, defaults", Generation::Applet18, nlohmann::json::object(), true, false},
      {"1.8, photo true, challenge", Generation::Applet18, {{"photo", true}, {"challenge_b64", kChallengeB64}}, true,
       true},
      {"1.8, photo false", Generation::Applet18, {{"photo", false}}, false, false},
      {"1.8, photo null means the default", Generation::Applet18, {{"photo", nullptr}}, true, false},
  };
  // A fixed pattern set as the fake's signature, so the reply can be checked for passing the
  // chip's answer on unchanged.
  const codec::Bytes chipAnswer(96, 0xA5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    insertCard(card(c.gen));
    fake().setSignature(chipAnswer);
    // The count of C_Sign calls below must cover this case's request alone, so earlier calls are
    // wiped first.
    fake().clearCalls();
    auto reply = opened(request(c.fields));

    // Ordered objects compare equal only when the keys were also added in the same order. Each
    // optional key below therefore has to be added at its alphabetical place: moving basic_key_b64
    // to the end would fail the test.
    nlohmann::ordered_json want = {
        {"address_file_b64", b64(c.gen, "ADDRESS_FILE")},
        {"address_sig_b64", b64(c.gen, "SIGN_ADDRESS_FILE")},
    };
    if (c.gen == Generation::Applet18) want["basic_key_b64"] = b64(c.gen, "BASIC_KEY_FILE");
    want["card_data_b64"] = b64(c.gen, "CARD_DATA");
    if (c.chipAnswer) want["challenge_sig_b64"] = codec::base64Encode(chipAnswer);
    want["identity_file_b64"] = b64(c.gen, "DATA_FILE");
    want["identity_sig_b64"] = b64(c.gen, "SIGN_DATA_FILE");
    if (c.photo) want["photo_b64"] = b64(c.gen, "PHOTO_FILE");
    want["rrn_cert_b64"] = b64(c.gen, "CERT_RN_FILE");
    // Equal as ordered objects: the same keys, values and ascending order.
    EXPECT_EQ(reply, want);

    if (c.chipAnswer) {
      // CKM_ECDSA signs its input as given, without hashing it. The chip must therefore receive
      // the 48 decoded bytes themselves.
      EXPECT_EQ(fake().lastSignMechanism(), CKM_ECDSA);
      EXPECT_EQ(codec::base64Encode(fake().lastSignInput()), kChallengeB64);
    } else {
      EXPECT_EQ(fake().callCount("C_Sign"), 0u) << "the chip is asked only with a challenge";
    }
  }
  expectNoLeaks();
}

TEST_F(Evidence, CardDataAndBasicKeyOnlyWhenTheCardHasThem) {
  // Removing "Card" takes the chip key away. The challenge sent next is valid, yet it goes
  // unanswered and the rest of the evidence is still served.
  insertCard(without(card(Generation::Applet18), {"CARD_DATA", "BASIC_KEY_FILE", "Card"}));
  auto reply = opened(request({{"challenge_b64", kChallengeB64}}));
  EXPECT_FALSE(reply.contains("card_data_b64"));
  EXPECT_FALSE(reply.contains("basic_key_b64"));
  EXPECT_FALSE(reply.contains("challenge_sig_b64")) << "no chip key, no answer";
  // The value call gives an empty string for a missing key, so an incomplete reply fails the
  // comparison and does not throw.
  EXPECT_EQ(reply.value("identity_sig_b64", ""), b64(Generation::Applet18, "SIGN_DATA_FILE"));
}

// A challenge that is not 48 bytes in standard base64 is refused before the
// card is asked anything: the chip's allowance is not spent on it.
TEST_F(Evidence, BadChallengeIsRefusedBeforeTheCard) {
  insertCard(card(Generation::Applet18));
  // Three bytes 0xFB encode to "+/v7", which becomes "-_v7" here. Length and content stay right,
  // so the alphabet is the only reason to refuse.
  const std::string url = [] {
    codec::Bytes c(48, 0xFB);  // base64 "+/" in standard, "-_" URL-safe
    std::string s = codec::base64Encode(c);
    for (char& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    return s;
  }();
  // The length must be checked after decoding: 47 bytes also encode to 64 characters, the last one
  // being "=", just as long as the text of 48 bytes.
  struct Case {
    const char* name;
    std::string challenge;
  } cases[] = {
      {"47 bytes", codec::base64Encode(codec::Bytes(47, 1))},
      {"49 bytes", codec::base64Encode(codec::Bytes(49, 1))},
      {"32 bytes", codec::base64Encode(codec::Bytes(32, 1))},
      {"URL-safe alphabet", url},
      {"not base64", std::string(64, '*')},
  };
  // Taken after the card is inserted and compared after the loop. Equal totals mean that no
  // refused challenge led to a single module call.
  const unsigned calls = fake().totalCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(request({{"challenge_b64", c.challenge}}), 400, "challenge_b64 must be standard base64 of 48 bytes");
  }
  EXPECT_EQ(fake().totalCalls(), calls);
  // A wrong JSON type is an invalid payload, as for every other field.
  expectError(request({{"photo", "false"}}), 401, "invalid payload");
}

TEST_F(Evidence, MissingObjectIsNamed) {
  // SIGN_DATA_FILE is a required object, so its absence fails the whole request, unlike CARD_DATA
  // or BASIC_KEY_FILE, whose keys are just left out.
  insertCard(without(card(Generation::Applet17), {"SIGN_DATA_FILE"}));
  const std::string message = "read evidence error: SIGN_DATA_FILE: data object not found";
  expectError(request({}), 500, message);
  EXPECT_THAT(logLines, Contains("[error] " + message + "\n"));

  fake().removeToken(1);
  expectError(request({}), 500, "read evidence error: no token present");
  expectNoLeaks();
}

TEST_F(Evidence, ABusyCardIsA503AfterTheWait) {
  insertCard(card(Generation::Applet18));
  // The read gives up after 20 ms, so the 503 comes quickly while the signature is still blocked.
  api->readCardWait = std::chrono::milliseconds(20);
  // A signature that waits for its PIN keeps the card.
  fake().blockNextSign();
  // The signature needs a thread of its own because it blocks until releaseSign. Without the async
  // policy it might not start before get() is called.
  auto signing = std::async(std::launch::async, [&] {
    return client->Sign(p11::AuthKeyID, codec::asBytes(std::string_view("m")), "SHA384", false);
  });
  // The read may only start once the signature is inside the module; otherwise it could take the
  // card first and succeed.
  ASSERT_TRUE(fake().waitSignEntered(std::chrono::seconds(20)));
  expectError(request({}), 503, "card busy");
  EXPECT_THAT(logLines, Contains("[error] read evidence error: pkcs11: card busy\n"));
  // The release has to come before get(), which would otherwise wait for a signature that cannot
  // finish.
  fake().releaseSign();
  EXPECT_TRUE(signing.get().ok());
  EXPECT_EQ(request({}).status, 200);
  expectNoLeaks();
}

TEST_F(Evidence, RefusalsLikeEveryRead) {
  // The body is not even valid JSON, yet the answer is 405, so the method is checked before the
  // body is parsed.
  expectError(post(kPath, "{", "GET"), 405, "method not allowed");
  expectError(post(kPath, seal(kReqAAD, R"({"op":"read:identity"})")), 400, "invalid op");
  // The associated text mixes the identity path with the evidence op. A matching op does not help:
  // the path is authenticated as well.
  expectError(post(kPath, seal("req:/enc/read/identity:read:evidence", R"({"op":"read:evidence"})")), 401,
              "cipher: message authentication failed");
  EXPECT_THAT(logLines, Contains("[error] POST /enc/read/evidence decrypt error: cipher: message authentication failed\n"));
}

}  // namespace
}  // namespace velora::httpserver
