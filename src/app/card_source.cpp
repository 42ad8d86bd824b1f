/*
 * Builds the card client for the configured source, with a log line describing it. In auto mode
 * one PC/SC client serves both the combined client and the PIN check, which calls it directly and
 * so takes no part in the combined client's gate.
 */
#include "app/card_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app/auto_card_client.hpp"
#include "logging/logging.hpp"
#include "p11/client.hpp"
#include "pcsc/client.hpp"

namespace velora::app {

namespace {

// Long enough for a reader another program holds for a moment; the person
// has typed the PIN already.
constexpr std::chrono::seconds kPinCheckWait{10};

}  // namespace

p11::PinCheckHook cardPinCheck(std::shared_ptr<pcsc::Client> pcsc) {
  return [pcsc = std::move(pcsc)](std::string_view pin) -> Result<p11::PinCheck> {
    auto readers = pcsc->ListReaders();
    // Exactly one reader must hold a card: with cards in two of three readers the count is 2, and
    // the PIN is not tried. A failed listing ends the same way.
    if (!readers || std::count_if(readers->begin(), readers->end(), [](const card::ReaderInfo& r) {
                      return r.TokenPresent;
                    }) != 1) {
      return p11::PinCheck::unchecked();
    }
    // The wait is counted from this call, not from when the hook was made.
    auto checked = pcsc->VerifyPin(pin, std::chrono::steady_clock::now() + kPinCheckWait);
    if (!checked) {
      // The card can be pulled out after the listing; that counts as unchecked, while other errors
      // go to the caller.
      if (checked.error().is(pcsc::ErrNoCard())) return p11::PinCheck::unchecked();
      return checked.error();
    }
    switch (checked->outcome) {
      case pcsc::PinCheck::Outcome::Wrong:
        return p11::PinCheck::wrong(checked->triesLeft);
      case pcsc::PinCheck::Outcome::Blocked:
        return p11::PinCheck::blocked();
      case pcsc::PinCheck::Outcome::Verified:
        break;
    }
    return p11::PinCheck::verified();
  };
}

Result<CardSource> openCardSource(const config::Config& cfg, p11::PinEntry pin) {
  switch (cfg.Source) {
    case config::CardSource::PCSC:
      return CardSource{pcsc::Client::New(),
                        "card source: pcsc (reads: pcsc; signing: none, it needs the eID middleware or OpenSC)"};
    case config::CardSource::Auto: {
      auto pcsc = pcsc::Client::New();
      auto module = p11::Client::New(cfg.ModulePath);
      // Not an error in auto mode: the null module makes AutoCardClient send reads to PC/SC and
      // refuse signing.
      if (!module) {
        logging::Errorf("warning: {}", p11::moduleLoadAdvice(cfg.ModulePath));
        return CardSource{std::make_shared<AutoCardClient>(nullptr, pcsc),
                          "card source: auto (reads: pcsc; signing: none, no pkcs11 module loaded)"};
      }
      // A check the caller supplied is kept. This must come before `pin` is moved into the module.
      if (pin.prompt && !pin.check) pin.check = cardPinCheck(pcsc);
      (*module)->SetPinEntry(std::move(pin));
      return CardSource{std::make_shared<AutoCardClient>(*module, pcsc),
                        fmt::format("card source: auto (reads: pkcs11 module {}, else pcsc; signing: pkcs11 module)",
                                    cfg.ModulePath)};
    }
    // Leaves the switch for the module-only path below, where a load failure is returned and no
    // PC/SC check is added.
    case config::CardSource::PKCS11:
      break;
  }
  auto module = p11::Client::New(cfg.ModulePath);
  if (!module) return Error::wrap("pkcs11: ", module.error());
  (*module)->SetPinEntry(std::move(pin));
  return CardSource{*module, fmt::format("card source: pkcs11 (module {})", cfg.ModulePath)};
}

}  // namespace velora::app
