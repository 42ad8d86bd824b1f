#include "i18n/catalog.hpp"

#include <algorithm>

namespace velora::i18n {

namespace {

constexpr std::uint32_t kMagic = 0x950412de;
constexpr std::uint32_t kMagicSwapped = 0xde120495;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == ';')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitNul(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find('\0');
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The value of `name:` in the catalog's header (the translation of "").
std::string_view headerField(std::string_view header, std::string_view name) {
  for (size_t at = 0; at < header.size();) {
    size_t end = header.find('\n', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(at, end - at);
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      return trimmed(line.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

}  // namespace

std::optional<PluralRule> parsePluralForms(std::string_view header) {
  std::string compact;
  for (char c : header) {
    if (c != ' ' && c != '\t') compact += c;
  }
  std::string_view s = compact;
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  size_t semi = s.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view count = s.substr(0, semi), expr = s.substr(semi + 1);
  if (expr.substr(0, 7) != "plural=") return std::nullopt;
  expr.remove_prefix(7);
  while (expr.size() >= 2 && expr.front() == '(' && expr.back() == ')') expr = expr.substr(1, expr.size() - 2);
  if (count == "nplurals=2" && expr == "n!=1") return PluralRule::NotOne;
  if (count == "nplurals=2" && expr == "n>1") return PluralRule::MoreThanOne;
  if (count == "nplurals=1" && expr == "0") return PluralRule::Single;
  return std::nullopt;
}

std::size_t pluralIndex(PluralRule rule, unsigned long n) {
  switch (rule) {
    case PluralRule::NotOne:
      return n != 1 ? 1 : 0;
    case PluralRule::MoreThanOne:
      return n > 1 ? 1 : 0;
    case PluralRule::Single:
      return 0;
  }
  return 0;
}

Result<Catalog> Catalog::parse(std::span<const unsigned char> mo) {
  if (mo.size() < 28) return Error("catalog: too short");
  bool swapped = false;
  auto word = [&](size_t at) -> std::uint32_t {
    std::uint32_t le = mo[at] | (mo[at + 1] << 8) | (mo[at + 2] << 16) | (static_cast<std::uint32_t>(mo[at + 3]) << 24);
    if (!swapped) return le;
    return (le >> 24) | ((le >> 8) & 0xff00) | ((le << 8) & 0xff0000) | (le << 24);
  };
  if (std::uint32_t magic = word(0); magic == kMagicSwapped) {
    swapped = true;
  } else if (magic != kMagic) {
    return Error("catalog: not a .mo file");
  }
  if (word(4) >> 16 != 0) return Error("catalog: unknown major revision");
  const std::uint32_t count = word(8), originals = word(12), translations = word(16);
  auto table = [&](std::uint32_t base, std::uint32_t i) -> std::optional<std::string_view> {
    size_t at = base + static_cast<size_t>(i) * 8;
    if (base > mo.size() || at + 8 > mo.size()) return std::nullopt;
    std::uint32_t len = word(at), off = word(at + 4);
    if (off > mo.size() || len >= mo.size() - off) return std::nullopt;  // and its closing NUL
    return std::string_view(reinterpret_cast<const char*>(mo.data()) + off, len);
  };

  Catalog cat;
  std::string_view header;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto id = table(originals, i);
    auto str = table(translations, i);
    if (!id || !str) return Error("catalog: entry " + std::to_string(i) + " lies outside the file");
    if (id->empty()) {
      header = *str;
      continue;
    }
    std::string_view key = id->substr(0, id->find('\0'));
    cat.entries_.emplace(key, splitNul(*str));
  }
  if (std::string_view forms = headerField(header, "Plural-Forms"); !forms.empty()) {
    auto rule = parsePluralForms(forms);
    if (!rule) return Error("catalog: unknown Plural-Forms \"" + std::string(forms) + "\"");
    cat.rule_ = *rule;
  }
  return cat;
}

const std::string_view* Catalog::find(std::string_view msgid) const {
  auto it = entries_.find(msgid);
  if (it == entries_.end() || it->second.empty() || it->second[0].empty()) return nullptr;
  return &it->second[0];
}

const std::string_view* Catalog::findPlural(std::string_view singular, unsigned long n) const {
  auto it = entries_.find(singular);
  if (it == entries_.end()) return nullptr;
  size_t index = pluralIndex(rule_, n);
  if (index >= it->second.size() || it->second[index].empty()) return nullptr;
  return &it->second[index];
}

}  // namespace velora::i18n
