#include "platform/platform.hpp"

namespace velora::platform {

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (out.empty()) {
      out = p;
      continue;
    }
    while (!out.empty() && (out.back() == kPathSeparator || out.back() == '/')) out.pop_back();
    while (!p.empty() && (p.front() == kPathSeparator || p.front() == '/')) p.remove_prefix(1);
    out += kPathSeparator;
    out += p;
  }
  return out;
}

}  // namespace velora::platform
