// Known answers and tampering cases for the crypto backend of this build:
// OpenSSL natively, CNG when cross-built and run under Wine.
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velora::platform {
namespace {

Bytes hex(std::string_view text) {
  auto r = codec::hexDecode(text);
  EXPECT_TRUE(r) << "bad hex in test data: " << text;
  return r ? *r : Bytes{};
}

constexpr const char* kZeroKey256 = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kZeroNonce = "000000000000000000000000";
constexpr const char* kKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr const char* kNonce = "cafebabefacedbaddecaf888";
constexpr const char* kAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr const char* kPlain60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
constexpr const char* kSealed60 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
    "76fc6ece0f4e1768cddf8853bb2d551b";

struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* sealed;  // ciphertext || tag
};

// Test cases from the GCM paper (McGrew and Viega), which NIST SP 800-38D
// refers to, and one from NIST's CAVP gcmEncryptExtIV256 file.
const GcmVector kGcmVectors[] = {
    {"TC13 AES-256, empty plaintext, no AAD", kZeroKey256, kZeroNonce, "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"TC14 AES-256, one zero block", kZeroKey256, kZeroNonce, "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"TC15 AES-256, 64 bytes, no AAD", kKey, kNonce,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"TC16 AES-256, 60 bytes with AAD", kKey, kNonce, kPlain60, kAad, kSealed60},
    {"CAVP AES-256, AAD only", "78dc4e0aaf52d935c3c01eea57428f00ca1fd475f5da86a49c8dd73d68c8e223",
     "d79cf22d504cc793c3fb6c8a", "", "b96baa8c1c75a671bfb2d08d06be5f36", "3e5d486aa2e30b22e040b85723a06e76"},
    // The AES variant follows the key length. (No AES-192 case: Wine's CNG
    // answers STATUS_NOT_SUPPORTED for it, and nothing here uses 24-byte keys.)
    {"TC2 AES-128", "00000000000000000000000000000000", kZeroNonce, "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
};

TEST(AesGcm, KnownAnswersSealAndOpen) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    auto sealed = aesGcmSeal(hex(v.key), hex(v.nonce), hex(v.plaintext), hex(v.aad));
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(codec::hexEncode(*sealed), v.sealed);

    auto opened = aesGcmOpen(hex(v.key), hex(v.nonce), hex(v.sealed), hex(v.aad));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(codec::hexEncode(*opened), v.plaintext);
  }
}

// Every change to what the tag covers, and every input too short to hold a
// tag, is the one authentication error (and never a crash or a plaintext).
TEST(AesGcm, OpenRefusesAlteredInput) {
  struct Case {
    const char* name;
    void (*alter)(Bytes& key, Bytes& nonce, Bytes& sealed, Bytes& aad);
  } cases[] = {
      {"flipped tag bit", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.back() ^= 0x01; }},
      {"flipped ciphertext bit", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.front() ^= 0x80; }},
      {"changed AAD byte", [](Bytes&, Bytes&, Bytes&, Bytes& a) { a[7] ^= 0x01; }},
      {"AAD left out", [](Bytes&, Bytes&, Bytes&, Bytes& a) { a.clear(); }},
      {"AAD extended", [](Bytes&, Bytes&, Bytes&, Bytes& a) { a.push_back(0); }},
      {"wrong key", [](Bytes& k, Bytes&, Bytes&, Bytes&) { k[31] ^= 0x01; }},
      {"wrong nonce", [](Bytes&, Bytes& n, Bytes&, Bytes&) { n[0] ^= 0x01; }},
      {"ciphertext dropped, tag kept", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.erase(s.begin(), s.end() - 16); }},
      {"last byte cut", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.pop_back(); }},
      {"15 bytes", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.resize(15); }},
      {"1 byte", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.resize(1); }},
      {"empty", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes key = hex(kKey), nonce = hex(kNonce), sealed = hex(kSealed60), aad = hex(kAad);
    c.alter(key, nonce, sealed, aad);
    auto opened = aesGcmOpen(key, nonce, sealed, aad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "cipher: message authentication failed");
  }
}

TEST(AesGcm, KeyAndNonceSizes) {
  const Bytes nonce = hex(kNonce);
  for (std::size_t size : {0u, 1u, 15u, 17u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const Bytes key(size, 0x42);
    const std::string want = "crypto/aes: invalid key size " + std::to_string(size);
    auto sealed = aesGcmSeal(key, nonce, hex(kPlain60), {});
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), want);
    // The key is judged before the input, even input too short for a tag.
    auto opened = aesGcmOpen(key, nonce, Bytes{}, {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), want);
    EXPECT_EQ(checkAesKeySize(size).error().message(), want);
  }
  for (std::size_t size : {0u, 11u, 13u, 16u}) {
    SCOPED_TRACE(size);
    const Bytes badNonce(size, 0);
    auto sealed = aesGcmSeal(hex(kKey), badNonce, hex(kPlain60), {});
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "invalid nonce size");
    auto opened = aesGcmOpen(hex(kKey), badNonce, hex(kSealed60), {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "invalid nonce size");
  }
}

TEST(Digest, KnownAnswers) {
  // FIPS 180-2 examples: one block, two blocks, and the empty message.
  const std::string abc = "abc";
  const std::string twoBlocks256 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string twoBlocks384 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
      "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  struct Case {
    const char* name;
    Result<Bytes> (*fn)(std::span<const std::uint8_t>);
    std::string input;
    const char* want;
  } cases[] = {
      {"sha256 empty", sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", sha256, abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 448 bits", sha256, twoBlocks256, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha384 empty", sha384, "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"sha384 abc", sha384, abc,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"sha384 896 bits", sha384, twoBlocks384,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = c.fn(codec::asBytes(c.input));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(codec::hexEncode(*d), c.want);
  }
}

TEST(Random, FillsTheWholeBuffer) {
  // Two fills of a large buffer: a source that stopped early would leave the
  // tail zero, and a stuck one would repeat itself. The chance that a working
  // source fails either check is below 2^-256.
  Bytes a(4096, 0), b(4096, 0);
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(Bytes(a.end() - 32, a.end()), Bytes(32, 0));
  EXPECT_TRUE(randomBytes(std::span<std::uint8_t>{}));
}

}  // namespace
}  // namespace velora::platform
