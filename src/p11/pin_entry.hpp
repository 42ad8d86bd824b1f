// Asking the PIN ourselves, for modules that show no PIN dialog of their own
// (OpenSC on a reader without a pad). The card client knows nothing of
// windows or pinentry: the app gives it a prompt (and, when it has one, a way
// to check the PIN with the card first) through these callbacks.
//
//   p11::PinEntry pin;
//   pin.prompt = [&](const p11::PinQuestion& q) -> Result<SecretString> {
//     return askThePerson(q);               // or ErrPinCancelled()
//   };
//   pin.check = [&](std::string_view pin) { return verifyWithCard(pin); };  // optional
//   pin.announce = [&](const card::SignContext& c) { notify(c.origin); };   // optional
//   client->SetPinEntry(std::move(pin));
//
// Without a prompt (the service) a PIN the module cannot ask for is
// ErrPinNotAskable(). The PIN goes only to C_Login and the check, is never
// logged nor put in an error, and is wiped once used.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "card/card_client.hpp"

namespace velora::p11 {

// Which of the card's keys the PIN is for.
enum class PinKey { Authentication, Signature };

// What a prompt is asked, for its words.
struct PinQuestion {
  std::string origin;      // the requesting page's origin; "" for a program on this computer
  PinKey key = PinKey::Authentication;
  bool afterWrongPin = false;     // the previous PIN was wrong: say so
  std::optional<int> triesLeft;   // the card's own count, only when known
};

// The PIN typed, or ErrPinCancelled() when the person cancels; any other
// error (no prompt program, a prompt that died) ends the login with it.
using PinPrompt = std::function<Result<SecretString>(const PinQuestion&)>;

// What the card says of a PIN, from a check that asks the card itself
// (VERIFY over PC/SC: 9000, 63Cx, 6983).
struct PinCheck {
  // Unchecked: the card could not be asked (which card the module means is
  // not known), so C_Login alone decides, as without a check.
  enum class Outcome { Verified, Wrong, Blocked, Unchecked };
  Outcome outcome = Outcome::Verified;
  int triesLeft = -1;  // for Wrong: the card's count (63Cx), -1 when it gave none

  static PinCheck verified() { return {Outcome::Verified, -1}; }
  static PinCheck wrong(int triesLeft) { return {Outcome::Wrong, triesLeft}; }
  static PinCheck blocked() { return {Outcome::Blocked, 0}; }
  static PinCheck unchecked() { return {Outcome::Unchecked, -1}; }
};

// Checks a PIN with the card before it goes to C_Login, so that a wrong one
// is known with the card's count of tries left. An error ends the login.
using PinCheckHook = std::function<Result<PinCheck>(std::string_view pin)>;

// Tells the person who asks, once a signature holds the card and before
// anything (the module's own dialog, the reader's pad, our prompt) can ask
// for the PIN: a module's dialog does not say which site it is for.
using SignAnnouncer = std::function<void(const card::SignContext&)>;

struct PinEntry {
  PinPrompt prompt;    // empty: nobody to ask (the service)
  PinCheckHook check{};       // empty: C_Login alone says whether the PIN is right
  SignAnnouncer announce{};  // empty: nobody to tell (the service)
};

// "PIN entry cancelled": the person cancelled the prompt.
const Error& ErrPinCancelled();
// "PIN blocked": the card's PIN has no tries left.
const Error& ErrPinBlocked();
// "a PIN is needed and this service cannot ask for it"
const Error& ErrPinNotAskable();

// At most this many prompts for one login, whatever the card says: a module
// that never reports the PIN blocked cannot keep the person at it forever.
inline constexpr int kMaxPinPrompts = 10;

}  // namespace velora::p11
