// The Assuan pieces of the pinentry client: what may reach the wire raw, how
// data lines decode, and which answers are a cancel.

#include <gtest/gtest.h>

#include "platform/assuan.hpp"

namespace velora::assuan {
namespace {

TEST(Assuan, EscapeLeavesNoLineBreakOrPercent) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"https://app.example.be", "https://app.example.be"},
      {"a%0Ab", "a%250Ab"},
      {"x\r\nGETPIN\nBYE", "x%0D%0AGETPIN%0ABYE"},
      {std::string("t\0\x1f\x7f", 4), "t%00%1F%7F"},
      {"é \"quoted\" +", "é \"quoted\" +"},  // UTF-8 and the rest pass as they are
  };
  for (const Case& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

TEST(Assuan, DecodeData) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: an error
  };
  const Case cases[] = {
      {"1234", "1234"}, {"12%2534", "12%34"}, {"%0a%0D", "\n\r"}, {"12%", nullptr}, {"12%4", nullptr},
      {"%zz", nullptr}, {std::string(SecretString::kCapacity + 1, '1'), nullptr},
  };
  for (const Case& c : cases) {
    SecretString out;
    auto r = decodeData(c.in, out);
    EXPECT_EQ(r.ok(), c.out != nullptr) << c.in;
    if (c.out && r.ok()) {
      EXPECT_EQ(out.view(), c.out);
    }
  }
}

TEST(Assuan, Lines) {
  struct Case {
    std::string in;
    LineKind kind;
    std::uint64_t code;
    std::string rest;
  };
  const Case cases[] = {
      {"OK", LineKind::Ok, 0, ""},
      {"OK Pleased to meet you", LineKind::Ok, 0, "Pleased to meet you"},
      {"ERR 83886179 Operation cancelled <Pinentry>", LineKind::Err, 83886179, "83886179 Operation cancelled <Pinentry>"},
      {"D 12%2534", LineKind::Data, 0, "12%2534"},
      {"S PASSWORD_FROM_CACHE", LineKind::Status, 0, "PASSWORD_FROM_CACHE"},
      {"# a comment", LineKind::Comment, 0, " a comment"},
      {"INQUIRE QUALITY 12", LineKind::Inquire, 0, "QUALITY 12"},
      {"OKAY", LineKind::Other, 0, ""},
      {"DATA", LineKind::Other, 0, ""},
  };
  for (const Case& c : cases) {
    const Line l = parseLine(c.in);
    EXPECT_EQ(l.kind, c.kind) << c.in;
    EXPECT_EQ(l.code, c.code) << c.in;
    EXPECT_EQ(std::string(l.rest), c.rest) << c.in;
  }
  EXPECT_TRUE(isCancel(83886179));   // pinentry's GPG_ERR_CANCELED
  EXPECT_TRUE(isCancel(99));
  EXPECT_TRUE(isCancel(83886142));   // its own timeout
  EXPECT_FALSE(isCancel(83886081));  // a general error
}

}  // namespace
}  // namespace velora::assuan
