// The embedded tray icons: complete 64x64 32-bit ICO files whose mask
// agrees with their alpha, each with its own picture.
#include "app/icons.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace velora::app {
namespace {

std::uint32_t le(std::span<const unsigned char> b, size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

struct Colours {
  int opaque = 0, red = 0, blue = 0;
};

// Counts the clearly red and clearly blue pixels among the opaque ones.
Colours colours(std::span<const unsigned char> ico) {
  Colours c;
  for (size_t p = 0; p < 64 * 64; ++p) {
    const unsigned char* px = &ico[22 + 40 + 4 * p];  // blue, green, red, alpha
    if (px[3] != 255) continue;
    c.opaque++;
    if (px[2] > 180 && px[1] < 80 && px[0] < 80) c.red++;
    if (px[0] > 180 && px[2] < 80) c.blue++;
  }
  return c;
}

TEST(Icons, LayoutOfEachIcon) {
  TrayIcons icons = loadIcons();
  for (auto [name, ico] : {std::pair{"noReader", icons.noReader}, std::pair{"noCard", icons.noCard},
                           std::pair{"cardReady", icons.cardReady}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(ico.size(), 16958u);
    // Header: reserved, type icon, one image.
    EXPECT_EQ(le(ico, 0, 2), 0u);
    EXPECT_EQ(le(ico, 2, 2), 1u);
    EXPECT_EQ(le(ico, 4, 2), 1u);
    // Directory entry: 64x64, 1 plane, 32 bits, 16936 bytes at 22.
    EXPECT_EQ(ico[6], 64);
    EXPECT_EQ(ico[7], 64);
    EXPECT_EQ(le(ico, 10, 2), 1u);
    EXPECT_EQ(le(ico, 12, 2), 32u);
    EXPECT_EQ(le(ico, 14, 4), 16936u);
    EXPECT_EQ(le(ico, 18, 4), 22u);
    // Bitmap header: 40 bytes, 64 wide, 128 high (colour and mask), 1 plane, 32 bits, uncompressed.
    EXPECT_EQ(le(ico, 22, 4), 40u);
    EXPECT_EQ(le(ico, 26, 4), 64u);
    EXPECT_EQ(le(ico, 30, 4), 128u);
    EXPECT_EQ(le(ico, 34, 2), 1u);
    EXPECT_EQ(le(ico, 36, 2), 32u);
    EXPECT_EQ(le(ico, 38, 4), 0u);

    // The mask (rows of 8 bytes, bottom first like the pixels) marks exactly
    // the fully transparent pixels, and those carry no colour.
    const size_t mask = 22 + 40 + 64 * 64 * 4;
    int transparent = 0;
    for (int row = 0; row < 64; ++row) {
      for (int x = 0; x < 64; ++x) {
        const unsigned char* px = &ico[22 + 40 + 4 * (row * 64 + x)];
        bool bit = (ico[mask + row * 8 + x / 8] >> (7 - x % 8)) & 1;
        ASSERT_EQ(bit, px[3] == 0) << "row " << row << " x " << x;
        if (px[3] == 0) {
          transparent++;
          EXPECT_EQ(px[0] | px[1] | px[2], 0);
        }
      }
    }
    // A drawing with space around it: the corners are clear.
    EXPECT_GT(transparent, 0);
    EXPECT_EQ(ico[22 + 40 + 3], 0) << "bottom left corner";
    EXPECT_EQ(ico[22 + 40 + 4 * (64 * 64 - 1) + 3], 0) << "top right corner";
  }
}

// Each status gets its own picture: red marks only the missing reader, blue
// only the card.
TEST(Icons, PicturesMatchTheirStatus) {
  TrayIcons icons = loadIcons();
  Colours missing = colours(icons.noReader), reader = colours(icons.noCard), card = colours(icons.cardReady);
  EXPECT_GT(reader.opaque, 500);
  EXPECT_GT(missing.red, 100);
  EXPECT_EQ(reader.red, 0);
  EXPECT_EQ(card.red, 0);
  EXPECT_GT(card.blue, 200);
  EXPECT_EQ(reader.blue, 0);
  EXPECT_EQ(missing.blue, 0);
}

}  // namespace
}  // namespace velora::app
