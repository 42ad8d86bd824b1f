// Every word of the PIN prompt that the person reads, in one place, as whole
// sentences with named placeholders ({origin}, {n}), so that a translation
// catalog can take them over as they are.
//
//   platform::PinDialog d = app::pinDialog(question);   // title, description, prompt, buttons, error
#pragma once

#include "p11/pin_entry.hpp"
#include "platform/pin_prompt.hpp"

namespace velora::app {

// The dialog for one question: the title, the description for its key and
// origin (a program on this computer when it has none), the prompt, the
// buttons and, after a wrong PIN, the error with the card's count if known.
platform::PinDialog pinDialog(const p11::PinQuestion& question);

}  // namespace velora::app
