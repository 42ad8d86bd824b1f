/*
 * Tests the byte field behind the secret sharing from the bottom up: products, powers and
 * inverses, then the Lagrange coefficients at zero, then reconstructSecret on whole shares.
 * Addition in this field is exclusive-or, so the sums below are written with ^. The shares are
 * made here by hand, so splitSecret plays no part.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/codec.hpp"
#include "secret/secret.hpp"

namespace velora::secret {
namespace {

using codec::Bytes;

TEST(Field, KnownProducts) {
  // FIPS 197 section 4.2 worked examples, and x^8 reduced by the polynomial.
  EXPECT_EQ(gfMul(0x57, 0x83), 0xC1);
  EXPECT_EQ(gfMul(0x57, 0x13), 0xFE);
  EXPECT_EQ(gfMul(0x83, 0x57), 0xC1);
  EXPECT_EQ(gfPow(0x02, 8), 0x1B);
  EXPECT_EQ(gfPow(0x57, 0), 0x01);
  EXPECT_EQ(gfInv(0x53), 0xCA);
  EXPECT_EQ(gfInv(0x00), 0x00);
}

TEST(Field, EveryNonZeroElementHasItsInverse) {
  for (int a = 1; a < 256; a++) {
    SCOPED_TRACE(a);
    auto x = static_cast<std::uint8_t>(a);
    EXPECT_EQ(gfMul(x, gfInv(x)), 1);
    EXPECT_EQ(gfMul(x, 1), x);
    EXPECT_EQ(gfMul(x, 0), 0);
  }
}

// Only the x-coordinates are set; a test that reconstructs must fill in y itself.
std::array<Share, 3> sharesAt(std::uint8_t x1, std::uint8_t x2, std::uint8_t x3) {
  std::array<Share, 3> s;
  s[0].x = x1;
  s[1].x = x2;
  s[2].x = x3;
  return s;
}

// Subtraction is exclusive-or too, so for x=1 the coefficient is 2*3 / ((2^1)*(3^1)) = 6 / (3*2) =
// 1.
TEST(Field, CoefficientsAtOneTwoThreeAreOne) {
  auto shares = sharesAt(1, 2, 3);
  for (std::size_t i = 0; i < shares.size(); i++) EXPECT_EQ(lagrangeAtZero(i, shares), 1) << i;
}

// Points of f(x) = s + a*x + b*x^2 at x-coordinates other than 1, 2, 3, where
// the coefficients are not all 1: only true interpolation gives s back.
TEST(Field, InterpolationRecoversTheConstantTerm) {
  const std::uint8_t xs[] = {2, 7, 0xC5};
  std::array<Share, 3> shares;
  Bytes want(kKeyLen);
  for (std::size_t j = 0; j < 3; j++) {
    shares[j].x = xs[j];
    shares[j].y = SecretBytes(kKeyLen);
  }
  // Each byte has its own polynomial; the casts keep the low 8 bits, as at i=31, where 31*31+5 =
  // 966 becomes a = 0xC6.
  for (std::size_t i = 0; i < kKeyLen; i++) {
    const auto s = static_cast<std::uint8_t>(0xA0 + i);
    const auto a = static_cast<std::uint8_t>(31 * i + 5);
    const auto b = static_cast<std::uint8_t>(0xFF - 3 * i);
    want[i] = s;
    for (auto& share : shares) {
      share.y[i] = static_cast<std::uint8_t>(s ^ gfMul(a, share.x) ^ gfMul(b, gfMul(share.x, share.x)));
    }
  }
  auto secret = reconstructSecret(shares);
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(Bytes(secret->data(), secret->data() + secret->size()), want);
}

TEST(Field, ShortShareIsRefusedNotOverread) {
  auto shares = sharesAt(1, 2, 3);
  shares[0].y = SecretBytes(kKeyLen);
  shares[1].y = SecretBytes(kKeyLen - 1);
  shares[2].y = SecretBytes(kKeyLen);
  auto secret = reconstructSecret(shares);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), "share at x=2 is 31 bytes, want 32");
}

}  // namespace
}  // namespace velora::secret
