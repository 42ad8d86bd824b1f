// RAII for the PC/SC handles: a context released, a card connection
// disconnected and a transaction ended on every way out.
#pragma once

#include <string>
#include <utility>

#include "base/result.hpp"
#include "platform/scard.hpp"

namespace velora::pcsc {

namespace scard = platform::scard;

// The one translation of a PC/SC result into an Error:
// "pcsc: connect: 0x8010000B: SCARD_E_SHARING_VIOLATION", carrying the code.
Error scardError(std::string_view call, scard::Code code);

class Context {
 public:
  static Result<Context> establish();
  Context(Context&& o) noexcept : h_(std::exchange(o.h_, 0)), valid_(std::exchange(o.valid_, false)) {}
  Context& operator=(Context&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, 0);
      valid_ = std::exchange(o.valid_, false);
    }
    return *this;
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { reset(); }

  scard::Context handle() const { return h_; }

 private:
  explicit Context(scard::Context h) : h_(h), valid_(true) {}
  void reset() noexcept {
    if (valid_) (void)scard::release(h_);
    valid_ = false;
  }
  scard::Context h_ = 0;
  bool valid_ = false;
};

class Connection {
 public:
  // SCardConnect shared; errors as scardError("connect", ...).
  static Result<Connection> open(const Context& ctx, const std::string& reader);
  Connection(Connection&& o) noexcept
      : h_(std::exchange(o.h_, 0)), protocol_(o.protocol_), valid_(std::exchange(o.valid_, false)) {}
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (valid_) (void)scard::disconnect(h_);
  }

  scard::Card handle() const { return h_; }
  unsigned long protocol() const { return protocol_; }

 private:
  Connection(scard::Card h, unsigned long protocol) : h_(h), protocol_(protocol), valid_(true) {}
  scard::Card h_ = 0;
  unsigned long protocol_ = 0;
  bool valid_ = false;
};

// SCardBeginTransaction .. SCardEndTransaction: every multi-APDU exchange
// runs inside one, so that no other program's APDU lands between ours (a
// SELECT of theirs would move the current file under a READ BINARY).
class Transaction {
 public:
  static Result<Transaction> begin(const Connection& c);
  Transaction(Transaction&& o) noexcept : h_(o.h_), valid_(std::exchange(o.valid_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (valid_) (void)scard::endTransaction(h_);
  }

 private:
  explicit Transaction(scard::Card h) : h_(h), valid_(true) {}
  scard::Card h_ = 0;
  bool valid_ = false;
};

}  // namespace velora::pcsc
