#include "app/pin_texts.hpp"

#include <fmt/format.h>

#include <string_view>

namespace velora::app {

namespace {

// The English texts. A translation replaces these strings, never the code
// that picks one: each is a whole sentence, and the plural forms are two
// entries for the catalog to map.
struct PinTexts {
  std::string_view title = "Velora Helper";
  std::string_view authWithOrigin =
      "{origin} asks to use your eID card's authentication key. Enter the card's PIN to allow it.";
  std::string_view signWithOrigin =
      "{origin} asks to sign with your eID card's signature key. Enter the card's PIN to allow it.";
  std::string_view authLocal =
      "A program on this computer asks to use your eID card's authentication key. Enter the card's PIN to allow "
      "it.";
  std::string_view signLocal =
      "A program on this computer asks to sign with your eID card's signature key. Enter the card's PIN to allow "
      "it.";
  std::string_view prompt = "PIN:";
  std::string_view ok = "OK";
  std::string_view cancel = "Cancel";
  std::string_view wrongOneTry = "Wrong PIN: {n} try left";
  std::string_view wrongTries = "Wrong PIN: {n} tries left";
  std::string_view wrong = "Wrong PIN";
};

constexpr PinTexts kEnglish{};

}  // namespace

platform::PinDialog pinDialog(const p11::PinQuestion& q) {
  const PinTexts& t = kEnglish;
  platform::PinDialog d;
  d.title = t.title;
  const bool sign = q.key == p11::PinKey::Signature;
  if (q.origin.empty()) {
    d.description = sign ? t.signLocal : t.authLocal;
  } else {
    d.description = fmt::format(fmt::runtime(sign ? t.signWithOrigin : t.authWithOrigin), fmt::arg("origin", q.origin));
  }
  d.prompt = t.prompt;
  d.ok = t.ok;
  d.cancel = t.cancel;
  if (q.afterWrongPin) {
    if (!q.triesLeft) {
      d.error = t.wrong;
    } else {
      d.error = fmt::format(fmt::runtime(*q.triesLeft == 1 ? t.wrongOneTry : t.wrongTries), fmt::arg("n", *q.triesLeft));
    }
  }
  return d;
}

}  // namespace velora::app
