#include "i18n/i18n.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <span>

#include "base/ascii.hpp"
#include "i18n/catalog.hpp"

namespace velora::i18n {

namespace embedded {
// Written at build time by cmake/embed_files.cmake from po/*.po.
extern const unsigned char catalogNl[];
extern const std::size_t catalogNlSize;
extern const unsigned char catalogFr[];
extern const std::size_t catalogFrSize;
extern const unsigned char catalogDe[];
extern const std::size_t catalogDeSize;
}  // namespace embedded

namespace {

Catalog load(const unsigned char* data, std::size_t size) {
  auto cat = Catalog::parse(std::span(data, size));
  // msgfmt --check made these catalogs, so this is a build fault: shown once,
  // and the program goes on in English.
  if (!cat) {
    std::fprintf(stderr, "%s\n", cat.error().message().c_str());
    return Catalog{};
  }
  return std::move(*cat);
}

// Each catalog is read when its language is first chosen, and only then: a
// program in English (a service, most of the time) holds none of them.
template <const unsigned char* Data, const std::size_t* Size>
const Catalog* catalog() {
  static const Catalog cat = load(Data, *Size);
  return &cat;
}

struct Language {
  const char* code;
  const Catalog* (*catalog)();  // nullptr: English, the source texts
};

constexpr std::array<Language, 4> kLanguages = {{
    {"en", nullptr},
    {"nl", catalog<embedded::catalogNl, &embedded::catalogNlSize>},
    {"fr", catalog<embedded::catalogFr, &embedded::catalogFrSize>},
    {"de", catalog<embedded::catalogDe, &embedded::catalogDeSize>},
}};

std::atomic<const Language*> current{nullptr};

const Language* inUse() {
  const Language* l = current.load(std::memory_order_acquire);
  return l ? l : &kLanguages[0];
}

const Catalog* catalogInUse() {
  const Language* l = inUse();
  return l->catalog ? l->catalog() : nullptr;
}

// "fr_BE.UTF-8@euro", "fr-BE", "FR" -> "fr"; "C" and "POSIX" -> "en".
std::string primaryTag(std::string_view entry) {
  std::string tag;
  for (char c : entry) {
    if (c == '_' || c == '-' || c == '.' || c == '@') break;
    tag += ascii::lower(c);
  }
  if (tag == "c" || tag == "posix") return "en";
  return tag;
}

}  // namespace

std::string fill(std::string_view text, Args args) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (text[at] == '{') {
      size_t close = text.find('}', at + 1);
      if (close != std::string_view::npos) {
        std::string_view name = text.substr(at + 1, close - at - 1);
        const Arg* arg = nullptr;
        for (const Arg& a : args) {
          if (a.name == name) arg = &a;
        }
        if (arg) {
          out += arg->value;
          at = close + 1;
          continue;
        }
      }
    }
    out += text[at++];
  }
  return out;
}

std::string tr(std::string_view msgid, Args args) {
  const Catalog* cat = catalogInUse();
  const std::string_view* found = cat ? cat->find(msgid) : nullptr;
  return fill(found ? std::string_view(*found) : msgid, args);
}

std::string trn(std::string_view singular, std::string_view plural, unsigned long n, Args args) {
  const Catalog* cat = catalogInUse();
  const std::string_view* found = cat ? cat->findPlural(singular, n) : nullptr;
  std::string_view text = found ? std::string_view(*found) : (pluralIndex(PluralRule::NotOne, n) ? plural : singular);
  std::string filled = fill(text, args);
  return fill(filled, {{"n", std::to_string(n)}});
}

Choice use(std::string_view request) {
  const auto& all = kLanguages;
  bool asked = false;
  for (size_t at = 0; at <= request.size();) {
    size_t end = request.find(':', at);
    if (end == std::string_view::npos) end = request.size();
    std::string tag = primaryTag(request.substr(at, end - at));
    at = end + 1;
    if (tag.empty()) continue;
    asked = true;
    for (const Language& l : all) {
      if (tag == l.code) {
        if (l.catalog) (void)l.catalog();  // read now, at start, rather than at the first text
        current.store(&l, std::memory_order_release);
        return Choice{l.code, true};
      }
    }
  }
  current.store(&all[0], std::memory_order_release);
  return Choice{"en", !asked};
}

std::string_view language() { return inUse()->code; }

}  // namespace velora::i18n
