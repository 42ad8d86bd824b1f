// ICO files as desktop trays take pictures over D-Bus.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/tray.hpp"

namespace velora::platform {
namespace {

using Bytes = std::vector<unsigned char>;

// ICO fields are little-endian, low byte first; bits above the lower 16 are dropped.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// One BMP image: a BITMAPINFOHEADER, `pixels` as stored (B, G, R, A rows from
// the bottom), and an AND mask.
Bytes bmpImage(int width, int height, const Bytes& pixels, int bits = 32) {
  Bytes b;
  // The header's own size: 16 bytes up to the bit count, then the six zero fields of 4 bytes make
  // 40.
  put32(b, 40);
  put32(b, static_cast<std::uint32_t>(width));
  // An ICO image states twice its height, because the colour rows and the mask rows are counted
  // together.
  put32(b, static_cast<std::uint32_t>(height * 2));
  put16(b, 1);
  put16(b, static_cast<std::uint32_t>(bits));
  // The first of these zeros is the compression field, where 0 means uncompressed.
  for (int i = 0; i < 6; ++i) put32(b, 0);
  b.insert(b.end(), pixels.begin(), pixels.end());
  b.insert(b.end(), static_cast<size_t>(4 * height), 0);  // mask rows, 32-bit aligned
  return b;
}

Bytes icoOf(const std::vector<std::pair<int, Bytes>>& images) {
  Bytes head;
  put16(head, 0);
  put16(head, 1);
  put16(head, static_cast<std::uint32_t>(images.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per image: at 22 for one
  // image, 38 for two.
  size_t offset = 6 + 16 * images.size();
  Bytes body;
  for (const auto& [size, image] : images) {
    head.push_back(static_cast<unsigned char>(size));
    head.push_back(static_cast<unsigned char>(size));
    head.insert(head.end(), {0, 0});
    put16(head, 1);
    // The entry says 32 bits whatever the image holds, so in the 24-bit case only the image's own
    // header tells the truth.
    put16(head, 32);
    put32(head, static_cast<std::uint32_t>(image.size()));
    // Offsets count from the start of the file, so this must be taken before the image is appended
    // to the body.
    put32(head, static_cast<std::uint32_t>(offset + body.size()));
    body.insert(body.end(), image.begin(), image.end());
  }
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

// Red is stored as 0, 0, ff, ff in the second row and comes out first as ff, ff, 0, 0.
TEST(DecodeIco, RowsFromTheTopAndBytesInARGBOrder) {
  // 2x2, stored bottom row first: bottom = blue, green; top = red, white half transparent.
  Bytes stored = {0xff, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80};
  auto p = decodeIco(icoOf({{2, bmpImage(2, 2, stored)}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 2);
  EXPECT_EQ(p->height, 2);
  EXPECT_EQ(p->argb, (Bytes{0xff, 0xff, 0, 0, 0x80, 0xff, 0xff, 0xff, 0xff, 0, 0, 0xff, 0xff, 0, 0xff, 0}));
}

// The larger image comes second and has its own fill byte, so a decoder that took the first would
// fail on both width and pixels.
TEST(DecodeIco, TheLargestImageIsTaken) {
  auto p = decodeIco(icoOf({{1, bmpImage(1, 1, Bytes(4, 1))}, {2, bmpImage(2, 2, Bytes(16, 2))}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 2);
  EXPECT_EQ(p->argb, Bytes(16, 2));
}

TEST(DecodeIco, WhatIsNotAnUncompressed32BitIcoGivesNothing) {
  // This file is 70 bytes long: 22 of directory, 40 of header, 4 of pixel and 4 of mask. Cutting
  // off 8 therefore removes the pixel as well as the mask.
  Bytes good = icoOf({{1, bmpImage(1, 1, Bytes(4, 1))}});
  Bytes wrongType = good;
  wrongType[2] = 2;  // a cursor file
  Bytes offsetPastEnd = good;
  // Byte 18 is the low byte of the image offset, so 22 becomes 255, past the 70 bytes there are.
  offsetPastEnd[18] = 0xff;
  struct Case {
    const char* what;
    Bytes ico;
  } cases[] = {
      {"empty", {}},
      {"header only", Bytes(good.begin(), good.begin() + 6)},
      {"cursor", wrongType},
      {"image past the end", offsetPastEnd},
      {"pixels cut short", Bytes(good.begin(), good.end() - 8)},
      {"24 bits per pixel", icoOf({{1, bmpImage(1, 1, Bytes(4, 1), 24)}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeIco(c.ico)) << c.what;
}

}  // namespace
}  // namespace velora::platform
