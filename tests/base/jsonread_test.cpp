/*
 * Checks the reader that fills a caller's variables from one JSON object. A table of fields ties
 * each name to a variable, and the variable's type decides which JSON values are accepted. Most
 * tests run a table of texts through readObject and compare the variables or the error. Between
 * them they fix how missing, null, repeated and unknown names behave, and how broken UTF-8 is
 * repaired.
 */
#include "base/jsonread.hpp"

#include <gtest/gtest.h>

namespace velora::json {
namespace {

struct Payload {
  std::string op, tbs;
  bool prehashed = false;
  std::int64_t iat = 0;
};

// The fields point into the local p, which is returned only after a successful read, so a caller
// never sees a half-filled payload.
Result<Payload> read(std::string_view text, Trailing trailing = Trailing::Forbidden) {
  Payload p;
  const Field fields[] = {{"op", &p.op}, {"tbs_b64", &p.tbs}, {"prehashed", &p.prehashed}, {"iat", &p.iat}};
  auto r = readObject(text, fields, trailing);
  if (!r) return r.error();
  return p;
}

TEST(ReadObject, AcceptedForms) {
  // Names match regardless of case, a repeated name takes the last value, and null leaves an
  // earlier value as it is. Unknown names are skipped with everything nested in them, so the inner
  // "op" and "iat" have no effect. A lone surrogate or a bad byte becomes U+FFFD, while a proper
  // surrogate pair becomes one character. The literal after \xFF is split because "b" would
  // otherwise be read as another hex digit.
  struct Case {
    const char* text;
    Payload want;
  } cases[] = {
      {R"({"op":"read:photo","iat":1700000000})", {"read:photo", "", false, 1700000000}},
      {R"({"OP":"a","Prehashed":true})", {"a", "", true, 0}},
      {"{\"tb\xC5\xBF_b64\":\"x\"}", {"", "x", false, 0}},  // long s folds to s
      {R"({"op":"a","op":"b"})", {"b", "", false, 0}},
      {R"({"op":"a","Op":null})", {"a", "", false, 0}},
      {R"({"iat":-9223372036854775808})", {"", "", false, INT64_MIN}},
      {R"({"iat":-0})", {"", "", false, 0}},
      {R"({"x":{"op":5},"y":[1,2,{"iat":"s"}]})", {}},
      {"null", {}},
      {" {\"op\":\"a\"} \n", {"a", "", false, 0}},
      {"{\"op\":\"a\xFF" "b\"}", {"a\xEF\xBF\xBD" "b", "", false, 0}},
      {R"({"op":"\ud800x"})", {"\xEF\xBF\xBDx", "", false, 0}},
      {R"({"op":"\ud83d\ude00"})", {"\xF0\x9F\x98\x80", "", false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = read(c.text);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->op, c.want.op);
    EXPECT_EQ(p->tbs, c.want.tbs);
    EXPECT_EQ(p->prehashed, c.want.prehashed);
    EXPECT_EQ(p->iat, c.want.iat);
  }
}

TEST(ReadObject, RefusedForms) {
  // A whole number must be written as one: 1.0 and 1.7e9 are refused. 9223372036854775808 is one
  // more than the largest 64-bit value. A byte order mark, a raw control character and text after
  // the object are refused too.
  const char* cases[] = {
      R"({"iat":"1700000000"})", R"({"iat":1.7e9})",  R"({"iat":1.0})",
      R"({"iat":9223372036854775808})", R"({"iat":100000000000000000000000})",
      R"({"prehashed":"true"})", R"({"prehashed":1})", R"({"op":5})",
      R"({"op":{}})",  R"({"op":[]})", R"(["op"])", R"("op")", "5", "",
      R"({"op":"a"} x)", R"({"op":"a")", "\xEF\xBB\xBF{}", "{\"op\":\"a\x01\"}",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(read(text)) << text;
  }
}

TEST(ReadObject, FirstValueOnly) {
  auto p = read(R"({"op":"a"}{"op":"b"} garbage)", Trailing::Ignored);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->op, "a");
  EXPECT_FALSE(read(R"({"op":"a")", Trailing::Ignored));  // never closes
}

TEST(ReadObject, ListOfTexts) {
  using List = std::optional<std::vector<std::string>>;
  // Null or a missing name leaves the list unset, whereas [] sets it to an empty list. A second
  // list replaces the first rather than adding to it, and a single element that is not a text
  // refuses the whole read.
  struct Case {
    const char* text;
    bool ok;
    List want;
  } cases[] = {
      {R"({"list":["a","b"]})", true, List{{"a", "b"}}},
      {R"({"List":[]})", true, List{std::vector<std::string>{}}},
      {R"({"list":null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"({"list":["a"],"list":["b","c"]})", true, List{{"b", "c"}}},
      {R"({"list":["a"],"list":null})", true, List{{"a"}}},
      {R"({"x":[["a"]],"list":["z"]})", true, List{{"z"}}},
      {R"({"list":"a"})", false, std::nullopt},
      {R"({"list":["a",5]})", false, std::nullopt},
      {R"({"list":["a",null]})", false, std::nullopt},
      {R"({"list":[["a"]]})", false, std::nullopt},
      {R"({"list":[{"a":1}]})", false, std::nullopt},
      {R"({"list":{"a":"b"}})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    List list;
    std::string op;
    const Field fields[] = {{"list", &list}, {"op", &op}};
    auto r = readObject(c.text, fields, Trailing::Forbidden);
    ASSERT_EQ(bool(r), c.ok);
    // The list is compared only on success; what a failed read leaves in it is not laid down here.
    if (c.ok) {
      EXPECT_EQ(list, c.want);
    }
  }
}

// A flag whose default is true: "not given" and null must stay apart from false.
TEST(ReadObject, OptionalFlag) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<bool> want;
  } cases[] = {
      {R"({})", true, std::nullopt},
      {R"({"photo":null})", true, std::nullopt},
      {R"({"photo":false})", true, false},
      {R"({"Photo":true})", true, true},
      {R"({"photo":false,"photo":null})", true, false},
      {R"({"photo":"false"})", false, std::nullopt},
      {R"({"photo":0})", false, std::nullopt},
      {R"({"photo":[]})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<bool> photo;
    const Field fields[] = {{"photo", &photo}};
    auto r = readObject(c.text, fields, Trailing::Forbidden);
    ASSERT_EQ(bool(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(photo, c.want);
    } else {
      EXPECT_EQ(r.error().message(), R"("photo" must be true or false)");
    }
  }
}

// The reason names what is wrong, for a person fixing a configuration file.
TEST(ReadObject, ReasonsNameTheProblem) {
  // In the last case the comma is byte 10, counted from one, and byte 11 is the brace that stands
  // where another name was due.
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {R"({"op":5})", R"("op" must be a text)"},
      {R"({"prehashed":"yes"})", R"("prehashed" must be true or false)"},
      {R"({"iat":1.5})", R"("iat" must be a whole number)"},
      {R"({"iat":{}})", R"("iat" must be a whole number)"},
      {R"({"list":"a"})", R"("list" must be a list of texts)"},
      {R"({"list":["a",1]})", R"("list" must be a list of texts)"},
      {R"({"list":{}})", R"("list" must be a list of texts)"},
      {R"([1])", "not an object"},
      {R"({"op":"a",})", "syntax error near byte 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string op;
    bool prehashed = false;
    std::int64_t iat = 0;
    std::optional<std::vector<std::string>> list;
    const Field fields[] = {{"op", &op}, {"prehashed", &prehashed}, {"iat", &iat}, {"list", &list}};
    auto r = readObject(c.text, fields, Trailing::Forbidden);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.reason);
  }
}

TEST(ToValidUTF8, OneReplacementPerBadByte) {
  // E2 82 is the start of a three-byte character that "z" cuts short. Each of the two bytes gets
  // its own U+FFFD, not one for the pair.
  EXPECT_EQ(toValidUTF8("a\xE2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(toValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // encoded surrogate
  EXPECT_EQ(toValidUTF8("\xC3\xA4"), "\xC3\xA4");
}

}  // namespace
}  // namespace velora::json
