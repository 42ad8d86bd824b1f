/*
 * Checks authenticated sealing and opening of envelopes from the caller's side. A fixed outside
 * vector anchors the format, and round trips then go through mustSeal and DecryptAAD with one
 * deterministic key. The refusal tests change an input of a good envelope and compare exact error
 * texts, so rewording a message breaks them. The last test repeats round trips on four threads at
 * once.
 */
#include "cryptobox/cryptobox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velora::cryptobox {
namespace {

using codec::asBytes;

// Dereferences the decode result unchecked, so pass well-formed hex literals.
Bytes hex(std::string_view text) { return *codec::hexDecode(text); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Gives 3, 10, 17 and so on up to 31 * 7 + 3 = 220, so no byte wraps and no two are equal.
Bytes testKey() {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); i++) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

// Side, route path and operation joined by colons. GCM authenticates this text without encrypting
// it, so both ends must build it identically.
const std::string kReqAAD = "req:/enc/read/identity:read:identity";

// Uses EXPECT because ASSERT needs a void function. After a failed sealing the test goes on with
// an empty envelope.
Envelope mustSeal(const Bytes& key, std::string_view plaintext, std::string_view aad) {
  auto env = EncryptAAD(key, asBytes(plaintext), asBytes(aad));
  EXPECT_TRUE(env) << env.error().message();
  return env ? *env : Envelope{};
}

// Pins the wire form against an outside vector (GCM test case 16): nonce and
// ciphertext-then-tag, each in padded standard base64.
TEST(Cryptobox, OpensAKnownEnvelope) {
  Envelope env{
      codec::base64Encode(hex("cafebabefacedbaddecaf888")),
      codec::base64Encode(hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                              "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
                              "76fc6ece0f4e1768cddf8853bb2d551b")),
  };
  // The 32-byte key selects AES-256. The sealed text is 76 bytes: 60 of ciphertext, then the
  // 16-byte tag.
  auto plain = DecryptAAD(hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"), &env,
                          hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(codec::hexEncode(*plain),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
}

TEST(Cryptobox, EverySealingHasItsOwnNonce) {
  const Bytes key = testKey();
  const std::string plain = R"({"op":"read:identity","iat":1700000000})";
  Envelope a = mustSeal(key, plain, kReqAAD);
  Envelope b = mustSeal(key, plain, kReqAAD);
  // Key, plaintext and AAD are equal in both calls, so the nonce alone makes the outputs differ.
  // Repeating a nonce under one key would break GCM.
  EXPECT_NE(a.NonceB64, b.NonceB64);
  EXPECT_NE(a.CiphertextB64, b.CiphertextB64);
  for (const Envelope* env : {&a, &b}) {
    // 12 bytes need no padding, so the written nonce is 16 plain characters.
    EXPECT_EQ(env->NonceB64.size(), 16u);
    EXPECT_EQ(env->NonceB64.find('='), std::string::npos);
    EXPECT_EQ(codec::base64Decode(env->CiphertextB64)->size(), plain.size() + 16);
    auto opened = DecryptAAD(key, env, asBytes(kReqAAD));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(str(*opened), plain);
  }
}

TEST(Cryptobox, EmptyPlaintextIsTheTagAlone) {
  const Bytes key = testKey();
  Envelope env = mustSeal(key, "", "");
  // A 16-byte tag fills six base64 groups, the last one padded: 24 characters.
  EXPECT_EQ(env.CiphertextB64.size(), 24u);
  auto opened = DecryptAAD(key, &env, {});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->empty());
}

TEST(Cryptobox, OtherAADOrKeyDoesNotOpen) {
  const Bytes key = testKey();
  Envelope env = mustSeal(key, "payload", kReqAAD);
  Bytes otherKey = key;
  // Flips a single bit; the key keeps its valid length, so the refusal comes from authentication
  // and not from the size check.
  otherKey[0] ^= 0x01;
  struct Case {
    const char* name;
    Bytes key;
    std::string aad;
  } cases[] = {
      {"one character", key, "req:/enc/read/identitx:read:identity"},
      {"response side", key, "resp:/enc/read/identity:read:identity"},
      {"trailing byte", key, kReqAAD + " "},
      {"empty", key, ""},
      {"other key", otherKey, kReqAAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = DecryptAAD(c.key, &env, asBytes(c.aad));
    ASSERT_FALSE(opened);
    // A wrong key and a wrong AAD give the same text, so the message does not tell which one was
    // at fault.
    EXPECT_EQ(opened.error().message(), "cipher: message authentication failed");
  }
}

// The order of the checks decides which error an envelope with several faults
// reports, and the caller passes that message on.
TEST(Cryptobox, DecryptChecksInOrder) {
  const Bytes key = testKey();
  const Bytes shortKey(5, 0x01);
  const Envelope good = mustSeal(key, "x", kReqAAD);  // 17 sealed bytes: padded base64
  // Both lengths are one byte short: a nonce takes 12 bytes and a tag 16.
  const std::string nonce11 = codec::base64Encode(Bytes(11, 0));
  const std::string sealed15 = codec::base64Encode(Bytes(15, 0));

  // 17 bytes encode as five full groups and a padded sixth. Without the '=' the incomplete group
  // starts at offset 20, the position the error reports.
  std::string unpadded = good.CiphertextB64;
  ASSERT_EQ(unpadded.back(), '=');
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();

  // The rows fix this order: nonce decoding, ciphertext decoding, key size, nonce size,
  // authentication. Offsets count from zero, so "AAA!" fails at 3.
  struct Case {
    const char* name;
    Bytes key;
    Envelope env;
    std::string want;
  } cases[] = {
      {"both fields undecodable: the nonce's error", key, {"!bad", "AAA!"}, "illegal base64 data at input byte 0"},
      {"ciphertext undecodable", key, {good.NonceB64, "AAA!"}, "illegal base64 data at input byte 3"},
      {"ciphertext without its padding", key, {good.NonceB64, unpadded}, "illegal base64 data at input byte 20"},
      {"decoding before the key", shortKey, {"!bad", ""}, "illegal base64 data at input byte 0"},
      {"key before nonce size", shortKey, {"", ""}, "crypto/aes: invalid key size 5"},
      {"both fields empty", key, {"", ""}, "invalid nonce size"},
      {"11-byte nonce", key, {nonce11, good.CiphertextB64}, "invalid nonce size"},
      {"nonce size before authentication", key, {nonce11, sealed15}, "invalid nonce size"},
      {"shorter than a tag", key, {good.NonceB64, sealed15}, "cipher: message authentication failed"},
      {"no ciphertext", key, {good.NonceB64, ""}, "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = DecryptAAD(c.key, &c.env, asBytes(kReqAAD));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.want);
  }

  // A null envelope is an ordinary error result, not a crash.
  auto none = DecryptAAD(key, nullptr, asBytes(kReqAAD));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "missing envelope");

  // Line breaks inside the base64 text are skipped, as in wrapped output.
  Envelope wrapped{good.NonceB64.substr(0, 8) + "\r\n" + good.NonceB64.substr(8), good.CiphertextB64 + "\n"};
  // The breaks fall between two groups of the nonce and after the ciphertext's padding.
  auto opened = DecryptAAD(key, &wrapped, asBytes(kReqAAD));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(str(*opened), "x");
}

TEST(Cryptobox, EncryptRefusesAKeyAESDoesNotTake) {
  auto env = EncryptAAD(Bytes(31, 0), asBytes("x"), {});
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(), "crypto/aes: invalid key size 31");
}

// Requests seal and open on threads of their own; nothing may be shared
// between calls.
TEST(Cryptobox, ConcurrentCallsStayIndependent) {
  const Bytes key = testKey();
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  // A std::vector<bool> would not allow this, since its elements can share a byte.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; t++) {
    // Copies t because the loop goes on changing it; the objects captured by reference outlive the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string plain = "message from thread " + std::to_string(t);
      const std::string aad = "aad " + std::to_string(t);
      for (int i = 0; i < 100; i++) {
        auto env = EncryptAAD(key, asBytes(plain), asBytes(aad));
        if (!env) { failures[t]++; continue; }
        auto opened = DecryptAAD(key, &*env, asBytes(aad));
        if (!opened || str(*opened) != plain) failures[t]++;
      }
    });
  }
  // Joining comes before the counts are read, and destroying a thread that is still joinable would
  // terminate the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace velora::cryptobox
