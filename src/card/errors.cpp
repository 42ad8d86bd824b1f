/*
 * Gives each card error a single function-local static object, built on the first call, so callers
 * share one instance by reference.
 */
#include "card/card_client.hpp"

namespace velora::card {

const Error& ErrCardBusy() {
  static const Error e("card busy");
  return e;
}

const Error& ErrClosed() {
  static const Error e("client closed");
  return e;
}

const Error& ErrSigningNeedsModule() {
  static const Error e("signing needs the eID middleware or OpenSC");
  return e;
}

}  // namespace velora::card
