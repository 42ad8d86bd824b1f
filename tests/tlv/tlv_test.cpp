/*
 * Tests the reader of simple TLV data: one tag byte, a length field, then the value, one record
 * after another. ParseSimplified is checked on whole inputs, with records() turning its result
 * into comparable copies, and readLength on the length field alone. A length byte of 0xFF means
 * that 255 is added and another length byte follows.
 */
#include "tlv/tlv.hpp"

#include <gtest/gtest.h>

namespace velora::tlv {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rec {
  std::uint8_t tag;
  Bytes value;
  bool operator==(const Rec&) const = default;
};

// The caller must have checked `r` first, as it is dereferenced here.
std::vector<Rec> records(const Result<std::vector<TLV>>& r) {
  std::vector<Rec> out;
  for (const auto& t : *r) out.push_back({t.Tag, Bytes(t.Value.begin(), t.Value.end())});
  return out;
}

Bytes with255(Bytes head) {
  for (int i = 0; i < 255; i++) head.push_back(static_cast<std::uint8_t>(i));
  return head;
}

// Zeros left at the end give no record, but a zero tag with data does.
TEST(ParseSimplified, Accepts) {
  // The values 0 to 254; their length is written FF 00, which is 255 + 0.
  Bytes v255 = with255({});
  struct Case {
    const char* name;
    Bytes input;
    std::vector<Rec> want;
  } cases[] = {
      {"empty", {}, {}},
      {"empty value", {0x07, 0x00}, {{7, {}}}},
      {"three bytes", {0x01, 0x03, 0x41, 0x42, 0x43}, {{1, {0x41, 0x42, 0x43}}}},
      {"length 255", with255({0x01, 0xFF, 0x00}), {{1, v255}}},
      {"padding", {0x01, 0x01, 0x41, 0x00}, {{1, {0x41}}}},
      {"longer padding", {0x01, 0x01, 0x41, 0x00, 0x00, 0x00}, {{1, {0x41}}}},
      {"zero tag with data", {0x00, 0x01, 0x41}, {{0, {0x41}}}},
      {"duplicates kept in order", {0x01, 0x01, 0x41, 0x01, 0x01, 0x42}, {{1, {0x41}}, {1, {0x42}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseSimplified(c.input);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(records(r), c.want);
  }
}

TEST(ParseSimplified, Refuses) {
  struct Case {
    Bytes input;
    const char* error;
  } cases[] = {
      {{0x01, 0xFF}, "invalid length encoding"},
      {{0x01, 0xFF, 0xFF}, "invalid length encoding"},
      {{0x01, 0x03, 0x41}, "length exceeds data"},
      {{0x01, 0x01, 0x41, 0x05}, "truncated TLV"},
      {{0x01, 0xFF, 0x10}, "length exceeds data"},  // 270 bytes announced
  };
  for (const auto& c : cases) {
    auto r = ParseSimplified(c.input);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ReadLength, Forms) {
  // FF FF 05 99 gives 255 + 255 + 5 = 515 in 3 bytes; the 0x99 is not part of the length.
  struct Case {
    Bytes input;
    std::size_t length, size;
  } cases[] = {
      {{0x00}, 0, 1}, {{0xFE}, 254, 1}, {{0xFF, 0x00}, 255, 2}, {{0xFF, 0x10}, 271, 2}, {{0xFF, 0xFF, 0x05, 0x99}, 515, 3},
  };
  for (const auto& c : cases) {
    auto r = readLength(c.input);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->length, c.length);
    EXPECT_EQ(r->fieldSize, c.size);
  }
  EXPECT_EQ(readLength({}).error().message(), "missing length");
}

}  // namespace
}  // namespace velora::tlv
