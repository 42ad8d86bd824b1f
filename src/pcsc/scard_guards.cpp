/*
 * Wraps the PC/SC calls that open something in guards built only on success; a failed call comes
 * back as an Error, so no destructor gives back a handle that was never obtained.
 */
#include "pcsc/scard_guards.hpp"

#include <fmt/format.h>

namespace velora::pcsc {

Error scardError(std::string_view call, scard::Code code) {
  const std::string_view name = scard::codeName(code);
  // A code without a name ends after its eight hex digits, with no trailing colon.
  return Error::withCode(fmt::format("pcsc: {}: 0x{:08X}{}{}", call, code, name.empty() ? "" : ": ", name), code);
}

Result<Context> Context::establish() {
  scard::Context h = 0;
  if (auto rc = scard::establish(h); rc != scard::kSuccess) return scardError("establish context", rc);
  return Context(h);
}

Result<Connection> Connection::open(const Context& ctx, const std::string& reader) {
  scard::Card h = 0;
  unsigned long protocol = 0;
  if (auto rc = scard::connect(ctx.handle(), reader, h, protocol); rc != scard::kSuccess) {
    return scardError("connect", rc);
  }
  return Connection(h, protocol);
}

Result<Transaction> Transaction::begin(const Connection& c) {
  if (auto rc = scard::beginTransaction(c.handle()); rc != scard::kSuccess) return scardError("begin transaction", rc);
  // Only the raw handle is kept, so the Connection must outlive the Transaction.
  return Transaction(c.handle());
}

}  // namespace velora::pcsc
