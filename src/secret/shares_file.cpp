// The text of key-shares.json read in place. A general JSON parser copies
// every string it meets into buffers of its own that grow by reallocation and
// are freed without being wiped; the shares would stay behind in freed
// memory. This reader copies nothing but a share's own characters, into a
// buffer that is wiped. It takes any JSON object (other keys, nested values,
// escapes, a key given twice: the last one counts) and refuses anything that
// is not one.
#include <array>
#include <optional>
#include <string_view>

#include "base/codec.hpp"
#include "base/utf8.hpp"
#include "secret/secret.hpp"

namespace velora::secret {

namespace {

// Deeper than any real file; keeps a hostile one from exhausting the stack.
constexpr int kMaxDepth = 64;

// One member's value as far as the shares are concerned.
struct Found {
  bool present = false;
  bool isString = false;
  std::size_t begin = 0;  // the string's text, quotes excluded, escapes undone later
  std::size_t end = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> text) : t_(text) {}

  // Reads the whole text as one object; records where share1..3 are.
  bool document(std::array<Found, 3>& shares) {
    space();
    if (!object(0, &shares)) return false;
    space();
    return i_ == t_.size();
  }

  // Decodes the string whose text is [begin, end) into `out`, which has room
  // for end - begin bytes (escapes only shorten); returns its length.
  std::optional<std::size_t> unescape(std::size_t begin, std::size_t end, std::uint8_t* out) const {
    std::size_t n = 0;
    for (std::size_t k = begin; k < end;) {
      if (t_[k] != '\\') {
        out[n++] = t_[k++];
        continue;
      }
      const char e = static_cast<char>(t_[k + 1]);
      if (e != 'u') {
        out[n++] = static_cast<std::uint8_t>(simpleEscape(e));
        k += 2;
        continue;
      }
      char32_t c = hex4(k + 2);
      k += 6;
      if (c >= 0xD800 && c <= 0xDBFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (hex4(k + 2) - 0xDC00);
        k += 6;
      }
      n += putUtf8(c, out + n);
    }
    return n;
  }

