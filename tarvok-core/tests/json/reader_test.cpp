#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"

namespace tarvok::json {
namespace {

// Reads `text` as one document of any value and gives the failure's display text, or "ok".
std::string outcome(std::string_view text) {
  auto v = parse_value(text);
  return v ? "ok" : v.error().display();
}

TEST(JsonReader, SyntaxFailuresAndTheirPositions) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[x]", "expected value at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "invalid literal at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\uD800x\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "invalid unicode code point at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},      // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // beyond U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      // Columns count bytes: é is two.
      {"\"\xc3\xa9\" x", "trailing characters at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

TEST(JsonReader, AcceptsWellFormedValues) {
  for (std::string_view text :
       {"null", " true ", "false\r\n", "-0", "0.5e-3", "1E+2", "[]", "{}", "[[],{}]",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"", "{\"a\":{\"b\":[1,{\"c\":null}]}}", "1e-400"}) {
    EXPECT_EQ(outcome(text), "ok") << text;
  }
}

TEST(JsonReader, UnescapesStrings) {
  auto v = parse_value("\"a\\n\\u00e9\\ud83d\\ude00\\/\\u0000z\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->as_string(), std::string("a\n\xc3\xa9\xf0\x9f\x98\x80/\0z", 11));
}

TEST(JsonReader, NestingLimitCountsEveryLevel) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(outcome(nested(127)), "ok");
  EXPECT_EQ(outcome(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Skipped values count too.
  const std::string ok = "{\"x\":" + nested(126) + "}";
  const std::string too_deep = "{\"x\":" + nested(127) + "}";
  Reader r(ok);
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(r.next_key());
  EXPECT_TRUE(r.skip_value());
  Reader deeper(too_deep);
  ASSERT_TRUE(deeper.begin_object());
  ASSERT_TRUE(deeper.next_key());
  auto st = deeper.skip_value();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "recursion limit exceeded");
}

TEST(JsonReader, IntegerClassificationAndRanges) {
  struct Case {
    const char* text;
    const char* want_i32;
    const char* want_u64;
  };
  const Case cases[] = {
      {"-2147483648", "-2147483648", "invalid value: integer `-2147483648`, expected u64"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32", "2147483648"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i32", "18446744073709551615"},
      // Beyond both 64-bit ranges: floating point, so a wrong type rather than out of range.
      {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected i32",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"-9223372036854775809", "invalid type: floating point `-9223372036854775808.0`, expected i32",
       "invalid type: floating point `-9223372036854775808.0`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected i32", "invalid type: floating point `1.0`, expected u64"},
      {"1e2", "invalid type: floating point `100.0`, expected i32",
       "invalid type: floating point `100.0`, expected u64"},
      {"-0", "0", "0"},
      {"\"5\"", "invalid type: string \"5\", expected i32", "invalid type: string \"5\", expected u64"},
      {"true", "invalid type: boolean `true`, expected i32", "invalid type: boolean `true`, expected u64"},
      {"null", "invalid type: null, expected i32", "invalid type: null, expected u64"},
      {"[1]", "invalid type: sequence, expected i32", "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected i32", "invalid type: map, expected u64"},
  };
  for (const auto& c : cases) {
    Reader a(c.text);
    auto i = a.read_int<std::int32_t>();
    EXPECT_EQ(i ? std::to_string(*i) : i.error().message, c.want_i32) << c.text;
    Reader b(c.text);
    auto u = b.read_int<std::uint64_t>();
    EXPECT_EQ(u ? std::to_string(*u) : u.error().message, c.want_u64) << c.text;
  }
  Reader min64("-9223372036854775808");
  EXPECT_EQ(min64.read_int<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonReader, WrongTypeNamesWhatWasFoundAtItsLastByte) {
  Reader r(" \"a\\\"b\" ");
  auto v = r.read_bool();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "invalid type: string \"a\\\"b\", expected a boolean at line 1 column 7");
}

TEST(JsonReader, EndArrayRefusesSurplusElements) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"[1]", "ok"},
      {"[1,2]", "trailing characters at line 1 column 3"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    ASSERT_TRUE(r.begin_array());
    ASSERT_EQ(r.next_element(), true);
    ASSERT_TRUE(r.skip_value());
    auto st = r.end_array();
    EXPECT_EQ(st ? "ok" : st.error().display(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarvok::json
