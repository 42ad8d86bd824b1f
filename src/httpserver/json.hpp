// A small JSON writer with exact output rules, used for every reply body.
//
//   auto v = json::Value::map();                 // keys written in byte order
//   v.set("version", Version).set("card_present", false);
//   json::Encode(v, /*escapeHTML=*/false)        // {"card_present":false,"version":"0.4.0"}
//
//   auto r = json::Value::record();              // members in the order given
//   r.set("nonce_b64", n).set("ciphertext_b64", c);
//
// Output is compact. Strings are escaped the way browsers and the web
// application's own encoder expect: '"' and '\' escaped, control characters
// as \n \r \t or \u00XX, every byte of an invalid UTF-8 sequence as \ufffd,
// U+2028 and U+2029 escaped (they end lines in JavaScript), and '<' '>' '&'
// escaped only when escapeHTML is set (sealed replies keep that escaping;
// plain replies do not).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velora::httpserver::json {

class Value;

struct Member;

struct Object {
  // A map sorts its keys when written and replaces a key set twice; a record
  // keeps the members in insertion order, as given.
  bool sorted = false;
  std::vector<Member> members;
};

using Array = std::vector<Value>;

class Value {
 public:
  // Defined below Member (clang instantiates the variant's destructor here,
  // which needs Object's, and so Member complete).
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i);
  Value(Array a);

  static Value record();
  static Value map();
  static Value array();

  // Adds a member to a record or a map (on a map, replaces the key's value).
  // Other kinds of value are turned into an empty record first.
  Value& set(std::string key, Value value);
  // Appends to an array (other kinds become an empty array first).
  Value& push(Value value);

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const Object* asObject() const { return std::get_if<Object>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }

  friend void appendValue(std::string& out, const Value& v, bool escapeHTML);

 private:
  explicit Value(Object o);
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() : v_(nullptr) {}
inline Value::Value(std::nullptr_t) : v_(nullptr) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value Value::record() { return Value(Object{false, {}}); }
inline Value Value::map() { return Value(Object{true, {}}); }
inline Value Value::array() { return Value(Array{}); }
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int>>
Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    v_ = static_cast<std::int64_t>(i);
  } else {
    v_ = static_cast<std::uint64_t>(i);
  }
}

// Appends `s` as a quoted JSON string.
void appendString(std::string& out, std::string_view s, bool escapeHTML);

// Appends the compact encoding of `v`.
void appendValue(std::string& out, const Value& v, bool escapeHTML);

// The compact encoding of `v`, without a trailing line feed.
std::string Encode(const Value& v, bool escapeHTML);

}  // namespace velora::httpserver::json