 private:
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) i_++;
  }
  bool eat(char c) {
    if (i_ >= t_.size() || t_[i_] != static_cast<std::uint8_t>(c)) return false;
    i_++;
    return true;
  }
  bool at(char c) const { return i_ < t_.size() && t_[i_] == static_cast<std::uint8_t>(c); }

  static char simpleEscape(char e) {
    switch (e) {
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return e;  // '"', '\\', '/'
    }
  }

  // The value of four hex digits at k, or -1 (as a large char32_t) when they
  // are not; string() has checked them before unescape() relies on them.
  char32_t hex4(std::size_t k) const {
    if (k + 4 > t_.size()) return 0xFFFFFFFF;
    char32_t v = 0;
    for (std::size_t j = k; j < k + 4; j++) {
      const std::uint8_t c = t_[j];
      int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (h < 0) return 0xFFFFFFFF;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  }

  static std::size_t putUtf8(char32_t c, std::uint8_t* out) {
    if (c < 0x80) {
      out[0] = static_cast<std::uint8_t>(c);
      return 1;
    }
    if (c < 0x800) {
      out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
      out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
      return 2;
    }
    if (c < 0x10000) {
      out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
      out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
      return 3;
    }
    out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 4;
  }

  // A string at i_: checks it (escapes, no control characters, valid UTF-8,
  // surrogate escapes in pairs) and returns where its text lies.
  bool string(std::size_t& begin, std::size_t& end) {
    if (!eat('"')) return false;
    begin = i_;
    const std::string_view s(reinterpret_cast<const char*>(t_.data()), t_.size());
    while (i_ < t_.size()) {
      const std::uint8_t c = t_[i_];
      if (c == '"') {
        end = i_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= t_.size()) return false;
        const char e = static_cast<char>(t_[i_ + 1]);
        if (e != 'u') {
          if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
          i_ += 2;
          continue;
        }
        const char32_t unit = hex4(i_ + 2);
        if (unit > 0xFFFF || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        i_ += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
          const char32_t low = hex4(i_ + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          i_ += 6;
        }
        continue;
      }
      if (c < 0x80) {
        i_++;
        continue;
      }
      auto [rune, n] = utf8::decodeRune(s, i_);
      if (rune == 0xFFFD && n == 1) return false;
      i_ += n;
    }
    return false;
  }

  bool digits() {
    const std::size_t from = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') i_++;
    return i_ > from;
  }

  bool number() {
    eat('-');
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.size() - i_ < word.size()) return false;
    for (char c : word) {
      if (t_[i_++] != static_cast<std::uint8_t>(c)) return false;
    }
    return true;
  }

  // Any value; `found` receives where a string lies, and whether it was one.
  bool value(int depth, Found* found) {
    if (found) *found = Found{true, false, 0, 0};
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '"': {
        std::size_t b = 0, e = 0;
        if (!string(b, e)) return false;
        if (found) *found = Found{true, true, b, e};
        return true;
      }
      case '{':
        return object(depth + 1, nullptr);
      case '[':
        return array(depth + 1);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // The share a key names (0 for share1 ... 2 for share3), or -1.
  int shareIndex(std::size_t begin, std::size_t end) const {
    // Short keys only: longer text cannot unescape to "shareN".
    std::uint8_t name[6 * 6];
    if (end - begin > sizeof name) return -1;
    auto n = unescape(begin, end, name);
    std::string_view k(reinterpret_cast<const char*>(name), *n);
    if (k == "share1") return 0;
    if (k == "share2") return 1;
    if (k == "share3") return 2;
    return -1;
  }

  bool object(int depth, std::array<Found, 3>* shares) {
    if (depth > kMaxDepth || !eat('{')) return false;
    space();
    if (eat('}')) return true;
    while (true) {
      std::size_t kb = 0, ke = 0;
      if (!string(kb, ke)) return false;
      space();
      if (!eat(':')) return false;
      space();
      const int share = shares ? shareIndex(kb, ke) : -1;
      if (!value(depth, share >= 0 ? &(*shares)[static_cast<std::size_t>(share)] : nullptr)) return false;
      space();
      if (eat('}')) return true;
      if (!eat(',')) return false;
      space();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth || !eat('[')) return false;
    space();
    if (eat(']')) return true;
    while (true) {
      if (!value(depth, nullptr)) return false;
      space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      space();
    }
  }

  std::span<const std::uint8_t> t_;
  std::size_t i_ = 0;
};

Result<SecretBytes> shareFrom(const Reader& reader, const Found& f, const char* name) {
  if (!f.present) return Error(std::string(name) + " missing");
  if (!f.isString) return Error(std::string(name) + " is not a string");
  SecretBytes text(f.end - f.begin);
  const std::size_t n = *reader.unescape(f.begin, f.end, text.data());
  auto decoded = codec::base64Decode(std::string_view(reinterpret_cast<const char*>(text.data()), n));
  if (!decoded) return Error::wrap(std::string(name) + ": ", decoded.error());
  SecretBytes y(std::move(*decoded));
  if (y.size() != kKeyLen) {
    return Error(std::string(name) + " is " + std::to_string(y.size()) + " bytes, want " + std::to_string(kKeyLen));
  }
  return y;
}

}  // namespace

Result<std::array<SecretBytes, 3>> parseSharesText(std::span<const std::uint8_t> text) {
  // A byte order mark is allowed, as editors on Windows write one.
  if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) text = text.subspan(3);
  Reader reader(text);
  std::array<Found, 3> found;
  // Only the structure is reported: a message quoting the text near the fault
  // could quote share material.
  if (!reader.document(found)) return Error("invalid JSON object");
  std::array<Result<SecretBytes>, 3> parsed = {shareFrom(reader, found[0], "share1"),
                                               shareFrom(reader, found[1], "share2"),
                                               shareFrom(reader, found[2], "share3")};
  for (auto& r : parsed) {
    if (!r) return r.error();
  }
  return std::array<SecretBytes, 3>{std::move(*parsed[0]), std::move(*parsed[1]), std::move(*parsed[2])};
}

}  // namespace velora::secret
