// Errors as values.
//
//   Error e("no token present");
//   Error w = Error::wrap("pkcs11: ", e);       // "pkcs11: no token present"
//   w.is(e)                                      // true: the cause stays recognisable
//   Error c = Error::withCode("pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN", 0x101);
//   Error::wrap("login: ", c).code()             // 0x101, found through the wrapping
//
// A sentinel is an Error kept in a static and compared by identity with is():
// two errors with the same text are still different errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velora {

class Error {
 public:
  explicit Error(std::string message);

  // An error with a numeric code (a CK_RV, a system error number) that callers
  // may test through any amount of wrapping.
  static Error withCode(std::string message, std::uint64_t code);

  // "prefix" followed by the cause's message; the cause stays reachable.
  static Error wrap(std::string_view prefix, const Error& cause);

  const std::string& message() const { return node_->message; }

  // True when this error is `sentinel` or wraps it, at any depth.
  bool is(const Error& sentinel) const;

  // The innermost code found on the chain, if any.
  std::optional<std::uint64_t> code() const;

 private:
  struct Node {
    std::string message;
    std::optional<std::uint64_t> code;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace velora
