#include "base/jsonread.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace velora::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the rune at s[i], or U+FFFD for a byte that starts no valid
// sequence; returns how many bytes of s it took.
std::size_t appendRune(std::string& out, std::string_view s, std::size_t i) {
  auto [c, n] = utf8::decodeRune(s, i);
  if (c == 0xFFFD && n == 1) {
    out += kReplacement;
  } else {
    out.append(s.substr(i, n));
  }
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int escapeUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; k++) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The JSON reader refuses what our peers accept inside strings (invalid
// UTF-8, lone surrogate escapes); rewrite those to U+FFFD first. Outside
// strings nothing changes meaning: such bytes are syntax errors either way.
std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      i++;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      i++;
      continue;
    }
    if (c == '\\') {
      int unit = escapeUnit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = escapeUnit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
        continue;
      }
      // Any other escape: copy the backslash and the next byte verbatim.
      out += c;
      if (i + 1 < s.size()) out += s[i + 1];
      i += 2;
      continue;
    }
    i += appendRune(out, s, i);
  }
  return out;
}

// The rune at s[i] folded for comparison with a lower-case ASCII name.
char32_t foldRune(std::string_view s, std::size_t& i) {
  auto [cp, n] = utf8::decodeRune(s, i);
  i += n;
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp == 0x17F) return 's';   // long s
  if (cp == 0x212A) return 'k';  // Kelvin sign
  return cp;
}

struct Reader : nlohmann::json_sax<nlohmann::json> {
  std::span<const Field> fields;
  int depth = 0;
  const Field* pending = nullptr;  // the field the last top-level key named
  std::optional<std::vector<std::string>>* list = nullptr;  // the list being filled, at depth 2
  std::string_view listName;

  static std::string wrongType(std::string_view name, std::string_view want) {
    return "\"" + std::string(name) + "\" must be " + std::string(want);
  }
  static std::string_view expected(const Field& f) {
    switch (f.target.index()) {
      case 0:
        return "a text";
      case 1:
        return "true or false";
      case 2:
        return "a whole number";
      case 3:
        return "a list of texts";
      default:
        return "true or false";
    }
  }
  bool failed = false;
  std::string why;  // the first reason the read failed

  bool fail(std::string reason = "") {
    if (!failed) why = std::move(reason);
    failed = true;
    return false;
  }

  // A scalar arrives: at depth 1 after a known key it fills that field.
  template <class Apply>
  bool scalar(Apply&& apply) {
    if (depth == 0) return fail("not an object");  // only an object (or null) fits a record
    if (list && depth == 2) return fail(wrongType(listName, "a list of texts"));
    if (depth == 1 && pending) {
      const Field* f = pending;
      pending = nullptr;
      return apply(*f) ? true : fail(wrongType(f->name, expected(*f)));
    }
    return true;
  }

  bool null() override {
    if (list && depth == 2) return fail(wrongType(listName, "a list of texts"));
    if (depth == 1) pending = nullptr;
    return true;
  }
  bool boolean(bool v) override {
    return scalar([&](const Field& f) {
      if (auto p = std::get_if<bool*>(&f.target)) {
        **p = v;
        return true;
      }
      if (auto p = std::get_if<std::optional<bool>*>(&f.target)) {
        **p = v;
        return true;
      }
      return false;
    });
  }
  bool number_integer(number_integer_t v) override {
    return scalar([&](const Field& f) {
      auto p = std::get_if<std::int64_t*>(&f.target);
      if (!p) return false;
      **p = v;
      return true;
    });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar([&](const Field& f) {
      auto p = std::get_if<std::int64_t*>(&f.target);
      if (!p || v > static_cast<number_unsigned_t>(INT64_MAX)) return false;
      **p = static_cast<std::int64_t>(v);
      return true;
    });
  }
  bool number_float(number_float_t, const string_t&) override {
    // A fraction, an exponent or an integer too large: never an int64.
    return scalar([](const Field&) { return false; });
  }
  bool string(string_t& v) override {
    if (list && depth == 2) {
      (*list)->push_back(std::move(v));
      return true;
    }
    return scalar([&](const Field& f) {
      auto p = std::get_if<std::string*>(&f.target);
      if (!p) return false;
      **p = std::move(v);
      return true;
    });
  }
  bool binary(binary_t&) override { return fail(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth == 1) {
      pending = nullptr;
      for (const Field& f : fields) {
        // An exact match wins over a folded one; later fields never shadow it.
        if (k == f.name) {
          pending = &f;
          break;
        }
        if (!pending && equalFold(k, f.name)) pending = &f;
      }
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return fail("syntax error near byte " + std::to_string(position));
  }

 private:
  bool open(bool object) {
    if (depth == 0 && !object) return fail("not an object");
    if (list && depth == 2) return fail(wrongType(listName, "a list of texts"));  // nothing nests inside
    if (depth == 1 && pending) {
      auto p = std::get_if<std::optional<std::vector<std::string>>*>(&pending->target);
      if (object || !p) return fail(wrongType(pending->name, expected(*pending)));  // a composite for a scalar
      listName = pending->name;
      pending = nullptr;
      list = *p;
      list->emplace();  // a later key given twice starts over
    }
    depth++;
    return true;
  }
  bool close() {
    depth--;
    if (depth == 1) list = nullptr;
    return true;
  }
};

}  // namespace

bool equalFold(std::string_view s, std::string_view name) {
  std::size_t i = 0, j = 0;
  while (i < s.size() && j < name.size()) {
    if (foldRune(s, i) != static_cast<unsigned char>(name[j])) return false;
    j++;
  }
  return i == s.size() && j == name.size();
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    i += appendRune(out, s, i);
  }
  return out;
}

Result<void> readObject(std::string_view text, std::span<const Field> fields, Trailing trailing) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error("invalid character at start of value");
  std::string clean = sanitize(text);
  Reader r;
  r.fields = fields;
  bool ok = nlohmann::json::sax_parse(clean, &r, nlohmann::json::input_format_t::json,
                                      /*strict=*/trailing == Trailing::Forbidden);
  if (!ok || r.failed) return Error(r.why.empty() ? "cannot decode JSON value" : r.why);
  return {};
}

}  // namespace velora::json
