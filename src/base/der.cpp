#include "base/der.hpp"

#include <cstddef>

namespace velora::der {

std::optional<Element> next(std::span<const unsigned char>& in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t len = in[1], at = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    at += n;
  }
  if (in.size() - at < len) return std::nullopt;
  Element e{in[0], in.subspan(at, len)};
  in = in.subspan(at + len);
  return e;
}

}  // namespace velora::der
