// Asking a person for a PIN in their desktop session: pinentry over its
// Assuan protocol on Linux, a modal dialog of our own on Windows. The words
// come from the caller, whole (see app/pin_texts.hpp); nothing here composes
// text for the person.
//
//   platform::PinDialog d{.title = "Velora Helper", .description = ..., .prompt = "PIN:",
//                         .ok = "OK", .cancel = "Cancel", .error = ""};
//   auto a = platform::askPin(d, {});
//   if (!a) return a.error();                 // no prompt program, a prompt that died or hung
//   if (a->cancelled) ...;
//   use(a->pin.view());                       // wiped when `a` goes away
#pragma once

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "base/secret_string.hpp"

namespace velora::platform {

struct PinDialog {
  std::string title;
  std::string description;
  std::string prompt;
  std::string ok;
  std::string cancel;
  std::string error;  // shown above the entry on a retry; "" the first time
};

// How long a person may take over one PIN: the prompt closes itself then
// (pinentry's own timeout, the dialog's timer) and counts as cancelled. It
// holds the card meanwhile, so it is not unbounded.
inline constexpr std::chrono::seconds kPinAnswerBound{120};

struct PinPromptOptions {
  // pinentry: the program to start (a name found on PATH, or a path); ""
  // means "pinentry". The Windows dialog has no program.
  std::string program;
  std::chrono::milliseconds answerBound = kPinAnswerBound;
  // Any other exchange with the program (its greeting, each setting): a
  // program that says nothing for this long is hung, and is killed.
  std::chrono::milliseconds replyBound = std::chrono::seconds(10);
};

struct PinAnswer {
  bool cancelled = false;
  SecretString pin;  // empty when cancelled
};

// Shows the dialog and waits for the person, within the options' bounds.
// Errors ("PIN prompt: ..."): the program cannot be started or is not
// found, it died, hung, or answered what Assuan does not allow. A person's
// cancel, or the prompt's own timeout, is an answer, not an error.
Result<PinAnswer> askPin(const PinDialog& dialog, const PinPromptOptions& options);

}  // namespace velora::platform
