// What the two routes that have the card sign share (sign.cpp,
// authenticate.cpp): the one-at-a-time permit and the statuses of a failed
// signature.
#pragma once

#include "base/error.hpp"
#include "httpserver/server.hpp"

namespace velora::httpserver {

// Gives the semaphore's permit back on every way out of the handler,
// exceptions included.
class Permit {
 public:
  explicit Permit(SignSemaphore& s) : s_(s) {}
  ~Permit() { s_.release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  SignSemaphore& s_;
};

// The PIN's outcomes have statuses of their own, and their own words
// without the "login: " of the card client: the page shows them. A card
// another operation held past the wait is 503 "card busy", as for a read.
void writeSignError(Response& w, const Error& e);

}  // namespace velora::httpserver
