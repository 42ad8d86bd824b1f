/*
 * Checks that an error keeps its identity and code through wrapping while its message grows at the
 * front, and that a Result holds either a value or an error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/result.hpp"

namespace velora {
namespace {

// A function-local static gives one object for the whole run, so identity has a fixed target.
const Error& sentinel() {
  static const Error e("pkcs11: client closed");
  return e;
}

TEST(Error, WrappingKeepsIdentityAndCode) {
  Error coded = Error::withCode("pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN", 0x101);
  Error wrapped = Error::wrap("login: ", Error::wrap("sign: ", coded));
  EXPECT_EQ(wrapped.message(), "login: sign: pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN");
  EXPECT_EQ(wrapped.code(), 0x101u);
  EXPECT_TRUE(wrapped.is(coded));

  Error outer = Error::wrap("pkcs11: ", sentinel());
  EXPECT_TRUE(outer.is(sentinel()));
  // Same text is not the same error.
  EXPECT_FALSE(Error("pkcs11: client closed").is(sentinel()));
  EXPECT_FALSE(Error("x").code().has_value());
}

TEST(Result, ValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  // A Result<void> made without an argument means success.
  Result<void> fine;
  Result<void> broken = Error("broken");
  EXPECT_TRUE(fine);
  EXPECT_EQ(broken.error().message(), "broken");
}

}  // namespace
}  // namespace velora
