/*
 * Turns a PIN question into dialog texts, passes them to an asking function and maps its answer to
 * a PIN or error.
 */
#include "app/pin_prompt.hpp"

#include <utility>

#include "app/pin_texts.hpp"
#include "platform/tray.hpp"

namespace velora::app {

p11::PinPrompt pinPromptOf(AskPinFn ask) {
  return [ask = std::move(ask)](const p11::PinQuestion& q) -> Result<SecretString> {
    auto a = ask(pinDialog(q));
    if (!a) return a.error();
    // A cancel arrives as a successful answer, so test it before taking the PIN.
    if (a->cancelled) return p11::ErrPinCancelled();
    return std::move(a->pin);
  };
}

p11::PinEntry desktopPinEntry(const config::Config& cfg) {
  platform::PinPromptOptions options;
  options.program = cfg.Pinentry;
  p11::PinEntry pin;
  // Captured by copy: the closure outlives this function's local options.
  pin.prompt = pinPromptOf([options](const platform::PinDialog& d) { return platform::askPin(d, options); });
  pin.announce = [](const card::SignContext& ctx) { platform::showTrayNotice("Velora Helper", signNotice(ctx)); };
  return pin;
}

}  // namespace velora::app
