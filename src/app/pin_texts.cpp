#include "app/pin_texts.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/utf8.hpp"

#include "i18n/i18n.hpp"

namespace velora::app {

namespace {

// Characters that render as nothing, as space, or change the order or look
// of what follows them: C0 and C1 controls, format characters (bidi
// embeddings, overrides and isolates, zero-width ones, the BOM), spaces
// other than U+0020, fillers and variation selectors, tag characters.
bool hidden(char32_t c) {
  constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0000, 0x0020}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},
      {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x2000, 0x200F}, {0x2028, 0x202F},
      {0x205F, 0x206F}, {0x3000, 0x3000}, {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& [from, to] : kRanges) {
    if (c >= from && c <= to) return true;
  }
  return false;
}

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
                         {{"origin", displayOrigin(q.origin)}})
              : i18n::tr("{origin} asks to use your eID card's authentication key. Enter the card's PIN to allow it.",
                         {{"origin", displayOrigin(q.origin)}});
}

}  // namespace

std::string displayOrigin(std::string_view origin) {
  std::string out;
  for (std::size_t i = 0; i < origin.size();) {
    const auto [c, n] = utf8::decodeRune(origin, i);
    if (c == 0xFFFD && n == 1 && static_cast<unsigned char>(origin[i]) >= 0x80) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(origin[i]));
    } else if (c > 0xFFFF && hidden(c)) {
      out += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(c));
    } else if (c == U'\\' || hidden(c)) {
      out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c));
    } else {
      out.append(origin.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string signNotice(const card::SignContext& ctx) {
  const bool signIn = ctx.purpose == card::SignPurpose::SignIn;
  if (ctx.origin.empty()) {
    return signIn ? i18n::tr("A program on this computer asks you to sign in with your card")
                  : i18n::tr("A program on this computer asks for your signature");
  }
  const std::string shown = displayOrigin(ctx.origin);
  return signIn ? i18n::tr("{origin} asks you to sign in with your card", {{"origin", shown}})
                : i18n::tr("{origin} asks for your signature", {{"origin", shown}});
}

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
