// The card client the configuration asks for ("card_source"): the PKCS#11
// module (pkcs11, the default), PC/SC alone (pcsc), or both (auto).
//
//   auto src = app::openCardSource(cfg, pinEntry);
//   if (!src) return src.error();           // pkcs11: a module that does not load
//   logging::Infof("{}", src->description);  // "card source: auto (reads: ...)"
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "card/card_client.hpp"
#include "config/config.hpp"
#include "p11/pin_entry.hpp"

namespace velora::pcsc {
class Client;
}

namespace velora::app {

struct CardSource {
  std::shared_ptr<card::CardClient> client;
  // One line for the log: which source serves what.
  std::string description;
};

// pkcs11: the module, or its error ("pkcs11: failed to load module"); pcsc:
// never fails; auto: a module that does not load is a warning in the log,
// and PC/SC serves alone. A loaded module gets `pin` (p11::Client::SetPinEntry);
// in auto, a prompt of ours also gets the check of cardPinCheck.
Result<CardSource> openCardSource(const config::Config& cfg, p11::PinEntry pin = {});

// A PIN our prompt took, checked with the card over PC/SC before it goes to
// C_Login: the card's answer says how many tries are left, where a module's
// token flags say at most "low" or "final try". Unchecked where PC/SC cannot
// say which card the module means (no card, or cards in several readers),
// so that a PIN is never tried on another card than the one that signs.
p11::PinCheckHook cardPinCheck(std::shared_ptr<pcsc::Client> pcsc);

}  // namespace velora::app
