#include "base/der.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/codec.hpp"

namespace velora::der {
namespace {

// One element off the front, and what is left: every length form up to four
// bytes, and nothing for a length that is not definite or runs past the end.
TEST(Der, NextElement) {
  const struct {
    const char* name;
    const char* hex;
    int tag;              // -1: nothing
    std::size_t content;  // its length
    std::size_t rest;     // bytes left after it
  } cases[] = {
      {"short form, with more behind", "0201050500", 0x02, 1, 2},
      {"empty content", "0500", 0x05, 0, 0},
      {"one length byte", "048103616263", 0x04, 3, 0},
      {"two length bytes", "04820001ff", 0x04, 1, 0},
      {"four length bytes", "04840000000161", 0x04, 1, 0},
      {"five length bytes", "0485000000000161", -1, 0, 0},
      {"indefinite length", "30800000", -1, 0, 0},
      {"length past the end", "020301", -1, 0, 0},
      {"length bytes past the end", "0482ff", -1, 0, 0},
      {"a lone tag", "30", -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = *codec::hexDecode(c.hex);
    std::span<const unsigned char> in(bytes);
    auto e = next(in);
    if (c.tag < 0) {
      EXPECT_FALSE(e);
      EXPECT_EQ(in.size(), bytes.size()) << "nothing taken";
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tag, c.tag);
    EXPECT_EQ(e->content.size(), c.content);
    EXPECT_EQ(in.size(), c.rest);
  }
}

}  // namespace
}  // namespace velora::der
