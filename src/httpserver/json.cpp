/*
 * Builds JSON value trees and writes them as text. set and push grow a Value, converting it first
 * if it holds another kind; Encode then walks the tree through appendValue, which calls itself for
 * nested arrays and objects and hands each string and key to appendString. The whole walk appends
 * to one output string and passes escapeHTML down unchanged, so a single setting covers the entire
 * reply.
 */
#include "httpserver/json.hpp"

#include <algorithm>
#include <numeric>

namespace velora::httpserver::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first
// byte does not start one. Overlong forms, surrogates and code points above
// U+10FFFF are invalid, so each of their bytes is replaced on its own.
std::size_t validSequenceLength(std::string_view s) {
  // `s` must not be empty. The narrowed bounds do the range checks: E0 80 80 is overlong and fails
  // as 80 < A0, ED A0 80 would be the surrogate U+D800 and fails as A0 > 9F. C0 and C1 could only
  // start overlong forms, so they are not accepted as first bytes.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds for the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

void appendControl(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

// A value that is not an object loses its content here. Only a map looks for an existing key; a
// record given the same key twice writes both members.
Value& Value::set(std::string key, Value value) {
  auto* obj = std::get_if<Object>(&v_);
  if (obj == nullptr) {
    v_ = Object{false, {}};
    // The first lookup returned null, so the pointer has to be fetched again after the assignment.
    obj = std::get_if<Object>(&v_);
  }
  if (obj->sorted) {
    for (auto& m : obj->members) {
      if (m.key == key) {
        m.value = std::move(value);
        return *this;
      }
    }
  }
  obj->members.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

// As with set, a value of another kind is discarded, so pushing onto a record drops its members.
Value& Value::push(Value value) {
  auto* arr = std::get_if<Array>(&v_);
  if (arr == nullptr) {
    v_ = Array{};
    arr = std::get_if<Array>(&v_);
  }
  arr->push_back(std::move(value));
  return *this;
}

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          if (escapeHTML) {
            appendControl(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            appendControl(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = validSequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask in the condition clears the lowest bit, which lets both A8 and A9 through; the
      // full byte tells them apart here.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void appendValue(std::string& out, const Value& v, bool escapeHTML) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, x, escapeHTML);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ',';
            appendValue(out, x[i], escapeHTML);
          }
          out += ']';
        } else {
          // Sorts indices instead of members, because the value is const and copying whole
          // subtrees just to order them would be wasteful.
          std::vector<std::size_t> order(x.members.size());
          std::iota(order.begin(), order.end(), std::size_t{0});
          if (x.sorted) {
            // std::string compares as unsigned bytes, which is the order wanted.
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
              return x.members[a].key < x.members[b].key;
            });
          }
          out += '{';
          bool first = true;
          for (std::size_t i : order) {
            if (!first) out += ',';
            first = false;
            appendString(out, x.members[i].key, escapeHTML);
            out += ':';
            appendValue(out, x.members[i].value, escapeHTML);
          }
          out += '}';
        }
      },
      v.v_);
}

std::string Encode(const Value& v, bool escapeHTML) {
  std::string out;
  appendValue(out, v, escapeHTML);
  return out;
}

}  // namespace velora::httpserver::json
