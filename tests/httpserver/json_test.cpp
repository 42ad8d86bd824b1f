/*
 * Checks the JSON writer by comparing its exact output bytes. A table of strings goes through
 * appendString twice, with HTML escaping off and on, and each case holds both expected texts. The
 * Encode tests then build values from maps, records and arrays and check key order, number range,
 * compact layout and escaping at depth. The texts are compared as written and never parsed back,
 * because a parser would hide differences in escaping and order.
 */
#include "httpserver/json.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace velora::httpserver::json {
namespace {

// Both expected texts include the surrounding quotes, since appendString writes those too.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string plain;  // escapeHTML off
  std::string html;   // escapeHTML on
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class StringEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(StringEscaping, MatchesTheWebEncoder) {
  const auto& c = GetParam();
  // appendString adds to the string it is given, so each mode gets its own empty one.
  std::string plain, html;
  appendString(plain, c.in, false);
  appendString(html, c.in, true);
  EXPECT_EQ(plain, c.plain);
  EXPECT_EQ(html, c.html);
}

// The control case passes a length of 6 because its first byte is NUL and a plain literal would
// end there. Bad UTF-8 costs one U+FFFD for each byte: the surrogate ED A0 80 gives three. The
// line separators are escaped in both modes. The lambda turns each name into a test name, so names
// may hold only letters, digits and underscores and must differ.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringEscaping,
    ::testing::Values(
        EscapeCase{"quote_backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        EscapeCase{"short_controls", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
        // Backspace and form feed get no short form; DEL is not a control here.
        EscapeCase{"other_controls", std::string("\x00\x01\x08\x0c\x1f\x7f", 6),
                   R"("\u0000\u0001\u0008\u000c\u001f)" "\x7f\"",
                   R"("\u0000\u0001\u0008\u000c\u001f)" "\x7f\""},
        EscapeCase{"html_chars", "<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
        EscapeCase{"slash_kept", "a/b", R"("a/b")", R"("a/b")"},
        EscapeCase{"valid_utf8_kept", "Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                   "\"Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
                   "\"Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        EscapeCase{"line_separators", "\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
        // Each byte of a bad sequence is replaced on its own.
        EscapeCase{"lone_continuation", "a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
        EscapeCase{"truncated_sequence", "\xe2\x82z", R"("\ufffd\ufffdz")", R"("\ufffd\ufffdz")"},
        EscapeCase{"overlong_slash", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
        EscapeCase{"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"above_max", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
                   R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"sequence_at_end", "ok\xf0\x9f", R"("ok\ufffd\ufffd")", R"("ok\ufffd\ufffd")"},
        // A real U+FFFD is a valid character and stays as it is.
        EscapeCase{"replacement_char_kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonEncode, MapSortsKeysByBytesRecordKeepsOrder) {
  auto m = Value::map();
  // Byte order puts capitals before small letters and non-ASCII last: 42, 61, 62, then C3 in hex.
  // The second "a" overwrites the value and adds no second key.
  m.set("b", 1).set("a", 2).set("B", 3).set("\xc3\xa9", 4).set("a", 5);  // "a" replaced
  EXPECT_EQ(Encode(m, false), "{\"B\":3,\"a\":5,\"b\":1,\"\xc3\xa9\":4}");

  auto r = Value::record();
  r.set("z", true).set("a", nullptr).set("m", "x");
  EXPECT_EQ(Encode(r, false), R"({"z":true,"a":null,"m":"x"})");
}

TEST(JsonEncode, NestedValuesAreCompactAndKeysAreEscaped) {
  auto inner = Value::map();
  inner.set("<k>", -7);
  auto arr = Value::array();
  // This is the largest unsigned 64-bit number. Passing through a signed type or a double would
  // change its digits.
  arr.push(inner).push(std::uint64_t{18446744073709551615u}).push(false);
  auto outer = Value::record();
  outer.set("list", arr).set("empty", Value::array()).set("obj", Value::map());
  EXPECT_EQ(Encode(outer, false), R"({"list":[{"<k>":-7},18446744073709551615,false],"empty":[],"obj":{}})");
  // The flag reaches keys as well as values, also inside a map within an array.
  EXPECT_EQ(Encode(outer, true),
            R"({"list":[{"\u003ck\u003e":-7},18446744073709551615,false],"empty":[],"obj":{}})");
}

}  // namespace
}  // namespace velora::httpserver::json
