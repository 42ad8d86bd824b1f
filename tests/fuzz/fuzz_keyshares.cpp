// key-shares.json and the share arithmetic: any text is read or refused;
// shares that are read give a secret, are written out and read back the same,
// and their secret split again at other points comes back whole.
//
// Seeds: corpus/keyshares.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "secret/secret.hpp"

using namespace velora;
using secret::SecretBytes;
using secret::Share;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = secret::parseSharesText({data, size});
  if (!read) return 0;

  std::array<Share, 3> shares;
  for (std::size_t i = 0; i < shares.size(); i++) {
    shares[i].x = static_cast<std::uint8_t>(i + 1);
    shares[i].y = std::move((*read)[i]);
  }
  auto secret = secret::reconstructSecret(shares);
  if (!secret) __builtin_trap();

  // Written out as the key tool writes them and read back: the same shares.
  auto text = secret::sharesFileText(shares);
  if (!text) __builtin_trap();
  auto back = secret::parseSharesText(text->span());
  if (!back) __builtin_trap();
  for (std::size_t i = 0; i < shares.size(); i++) {
    if (!std::equal(shares[i].y.span().begin(), shares[i].y.span().end(), (*back)[i].span().begin())) {
      __builtin_trap();
    }
  }

  // Split again at up to five distinct non-zero points the first share picks,
  // with coefficients from the other two: all of them give the secret back.
  std::vector<std::uint8_t> xs;
  for (std::uint8_t b : shares[0].y.span()) {
    if (b != 0 && std::find(xs.begin(), xs.end(), b) == xs.end()) xs.push_back(b);
    if (xs.size() == 5) break;
  }
  if (xs.empty()) return 0;
  std::size_t next = 0;
  auto fill = [&](std::span<std::uint8_t> out) -> Result<void> {
    for (auto& b : out) {
      const Share& from = shares[1 + next % 2];
      b = from.y[(next / 2) % from.y.size()];
      next++;
    }
    return {};
  };
  auto split = secret::splitSecret(secret->span(), xs, fill);
  if (!split) __builtin_trap();
  auto whole = secret::reconstructSecret(*split);
  if (!whole || !std::equal(whole->span().begin(), whole->span().end(), secret->span().begin())) __builtin_trap();

  // Every non-zero element has an inverse.
  for (std::uint8_t x : xs) {
    if (secret::gfMul(x, secret::gfInv(x)) != 1) __builtin_trap();
  }
  return 0;
}
