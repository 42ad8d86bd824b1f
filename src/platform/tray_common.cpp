/*
 * Holds the tray code that is the same on every platform: the hand-over of menu clicks between
 * threads, the ICO decoder and the guard around user hooks. A click passes through a single slot,
 * `clicked_`, which is filled only while a task sits in waitClick(). Both waitClick() and
 * waitForClickWaiter() sleep on the same condition variable, each with its own condition over the
 * fields `clickMu_` guards. Once endClicks() has run, the hand-over stays closed.
 */
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "platform/tray.hpp"
#include "platform/tray_internal.hpp"

namespace velora::platform {

namespace detail {

void runHook(const char* what, const std::function<void()>& fn) {
  try {
    // An empty std::function would throw bad_function_call, so a hook that was not set is skipped.
    if (fn) fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", what);
  }
}

}  // namespace detail

std::optional<TrayFacility::ItemId> TrayFacility::waitClick() {
  std::unique_lock lock(clickMu_);
  if (ended_) return std::nullopt;
  waiting_ = true;
  // Wakes waitForClickWaiter(), which sleeps on the same condition variable.
  clickCv_.notify_all();
  clickCv_.wait(lock, [&] { return ended_ || clicked_.has_value(); });
  waiting_ = false;
  std::optional<ItemId> out = clicked_;
  clicked_.reset();
  // The end wins over a click that arrived just before it: that click is taken out of the slot and
  // dropped.
  if (ended_) return std::nullopt;
  return out;
}

bool TrayFacility::waitForClickWaiter(std::chrono::milliseconds bound) {
  std::unique_lock lock(clickMu_);
  // `waiting_` stays true after a delivery until the waiter has woken, so the slot must be empty
  // too; otherwise a click made now would be dropped.
  return clickCv_.wait_for(lock, bound, [&] { return waiting_ && !clicked_.has_value(); });
}

bool TrayFacility::deliverClick(ItemId item) {
  {
    std::lock_guard lock(clickMu_);
    // A second click that comes before the waiter has taken the first is dropped as well.
    if (!waiting_ || clicked_ || ended_) return false;
    clicked_ = item;
  }
  // notify_one could wake a thread in waitForClickWaiter() and leave the one in waitClick()
  // asleep.
  clickCv_.notify_all();
  return true;
}

void TrayFacility::endClicks() {
  {
    std::lock_guard lock(clickMu_);
    ended_ = true;
  }
  clickCv_.notify_all();
}

namespace {

// Little-endian reads without a bounds check: callers make sure the bytes are there. The bytes 20
// 01 give 0x0120, or 288.
std::uint32_t le16(std::span<const unsigned char> b, size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(std::span<const unsigned char> b, size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

}  // namespace

std::optional<Pixmap> decodeIco(std::span<const unsigned char> ico) {
  // ICONDIR: reserved 0, type 1, count; then 16-byte entries.
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return std::nullopt;
  size_t count = le16(ico, 4);
  if (ico.size() < 6 + 16 * count) return std::nullopt;
  std::optional<Pixmap> best;
  for (size_t i = 0; i < count; ++i) {
    size_t entry = 6 + 16 * i;
    std::uint32_t size = le32(ico, entry + 8);
    std::uint32_t offset = le32(ico, entry + 12);
    // Subtracting keeps the sum of two 32-bit fields from wrapping. With 100 bytes, offset 60 and
    // size 50, 50 exceeds the 40 left and the entry is skipped.
    if (offset > ico.size() || size > ico.size() - offset) continue;
    auto image = ico.subspan(offset, size);
    // A BITMAPINFOHEADER whose height counts the colour rows and the mask's.
    if (image.size() < 40 || le32(image, 0) < 40) continue;
    auto width = static_cast<std::int32_t>(le32(image, 4));
    auto doubled = static_cast<std::int32_t>(le32(image, 8));
    // A 32-row image has 64 here. The 1024 limit also keeps the area products below within int.
    if (width <= 0 || width > 1024 || doubled <= 0 || doubled % 2 != 0 || doubled / 2 > 1024) continue;
    if (le16(image, 14) != 32 || le32(image, 16) != 0) continue;  // 32 bits per pixel, BI_RGB
    int height = doubled / 2;
    size_t header = le32(image, 0);
    size_t rowBytes = static_cast<size_t>(width) * 4;
    if (image.size() - header < rowBytes * static_cast<size_t>(height)) continue;
    // The larger area wins, 48x48 (2304) over 32x32 (1024); of equal areas the first entry stays.
    if (best && best->width * best->height >= width * height) continue;

    Pixmap p{width, height, std::vector<unsigned char>(rowBytes * static_cast<size_t>(height))};
    // Rows are stored from the bottom, each pixel B, G, R, A.
    for (int y = 0; y < height; ++y) {
      // Turns the picture over: with 32 rows, output row 0 comes from stored row 31.
      const unsigned char* src = image.data() + header + rowBytes * static_cast<size_t>(height - 1 - y);
      unsigned char* dst = p.argb.data() + rowBytes * static_cast<size_t>(y);
      for (int x = 0; x < width; ++x, src += 4, dst += 4) {
        dst[0] = src[3];
        dst[1] = src[2];
        dst[2] = src[1];
        dst[3] = src[0];
      }
    }
    best = std::move(p);
  }
  return best;
}

}  // namespace velora::platform
