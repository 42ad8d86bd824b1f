// A compiled gettext catalog (.mo), read from memory: its translations and
// the plural rule its Plural-Forms header gives. The catalog refers to the
// bytes it was read from, which must outlive it (the programs' own catalogs
// are built into them).
//
//   auto cat = Catalog::parse(bytes);          // Result<Catalog>
//   cat->find("Quit");                         // "Afsluiten", or nullptr
//   cat->findPlural("{n} try left", 2);        // the form plural(2) picks
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace velora::i18n {

// The plural rules of our languages, as catalogs write them: "n != 1"
// (English, Dutch, German), "n > 1" (French), "0" (one form). A catalog with
// any other rule is refused, rather than showing a wrong form.
enum class PluralRule { NotOne, MoreThanOne, Single };

// Parses a Plural-Forms header value ("nplurals=2; plural=(n != 1);").
std::optional<PluralRule> parsePluralForms(std::string_view header);
// The index of the form for n.
std::size_t pluralIndex(PluralRule rule, unsigned long n);

class Catalog {
 public:
  static Result<Catalog> parse(std::span<const unsigned char> mo);

  // The translation of a singular msgid; nullptr when there is none.
  const std::string_view* find(std::string_view msgid) const;
  // The form for n of the entry whose singular msgid is `singular`.
  const std::string_view* findPlural(std::string_view singular, unsigned long n) const;

  PluralRule rule() const { return rule_; }
  std::size_t size() const { return entries_.size(); }

 private:
  // msgid (the singular, for plural entries) -> its forms, one for a singular;
  // all of them views into the catalog's bytes.
  std::unordered_map<std::string_view, std::vector<std::string_view>> entries_;
  PluralRule rule_ = PluralRule::NotOne;
};

}  // namespace velora::i18n
