// The PIN prompt the tray gives the card client: the platform's prompt
// (pinentry, the Windows dialog) with the words of pin_texts.hpp. The
// service gives none: session 0 has nobody to ask.
//
//   auto h = app::startServer(cfg, app::desktopPinEntry(cfg));
#pragma once

#include "config/config.hpp"
#include "p11/pin_entry.hpp"
#include "platform/pin_prompt.hpp"

namespace velora::app {

// A prompt through platform::askPin with `cfg.Pinentry` as the program; a
// cancel is p11::ErrPinCancelled(). No card check: the PC/SC one is wired
// in where a card source offers it. A signature or sign-in that reaches the
// card is announced first with the tray's notice (signNotice), whichever
// module then asks for the PIN.
p11::PinEntry desktopPinEntry(const config::Config& cfg);

// The same around any asking function (tests give a fake one).
using AskPinFn = std::function<Result<platform::PinAnswer>(const platform::PinDialog&)>;
p11::PinPrompt pinPromptOf(AskPinFn ask);

}  // namespace velora::app
