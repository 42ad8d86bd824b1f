/*
 * Checks how identity and address records are built from the card's tag-length-value files. Raw
 * bytes pass through tlv::ParseSimplified and MapTags into a tag table, and ParseIdentity or
 * ParseAddress fills a struct from it, with the birth date rewritten to year-month-day form on the
 * way. The tests share no state, so each builds its own input.
 */
#include "identity/identity.hpp"

#include <gtest/gtest.h>

namespace velora::identity {
namespace {

// The day is not checked against the length of the month: 31 FEB 2000 passes and becomes
// 2000-02-31.
TEST(NormalizeBirthDate, Recognised) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"01.01.2000", "2000-01-01"},
      {"1 JAN 2006", "2006-01-01"},
      {"05 m\xC3\xA4r 2020", "2020-03-05"},
      {"05 M\xC3\xA4R 2020", "2020-03-05"},
      {"5 MAAR 2020", "2020-03-05"},
      {"15.12.2026", "2026-12-15"},
      {"31 FEB 2000", "2000-02-31"},
      {"  01 JAN 2006 \t", "2006-01-01"},
      {"14 mai 1987", "1987-05-14"},
      {"01 sept 1999", "1999-09-01"},
      {"01\xC2\xA0OKT\xE2\x80\x83" "1999", "1999-10-01"},  // no-break and em spaces
      {"01 \xC5\xBF" "ept 1999", "1999-09-01"},             // long s upper-cases to S
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeBirthDate(c.raw), c.want) << c.raw;
  }
}

// Unrecognised input comes back byte for byte, so even the outer blanks of "  01 XYZ 2006  " must
// survive.
TEST(NormalizeBirthDate, UnchangedWhenNotRecognised) {
  const char* cases[] = {
      "2006-01-01", "01/01/2006", "01 JAN 06",  "00 JAN 2006", "32 JAN 2006", "01 13 2006",
      "01 JANV 2006", "01 JAN 2006 X", "",   "   ",         "  01 XYZ 2006  ", "99999999999999999999 JAN 2006",
      "01 JAN \xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x96",  // full-width digits are not digits
  };
  for (const char* raw : cases) {
    EXPECT_EQ(normalizeBirthDate(raw), raw) << raw;
  }
}

// The parsed records are copied into the caller's vector before mapping, so they live as long as
// the caller keeps them.
TagTable table(const std::vector<std::uint8_t>& file, std::vector<tlv::TLV>& keep) {
  auto r = tlv::ParseSimplified(file);
  EXPECT_TRUE(r);
  keep = *r;
  return MapTags(keep);
}

TEST(ParseIdentity, ConversionsAndLastTagWins) {
  // Each record is tag, length, value: 0x0C, 0x0B announces the eleven bytes of "14 MAI 1987".
  static const std::vector<std::uint8_t> file = {
      0x02, 0x02, 0x01, 0xAB,             // chip number: hexadecimal
      0x07, 0x03, 'O', 'l', 'd',          // surname, replaced below
      0x07, 0x04, 'D', 'e', 'm', 'o',     //
      0x0C, 0x0B, '1', '4', ' ', 'M', 'A', 'I', ' ', '1', '9', '8', '7',
      0x14, 0x00,                         // member of family: present, empty
      0x20, 0x01, 'x',                    // tag 32 has no member
      0x00, 0x00,                         // padding
  };
  std::vector<tlv::TLV> keep;
  Identity id = ParseIdentity(table(file, keep));
  EXPECT_EQ(id.ChipNumberHex, "01ab");
  EXPECT_EQ(id.Surname, "Demo");
  EXPECT_EQ(id.BirthDate, "1987-05-14");
  EXPECT_TRUE(id.MemberOfFamily);
  EXPECT_EQ(id.PhotoHashHex, "");
  EXPECT_EQ(id.CardNumber, "");

  // With no tags at all the flag is false, whereas the zero-length tag 0x14 above made it true:
  // presence decides, not content.
  Identity empty = ParseIdentity({});
  EXPECT_FALSE(empty.MemberOfFamily);
  EXPECT_EQ(empty.BirthDate, "");
}

TEST(ParseAddress, FourTextTags) {
  static const std::vector<std::uint8_t> file = {
      0x00, 0x01, '1', 0x01, 0x05, 'M', 'a', 'i', 'n', ' ', 0x02, 0x04, '1', '0', '0', '0',
      0x03, 0x03, 'B', 'x', 'l', 0x04, 0x01, 'z',
  };
  std::vector<tlv::TLV> keep;
  Address a = ParseAddress(table(file, keep));
  EXPECT_EQ(a.FileStructureVersion, "1");
  EXPECT_EQ(a.StreetAndNumber, "Main ");  // no trimming
  EXPECT_EQ(a.Zip, "1000");
  EXPECT_EQ(a.Municipality, "Bxl");
}

TEST(ForEachField, RecordOrderAndKeys) {
  std::vector<std::string> keys;
  forEachField(Identity{}, [&](std::string_view k, const auto&) { keys.emplace_back(k); });
  // A default Identity still visits all 32 fields, so empty values are not skipped.
  ASSERT_EQ(keys.size(), 32u);
  EXPECT_EQ(keys.front(), "file_structure_version");
  EXPECT_EQ(keys[17], "photo_hash_sha384_hex");
  EXPECT_EQ(keys[20], "member_of_family");
  EXPECT_EQ(keys.back(), "eu_registration_date");
}

}  // namespace
}  // namespace velora::identity
