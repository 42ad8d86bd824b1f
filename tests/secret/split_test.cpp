#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/codec.hpp"
#include "secret/secret.hpp"

namespace velora::secret {
namespace {

using codec::Bytes;

Bytes secretBytes() {
  Bytes s(kKeyLen);
  for (std::size_t i = 0; i < s.size(); i++) s[i] = static_cast<std::uint8_t>(0x3C * i + 7);
  return s;
}

Bytes bytesOf(const SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }

// Interpolation (Lagrange) and splitting (Horner) are separate code: each
// undoes the other only if both are right. x-coordinates other than 1, 2, 3
// give coefficients other than 1, so a plain exclusive-or would not pass.
TEST(Split, InterpolationGivesTheSecretBack) {
  const std::uint8_t xsTable[][3] = {{1, 2, 3}, {2, 7, 0xC5}, {0xFF, 0x80, 0x01}};
  for (const auto& xs : xsTable) {
    SCOPED_TRACE(std::to_string(xs[0]) + "," + std::to_string(xs[1]) + "," + std::to_string(xs[2]));
    auto shares = splitSecret(secretBytes(), xs);
    ASSERT_TRUE(shares) << shares.error().message();
    ASSERT_EQ(shares->size(), 3u);
    for (std::size_t j = 0; j < 3; j++) EXPECT_EQ((*shares)[j].x, xs[j]);
    auto back = reconstructSecret(*shares);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(bytesOf(*back), secretBytes());
  }
}

// The polynomial has degree 2: two shares say nothing, and every split draws
// new coefficients.
TEST(Split, TwoSharesDoNotGiveTheSecret) {
  const std::uint8_t xs[] = {1, 2, 3};
  auto a = splitSecret(secretBytes(), xs);
  auto b = splitSecret(secretBytes(), xs);
  ASSERT_TRUE(a && b);
  for (std::size_t j = 0; j < 3; j++) {
    EXPECT_NE(bytesOf((*a)[j].y), secretBytes()) << j;
    EXPECT_NE(bytesOf((*a)[j].y), bytesOf((*b)[j].y)) << j;
  }
  std::array<Share, 2> two;
  for (std::size_t j = 0; j < 2; j++) {
    two[j].x = (*a)[j].x;
    two[j].y = SecretBytes(Bytes(bytesOf((*a)[j].y)));
  }
  auto guess = reconstructSecret(two);
  ASSERT_TRUE(guess);
  EXPECT_NE(bytesOf(*guess), secretBytes());
}

// With every random coefficient 1, each byte is s + x + x^2; at x = 2 that is
// s ^ 02 ^ 04, at x = 3 it is s ^ 03 ^ 05 (3 * 3 = 5 in this field).
TEST(Split, CoefficientsComeFromTheRandomSource) {
  const std::uint8_t xs[] = {1, 2, 3};
  std::size_t asked = 0;
  auto ones = [&](std::span<std::uint8_t> out) -> Result<void> {
    asked += out.size();
    std::fill(out.begin(), out.end(), std::uint8_t{1});
    return {};
  };
  const Bytes secret(kKeyLen, 0xA0);
  auto shares = splitSecret(secret, xs, ones);
  ASSERT_TRUE(shares) << shares.error().message();
  EXPECT_EQ(asked, 2 * kKeyLen);
  EXPECT_EQ(bytesOf((*shares)[0].y), Bytes(kKeyLen, 0xA0));
  EXPECT_EQ(bytesOf((*shares)[1].y), Bytes(kKeyLen, 0xA6));
  EXPECT_EQ(bytesOf((*shares)[2].y), Bytes(kKeyLen, 0xA6));
}

TEST(Split, Refusals) {
  auto failing = [](std::span<std::uint8_t>) -> Result<void> { return Error("no entropy"); };
  const std::uint8_t ok[] = {1, 2, 3}, zero[] = {1, 0, 3}, twice[] = {1, 2, 1};
  struct Case {
    const char* name;
    std::span<const std::uint8_t> xs;
    RandomFill fill;
    std::string want;
  } cases[] = {
      {"no x", {}, platform::randomBytes, "no x-coordinates"},
      {"x zero", zero, platform::randomBytes, "x=0 would be the secret itself"},
      {"x twice", twice, platform::randomBytes, "x=1 twice"},
      {"random source fails", ok, failing, "random coefficients: no entropy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shares = splitSecret(secretBytes(), c.xs, c.fill);
    ASSERT_FALSE(shares);
    EXPECT_EQ(shares.error().message(), c.want);
  }
}

}  // namespace
}  // namespace velora::secret
