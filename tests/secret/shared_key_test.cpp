/*
 * Tests where the shared key comes from and what is reported when there is none. SharedKey takes
 * the environment variable named by kKeyEnvVar first, as base64 of the key itself; when that is
 * unset or empty it hashes the secret rebuilt from three shares. The shares are set directly with
 * setShares or read from a JSON file with loadShares, which also keeps its failure for later
 * calls. Variable and shares are state of the whole process, so the fixtures clear both before and
 * after their tests. SharesKey skips the variable, and parseSharesText is tested alone on text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace velora::secret {
namespace {

using codec::Bytes;
namespace fs = std::filesystem;

// Consecutive bytes from `first`, cut to 8 bits, so that a share or secret is known by its first
// byte: bytesFrom(0x91) runs from 0x91 to 0xB0.
Bytes bytesFrom(std::uint8_t first, std::size_t n = kKeyLen) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

Bytes xor3(const Bytes& a, const Bytes& b, const Bytes& c) {
  Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); i++) out[i] = a[i] ^ b[i] ^ c[i];
  return out;
}

std::string hexOf(const SecretBytes& s) { return codec::hexEncode(s.span()); }

// SHA-256 of the bytes 00 01 .. 1F and of 20 21 .. 3F.
constexpr const char* kSha256Of00To1F = "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd";
constexpr const char* kSha256Of20To3F = "72dbb7336c76780023f83da4c355f2eeea85733b13d3477697917790c1229084";

// Starts every test with neither source of the key, and leaves none behind.
class SharedKeyTest : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    ASSERT_TRUE(platform::unsetEnv(kKeyEnvVar));
    clearShares();
  }

  // Shares whose values exclusive-or to `secret`.
  static void provision(const Bytes& secret) {
    // The shares stand at x=1, 2 and 3, where each Lagrange coefficient is 1, so interpolation is
    // a plain exclusive-or. The third share is chosen to cancel the other two: for a first secret
    // byte of 0x00 it is 0x91 ^ 0x4C = 0xDD.
    Bytes s1 = bytesFrom(0x91), s2 = bytesFrom(0x4C);
    Bytes s3 = xor3(secret, s1, s2);
    setShares(SecretBytes(std::move(s1)), SecretBytes(std::move(s2)), SecretBytes(std::move(s3)));
  }
};

TEST_F(SharedKeyTest, SharesGiveTheHashOfTheirSecret) {
  provision(bytesFrom(0x00));
  auto key = SharedKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(hexOf(*key), kSha256Of00To1F);

  // Derived on every call: new shares give a new key at once.
  provision(bytesFrom(0x20));
  key = SharedKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(hexOf(*key), kSha256Of20To3F);
}

TEST_F(SharedKeyTest, EmptyVariableFallsBackToShares) {
  provision(bytesFrom(0x00));
  ASSERT_TRUE(platform::setEnv(kKeyEnvVar, ""));
  auto key = SharedKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(hexOf(*key), kSha256Of00To1F);
}

// A variable that is set decides alone: a bad value is an error even when good shares could give a
// key. Its bytes are the key itself, not hashed, and must be 32; 16 is refused too, although AES
// has such keys. Line breaks inside the base64 are skipped.
TEST_F(SharedKeyTest, VariableWinsOverShares) {
  const Bytes envKey = bytesFrom(0x60);
  struct Case {
    const char* name;
    std::string value;
    std::string want;  // key in hex, or the error
    bool ok;
  } cases[] = {
      {"32 bytes: the key as it is", codec::base64Encode(envKey), codec::hexEncode(envKey), true},
      {"32 bytes with a line break", codec::base64Encode(envKey).insert(20, "\r\n"), codec::hexEncode(envKey), true},
      {"16 bytes", codec::base64Encode(bytesFrom(0, 16)), "invalid AES key length", false},
      {"33 bytes", codec::base64Encode(bytesFrom(0, 33)), "invalid AES key length", false},
      {"not base64", "AAAA*AAA", "illegal base64 data at input byte 4", false},
  };
  // The same results are wanted with and without shares, which shows that they are neither used
  // nor needed here.
  for (bool withShares : {true, false}) {
    if (withShares) provision(bytesFrom(0x00));
    else clearShares();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (withShares ? ", shares provisioned" : ", no shares"));
      ASSERT_TRUE(platform::setEnv(kKeyEnvVar, c.value));
      auto key = SharedKey();
      ASSERT_EQ(key.ok(), c.ok) << (key ? hexOf(*key) : key.error().message());
      EXPECT_EQ(key ? hexOf(*key) : key.error().message(), c.want);
    }
  }
}

TEST_F(SharedKeyTest, UnusableSharesAreAClearError) {
  auto key = SharedKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "key shares unavailable: shares not loaded");

  // The bad length comes to light when the key is derived: the second share, at x=2, has 31 bytes.
  setShares(SecretBytes(bytesFrom(0)), SecretBytes(bytesFrom(0, 31)), SecretBytes(bytesFrom(0)));
  key = SharedKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "key shares unavailable: share at x=2 is 31 bytes, want 32");
}

// Adds a directory for each test and the path of a shares file in it. The file does not exist
// until the test calls write().
class SharesFileTest : public SharedKeyTest {
 protected:
  void SetUp() override {
    SharedKeyTest::SetUp();
    // The test's name keeps the directories apart when different tests run at the same time.
    dir_ = fs::temp_directory_path() /
           ("velora-shares-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
    path_ = (dir_ / kSharesFileName).string();
  }
  void TearDown() override {
    // With an error_code, remove_all does not throw on a filesystem error, so the base TearDown
    // still clears the variable and the shares.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    SharedKeyTest::TearDown();
  }
  void write(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // loadShares opens the file. Binary mode keeps line ends as given on Windows.
    std::ofstream(path_, std::ios::binary) << text;
  }

  fs::path dir_;
  std::string path_;
};

// The keys stand out of order beside an unknown one, so the shares must be found by name.
TEST_F(SharesFileTest, LoadsTheThreeShares) {
  const Bytes s1 = bytesFrom(0x91), s2 = bytesFrom(0x4C);
  const Bytes s3 = xor3(bytesFrom(0x00), s1, s2);
  write(R"({"share3":")" + codec::base64Encode(s3) + R"(","share1":")" + codec::base64Encode(s1) +
        R"(","comment":"ignored","share2":")" + codec::base64Encode(s2) + "\"}\n");
  ASSERT_TRUE(loadShares(path_));
  auto key = SharedKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(hexOf(*key), kSha256Of00To1F);
}

// A bad file is remembered: every later SharedKey gives the same reason.
// Nothing of the file's content may appear in the message.
TEST_F(SharesFileTest, BadFileIsRemembered) {
  // A valid 32-byte share, so that each case fails for its one defect alone.
  const std::string good = codec::base64Encode(bytesFrom(0x10));
  const std::string g = "\"" + good + "\"";
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"not JSON", R"({"share1":)" + g + R"(,"share2":)" + g, "invalid JSON object"},
      {"not an object", "[" + g + "]", "invalid JSON object"},
      {"share missing", R"({"share1":)" + g + R"(,"share3":)" + g + "}", "share2 missing"},
      {"share not a string", R"({"share1":)" + g + R"(,"share2":)" + g + R"(,"share3":32})",
       "share3 is not a string"},
      {"share not base64", R"({"share1":"AB*D","share2":)" + g + R"(,"share3":)" + g + "}",
       "share1: illegal base64 data at input byte 2"},
      {"share too short",
       R"({"share1":)" + g + R"(,"share2":")" + codec::base64Encode(bytesFrom(0, 16)) + R"(","share3":)" + g + "}",
       "share2 is 16 bytes, want 32"},
  };
  // There is no reset between cases: each loadShares must replace the reason the one before it
  // left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    const std::string want = "key shares unavailable: " + path_ + ": " + c.reason;
    auto loaded = loadShares(path_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), want);
    for (int call = 0; call < 2; call++) {
      auto key = SharedKey();
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), want);
    }
  }
}

// The shares file is read by a reader of its own (one that leaves no copy of
// a share in freed memory); it must take what any JSON writer may produce and
// refuse what is not one JSON object.
TEST(SharesText, ReadsAnyJsonObject) {
  const std::string s1 = codec::base64Encode(bytesFrom(0x10));
  // Counting from 0x22, the byte 0x3F is the third of its group of three; its low six bits are 63,
  // which base64 writes as a slash.
  const std::string s2 = codec::base64Encode(bytesFrom(0x22));
  const std::string s3 = codec::base64Encode(bytesFrom(0x30));
  // JSON lets a slash be written with a backslash before it, and both forms mean the same
  // character.
  auto escapedSlashes = [](std::string b64) {
    std::string out;
    for (char c : b64) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
  };
  ASSERT_NE(s2.find('/'), std::string::npos);  // for the escaped slash
  // The rest of the object after share1's closing quote, so that most cases need only vary what
  // comes before it.
  const std::string rest = R"(,"share2":")" + s2 + R"(","share3":")" + s3 + "\"}";
  // The refused texts include balanced arrays 100 deep, which JSON's grammar allows but this
  // reader limits. In the escaped key, 0073 is the code of the letter s, so it reads as share1. Of
  // a repeated key the last value counts, so the short AAAA does no harm.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads shares 0x10.., 0x22.., 0x30..
  } cases[] = {
      {"plain", R"({"share1":")" + s1 + "\"" + rest, nullptr},
      {"escaped slash and newline",
       R"({"share1":")" + s1 + R"(\n","share2":")" + escapedSlashes(s2) + R"(","share3":")" + s3 + "\"}", nullptr},
      {"escaped key", R"({"\u0073hare1":")" + s1 + "\"" + rest, nullptr},
      {"byte order mark, spaces", "\xEF\xBB\xBF \r\n{ \"share1\" :\t\"" + s1 + "\" " + rest + " \n", nullptr},
      {"other values skipped",
       R"({"a":[1,-2.5e+3,true,false,null,{"b":["\ud83d\ude00","é"]}],"share1":")" + s1 + "\"" + rest, nullptr},
      {"last of a key given twice", R"({"share1":"AAAA","share1":")" + s1 + "\"" + rest, nullptr},
      {"trailing text", R"({"share1":")" + s1 + "\"" + rest + "x", "invalid JSON object"},
      {"control character", "{\"share1\":\"\t" + s1 + "\"" + rest, "invalid JSON object"},
      {"lone surrogate", R"({"x":"\ud83d","share1":")" + s1 + "\"" + rest, "invalid JSON object"},
      {"invalid UTF-8", "{\"x\":\"\xC3\",\"share1\":\"" + s1 + "\"" + rest, "invalid JSON object"},
      {"bad number", R"({"x":01,"share1":")" + s1 + "\"" + rest, "invalid JSON object"},
      {"too deep", R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"share1":")" + s1 + "\"" + rest,
       "invalid JSON object"},
      {"unclosed", R"({"share1":")" + s1, "invalid JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shares = parseSharesText(codec::asBytes(c.text));
    if (c.error) {
      ASSERT_FALSE(shares);
      EXPECT_EQ(shares.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(shares) << shares.error().message();
    EXPECT_EQ(codec::hexEncode((*shares)[0].span()), codec::hexEncode(bytesFrom(0x10)));
    EXPECT_EQ(codec::hexEncode((*shares)[1].span()), codec::hexEncode(bytesFrom(0x22)));
    EXPECT_EQ(codec::hexEncode((*shares)[2].span()), codec::hexEncode(bytesFrom(0x30)));
  }
}

// What the key tool writes is read back by the helper as the same secret,
// and its key is SHA-256 of that secret.
TEST_F(SharesFileTest, SplitSecretWrittenAndReadBack) {
  const Bytes secret = bytesFrom(0x00);
  // The file's keys share1 to share3 stand for x=1, 2 and 3, so the split must use these, in this
  // order.
  const std::uint8_t xs[] = {1, 2, 3};
  auto shares = splitSecret(secret, xs);
  ASSERT_TRUE(shares) << shares.error().message();
  auto text = sharesFileText(*shares);
  ASSERT_TRUE(text) << text.error().message();
  write(std::string(text->data(), text->data() + text->size()));
  ASSERT_TRUE(loadShares(path_));
  auto key = SharesKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(hexOf(*key), kSha256Of00To1F);

  // Shares out of order, or not three of them, would not read back.
  std::swap((*shares)[0], (*shares)[1]);
  auto swapped = sharesFileText(*shares);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), "share 1 is at x=2");
  auto two = sharesFileText(std::span<const Share>(shares->data(), 2));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "want 3 shares, have 2");
}

// SharesKey ignores the variable: it names the key the shares give.
TEST_F(SharedKeyTest, SharesKeyIgnoresTheVariable) {
  provision(bytesFrom(0x20));
  ASSERT_TRUE(platform::setEnv(kKeyEnvVar, codec::base64Encode(bytesFrom(0x60))));
  auto key = SharesKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(hexOf(*key), kSha256Of20To3F);
}

TEST_F(SharesFileTest, MissingFileIsRemembered) {
  auto loaded = loadShares(path_);
  ASSERT_FALSE(loaded);
  const std::string prefix = "key shares unavailable: " + path_ + ": ";
  // Only the beginning is compared: rfind(prefix, 0) gives 0 just when the message starts with the
  // prefix.
  EXPECT_EQ(loaded.error().message().rfind(prefix, 0), 0u) << loaded.error().message();
  auto key = SharedKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), loaded.error().message());

  // The variable still supplies the key when the shares cannot.
  ASSERT_TRUE(platform::setEnv(kKeyEnvVar, codec::base64Encode(bytesFrom(0x60))));
  key = SharedKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(hexOf(*key), codec::hexEncode(bytesFrom(0x60)));
}

}  // namespace
}  // namespace velora::secret
