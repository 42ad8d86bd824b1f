/*
 * Checks the conversions between bytes and text: base64 in both directions, with and without
 * padding, and hexadecimal. The base64 cases also pin the exact error text, because it names the
 * byte at which decoding gave up.
 */
#include "base/codec.hpp"

#include <gtest/gtest.h>

namespace velora::codec {
namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, EncodeRoundTrip) {
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* enc[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  // The arrays pair up by index. Lengths 0 to 6 cover each remainder modulo 3 at least twice, and
  // so endings with no, two and one "=".
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(base64Encode(asBytes(plain[i])), enc[i]);
    auto d = base64Decode(enc[i]);
    ASSERT_TRUE(d) << enc[i];
    EXPECT_EQ(str(*d), plain[i]);
  }
}

TEST(Base64, DecodeCases) {
  // Line breaks are skipped, even between two "=", but still count towards the reported position:
  // "\nZ" fails at byte 1. An incomplete last group is reported at its start, so "Zm9vYg" fails at
  // 4, while "Zg=" fails at 3, where the second "=" is missing.
  struct Case {
    const char* text;
    Padding padding;
    const char* want;  // decoded text, or the error message
    bool ok;
  } cases[] = {
      {"Zm9v\r\nYmFy", Padding::Required, "foobar", true},
      {"Zm\n9v", Padding::Required, "foo", true},
      {"Zg=\n=", Padding::Required, "f", true},
      {"Zg==\r\n", Padding::Required, "f", true},
      {"Zg", Padding::Required, "illegal base64 data at input byte 0", false},
      {"Zm9vYg", Padding::Required, "illegal base64 data at input byte 4", false},
      {"Zg=", Padding::Required, "illegal base64 data at input byte 3", false},
      {"Z===", Padding::Required, "illegal base64 data at input byte 1", false},
      {"Zg==Zg==", Padding::Required, "illegal base64 data at input byte 4", false},
      {"Zg=x", Padding::Required, "illegal base64 data at input byte 2", false},
      {"Zm9v!", Padding::Required, "illegal base64 data at input byte 4", false},
      {"Zm-v", Padding::Required, "illegal base64 data at input byte 2", false},
      {"Zm_v", Padding::Required, "illegal base64 data at input byte 2", false},
      {"Z", Padding::Required, "illegal base64 data at input byte 0", false},
      {"\nZ", Padding::Required, "illegal base64 data at input byte 1", false},
      {"Zg", Padding::None, "f", true},
      {"Zm9vYg", Padding::None, "foob", true},
      {"Zg==", Padding::None, "illegal base64 data at input byte 2", false},
      {"Z", Padding::None, "illegal base64 data at input byte 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = base64Decode(c.text, c.padding);
    ASSERT_EQ(d.ok(), c.ok);
    EXPECT_EQ(d ? str(*d) : d.error().message(), c.want);
  }
}

TEST(Hex, LowerCaseBothWays) {
  Bytes b = {0x02, 0x00, 0xAB, 0xff};
  EXPECT_EQ(hexEncode(b), "0200abff");
  EXPECT_EQ(*hexDecode("0200ABff"), b);
  // An odd number of digits is refused, and so is a character that is not a hex digit.
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

}  // namespace
}  // namespace velora::codec
