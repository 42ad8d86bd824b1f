/*
 * Keeps one constant Error per way a PIN login can fail, built on first call and handed out by
 * reference.
 */
#include "p11/pin_entry.hpp"

namespace velora::p11 {

const Error& ErrPinCancelled() {
  static const Error e("PIN entry cancelled");
  return e;
}

const Error& ErrPinBlocked() {
  static const Error e("PIN blocked");
  return e;
}

const Error& ErrPinNotAskable() {
  static const Error e("a PIN is needed and this service cannot ask for it");
  return e;
}

}  // namespace velora::p11
