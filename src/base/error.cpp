/*
 * Builds errors as chains of immutable, shared nodes. Wrapping puts a new node in front that
 * points to the cause's node without copying it, and lookups walk from the outermost node inward.
 */
#include "base/error.hpp"

namespace velora {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::nullopt, nullptr})) {}

Error Error::withCode(std::string message, std::uint64_t code) {
  return Error(std::make_shared<const Node>(Node{std::move(message), code, nullptr}));
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(message), std::nullopt, cause.node_}));
}

bool Error::is(const Error& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

std::optional<std::uint64_t> Error::code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // wrap stores no code and withCode no cause, so a chain holds at most one.
    if (n->code) return n->code;
  }
  return std::nullopt;
}

}  // namespace velora
