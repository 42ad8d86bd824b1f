#include "app/card_source.hpp"

#include <fmt/format.h>

#include "app/auto_card_client.hpp"
#include "logging/logging.hpp"
#include "p11/client.hpp"
#include "pcsc/client.hpp"

namespace velora::app {

Result<CardSource> openCardSource(const config::Config& cfg, p11::PinEntry pin) {
  switch (cfg.Source) {
    case config::CardSource::PCSC:
      return CardSource{pcsc::Client::New(),
                        "card source: pcsc (reads: pcsc; signing: none, it needs the eID middleware or OpenSC)"};
    case config::CardSource::Auto: {
      auto module = p11::Client::New(cfg.ModulePath);
      if (!module) {
        logging::Errorf("warning: {}", p11::moduleLoadAdvice(cfg.ModulePath));
        return CardSource{std::make_shared<AutoCardClient>(nullptr, pcsc::Client::New()),
                          "card source: auto (reads: pcsc; signing: none, no pkcs11 module loaded)"};
      }
      (*module)->SetPinEntry(std::move(pin));
      return CardSource{std::make_shared<AutoCardClient>(*module, pcsc::Client::New()),
                        fmt::format("card source: auto (reads: pkcs11 module {}, else pcsc; signing: pkcs11 module)",
                                    cfg.ModulePath)};
    }
    case config::CardSource::PKCS11:
      break;
  }
  auto module = p11::Client::New(cfg.ModulePath);
  if (!module) return Error::wrap("pkcs11: ", module.error());
  (*module)->SetPinEntry(std::move(pin));
  return CardSource{*module, fmt::format("card source: pkcs11 (module {})", cfg.ModulePath)};
}

}  // namespace velora::app
