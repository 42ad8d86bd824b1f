#include "app/pin_texts.hpp"

#include <string>

#include "i18n/i18n.hpp"

namespace velora::app {

namespace {

// Which key, where from: four whole sentences rather than one with the key's
// name put in, so that each language can say it its own way.
std::string description(const p11::PinQuestion& q) {
  const bool sign = q.key == p11::PinKey::Signature;
  if (q.origin.empty()) {
    return sign ? i18n::tr("A program on this computer asks to sign with your eID card's signature key. Enter the "
                           "card's PIN to allow it.")
                : i18n::tr("A program on this computer asks to use your eID card's authentication key. Enter the "
                           "card's PIN to allow it.");
  }
  return sign ? i18n::tr("{origin} asks to sign with your eID card's signature key. Enter the card's PIN to allow it.",
                         {{"origin", q.origin}})
              : i18n::tr("{origin} asks to use your eID card's authentication key. Enter the card's PIN to allow it.",
                         {{"origin", q.origin}});
}

}  // namespace

platform::PinDialog pinDialog(const p11::PinQuestion& q) {
  platform::PinDialog d;
  d.title = "Velora Helper";  // the product's name, in every language
  d.description = description(q);
  d.prompt = i18n::tr("PIN:");
  d.ok = i18n::tr("OK");
  d.cancel = i18n::tr("Cancel");
  if (q.afterWrongPin) {
    d.error = q.triesLeft ? i18n::trn("Wrong PIN: {n} try left", "Wrong PIN: {n} tries left",
                                      static_cast<unsigned long>(*q.triesLeft))
                          : i18n::tr("Wrong PIN");
  }
  return d;
}

}  // namespace velora::app
