/*
 * Turns the card's tagged records into plain structs. MapTags indexes the records by tag, then
 * ParseIdentity or ParseAddress copies the values out as text or hex. The table holds only views,
 * so the bytes behind the records must live until parsing is done; the structs own their strings.
 * The birth date alone is rewritten on the way, and it stays as it was when its form is not
 * recognised.
 */
#include "identity/identity.hpp"

#include <fmt/format.h>

#include <map>

#include "base/codec.hpp"
#include "base/utf8.hpp"

namespace velora::identity {

namespace {

// Copies the bytes unchecked and untrimmed; a missing tag and an empty value both give "".
std::string text(const TagTable& tags, std::uint8_t tag) {
  auto it = tags.find(tag);
  if (it == tags.end()) return {};
  return std::string(it->second.begin(), it->second.end());
}

std::string hexOf(const TagTable& tags, std::uint8_t tag) {
  auto it = tags.find(tag);
  if (it == tags.end()) return {};
  return codec::hexEncode(it->second);
}

// The month token in upper case by the Unicode simple case rules, for the
// letters that can reach a table entry; "" when some rune cannot.
std::string upperMonthToken(std::string_view tok) {
  std::string out;
  for (size_t i = 0; i < tok.size();) {
    auto [c, n] = utf8::decodeRune(tok, i);
    i += n;
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c);
    } else if (c == 0xE4 || c == 0xC4) {  // ä, Ä
      // The UTF-8 bytes of Ä, as the table's key for "MÄR" spells them.
      out += "\xC3\x84";
    } else if (c == 0x131) {  // dotless i
      out += 'I';
    } else if (c == 0x17F) {  // long s
      out += 'S';
    } else {
      // "" is no key in birthMonths, so the lookup misses and the date stays raw.
      return {};  // upper-cases to nothing in the table
    }
  }
  return out;
}

// Keys must be in the form upperMonthToken produces; a letter it does not handle would make an
// entry unreachable.
const std::map<std::string, int, std::less<>>& birthMonths() {
  static const std::map<std::string, int, std::less<>> table = {
      {"JAN", 1},  {"FEV", 2},  {"FEB", 2},  {"MARS", 3}, {"MAAR", 3}, {"M\xC3\x84R", 3},
      {"AVR", 4},  {"APR", 4},  {"MAI", 5},  {"MEI", 5},  {"JUIN", 6}, {"JUN", 6},
      {"JUIL", 7}, {"JUL", 7},  {"AOUT", 8}, {"AUG", 8},  {"SEPT", 9}, {"SEP", 9},
      {"OCT", 10}, {"OKT", 10}, {"NOV", 11}, {"DEC", 12}, {"DEZ", 12},
  };
  return table;
}

// Decimal value of an all-digit text, saturating well above any month or day.
long long smallDecimal(std::string_view digits) {
  long long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Checked after each digit, so v never exceeds 10009 and a long digit run cannot overflow.
    if (v > 1000) return 1000;
  }
  return v;
}

}  // namespace

bool isAllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// For example " 5 mär 1980" splits into "5", "mär" and "1980", the month token becomes "MÄR", and
// the result is "1980-03-05".
std::string normalizeBirthDate(const std::string& raw) {
  std::string_view trimmed = utf8::trimSpace(raw);
  if (trimmed.empty()) return raw;
  std::string s(trimmed);
  for (char& c : s) {
    // Dots become blanks so that "05.03.1980" and "05 03 1980" split alike.
    if (c == '.') c = ' ';
  }
  auto parts = utf8::fields(s);
  if (parts.size() != 3) return raw;
  std::string_view day = parts[0], monthTok = parts[1], year = parts[2];
  if (!isAllDigits(day) || !isAllDigits(year) || year.size() != 4) return raw;
  long long d = smallDecimal(day);
  if (d < 1 || d > 31) return raw;
  long long month = 0;
  if (isAllDigits(monthTok)) {
    month = smallDecimal(monthTok);
  } else {
    auto it = birthMonths().find(upperMonthToken(monthTok));
    if (it != birthMonths().end()) month = it->second;
  }
  // Also catches an unknown month name, which leaves month at 0.
  if (month < 1 || month > 12) return raw;
  return fmt::format("{}-{:02d}-{:02d}", year, month, d);
}

TagTable MapTags(const std::vector<tlv::TLV>& tlvs) {
  TagTable t;
  t.reserve(tlvs.size());
  for (const auto& r : tlvs) t[r.Tag] = r.Value;
  return t;
}

// Tag numbers mean something only within their own file: tag 1 is the card number here but the
// street in ParseAddress, so the two tables must not be mixed.
Identity ParseIdentity(const TagTable& tags) {
  Identity id;
  id.FileStructureVersion = text(tags, 0);
  id.CardNumber = text(tags, 1);
  id.ChipNumberHex = hexOf(tags, 2);
  id.ValidityBegin = text(tags, 3);
  id.ValidityEnd = text(tags, 4);
  id.IssuingMunicipality = text(tags, 5);
  id.NationalNumber = text(tags, 6);
  id.Surname = text(tags, 7);
  id.GivenNames = text(tags, 8);
  id.ThirdGivenInitial = text(tags, 9);
  id.Nationality = text(tags, 10);
  id.BirthLocation = text(tags, 11);
  id.BirthDate = normalizeBirthDate(text(tags, 12));
  id.Gender = text(tags, 13);
  id.Nobility = text(tags, 14);
  id.DocumentType = text(tags, 15);
  id.SpecialStatus = text(tags, 16);
  id.PhotoHashHex = hexOf(tags, 17);
  id.Duplicata = text(tags, 18);
  id.SpecialOrganization = text(tags, 19);
  // The tag's presence is what counts; its value is not looked at.
  id.MemberOfFamily = tags.count(20) != 0;
  id.Protection = text(tags, 21);
  id.WorkPermitMention = text(tags, 22);
  id.EmployerVAT1 = text(tags, 23);
  id.EmployerVAT2 = text(tags, 24);
  id.RegionalFileNumber = text(tags, 25);
  id.BasicKeyHashHex = hexOf(tags, 26);
  id.BrexitMention1 = text(tags, 27);
  id.BrexitMention2 = text(tags, 28);
  id.Mention1D = text(tags, 29);
  id.Mention1E = text(tags, 30);
  id.EURegistrationDate = text(tags, 31);
  return id;
}

Address ParseAddress(const TagTable& tags) {
  // Filled by position, so the tags must follow the order of Address's members.
  return Address{text(tags, 0), text(tags, 1), text(tags, 2), text(tags, 3)};
}

}  // namespace velora::identity
