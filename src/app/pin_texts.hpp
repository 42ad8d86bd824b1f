// Every word of the PIN prompt that the person reads, in one place, as whole
// sentences with named placeholders ({origin}, {n}), so that a translation
// catalog can take them over as they are.
//
//   platform::PinDialog d = app::pinDialog(question);   // title, description, prompt, buttons, error
#pragma once

#include <string>
#include <string_view>

#include "card/card_client.hpp"
#include "p11/pin_entry.hpp"
#include "platform/pin_prompt.hpp"

namespace velora::app {

// The dialog for one question: the title, the description for its key and
// origin (a program on this computer when it has none), the prompt, the
// buttons and, after a wrong PIN, the error with the card's count if known.
platform::PinDialog pinDialog(const p11::PinQuestion& question);

// The tray's notice when a signature or sign-in reaches the card, before
// any PIN is asked: "https://example.be asks for your signature", "... asks
// you to sign in with your card" (a program on this computer without an
// origin).
std::string signNotice(const card::SignContext& ctx);

// An origin as the person is shown it: every character that could hide or
// reorder what is shown (controls, bidi controls such as U+202E, invisible
// and space characters) written as \u202E, a byte that is not UTF-8 as
// \xFF, and a backslash as \u005C, so that nothing shown can pass for an
// escape. Everything else as it is.
std::string displayOrigin(std::string_view origin);

}  // namespace velora::app
