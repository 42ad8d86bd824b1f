// Header fields of requests and replies.
#include "httpserver/transport.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace velora::httpserver {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii::lower(a[i]) != ascii::lower(b[i])) return false;
  }
  return true;
}

// Returns the first match as a view into the stored value, so it must not be used after the fields
// change.
std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Returns a copy; a missing field and an empty one both give "".
std::string Headers::get(std::string_view name) const {
  auto v = find(name);
  return v ? std::string(*v) : std::string();
}

// Overwrites the first match in place and drops later ones. Setting "a" to 9 on A:1, b:2, a:3
// leaves A:9, b:2: the stored spelling and position stay.
void Headers::set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!equalsIgnoreCase(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second = std::string(value);
      placed = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!placed) add(name, value);
}

// Does not look for an existing field, so a name can occur several times.
void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

}  // namespace velora::httpserver
