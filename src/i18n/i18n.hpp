// The texts a person reads, in the user's language: Dutch, French or German
// from catalogs built into the program, English (the source texts) otherwise.
// The API's own texts (JSON errors, log lines) never come through here:
// programs and support staff read those, in English.
//
// A text is a whole sentence; what changes in it is a named placeholder,
// filled after translation, so that a translator may move it:
//
//   i18n::use("fr_BE.UTF-8");                              // once, at start
//   box(i18n::tr("Startup failed: {error}", {{"error", err.message()}}));
//   line(i18n::trn("{n} try left", "{n} tries left", n)); // {n} is filled too
//
// xgettext finds the texts by the keywords tr and trn:1,2 (po/check-catalogs.sh).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velora::i18n {

// A placeholder's value: "{name}" in the text becomes `value`.
struct Arg {
  std::string_view name;
  std::string value;
};
using Args = std::initializer_list<Arg>;

// The translation of `msgid` in the language in use, its placeholders filled.
// A text without a translation is itself.
std::string tr(std::string_view msgid, Args args = {});
// The plural form for `n` that the catalog's Plural-Forms picks ("{n}" is
// filled with n).
std::string trn(std::string_view singular, std::string_view plural, unsigned long n, Args args = {});

// Fills "{name}" placeholders; a placeholder with no value stays as it is.
std::string fill(std::string_view text, Args args);

struct Choice {
  std::string language;  // the catalog in use: "en", "nl", "fr" or "de"
  bool matched = true;   // false when a language was asked for that has no catalog
};

// Chooses the language from a request as the user's settings give it: "nl",
// "fr_BE.UTF-8", "de-BE", or a LANGUAGE-style list "nl:fr". The first entry
// with a catalog wins; "en", "C", "POSIX" and "" mean English. Anything else
// is English too, with matched = false for the caller to log. Thread-safe,
// but meant for the start, before the texts are shown.
Choice use(std::string_view request);

// The language in use ("en" until use() picks another).
std::string_view language();

}  // namespace velora::i18n
