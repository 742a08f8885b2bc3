/*
 * Covers the writer's compact layout and the Value tree that parse_value builds and to_json
 * writes. Strings and numbers are checked one by one, commas on a nested document, and Value
 * through its key order, number classes and edits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace tarvok::json {
namespace {

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Slash, DEL and UTF-8 bytes pass through as they are. The third input gives its length because
  // it contains a NUL.
  const Case cases[] = {
      {"line\nquote\"", R"("line\nquote\"")"}, {"back\\slash/", R"("back\\slash/")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},           {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},    {"", R"("")"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.string(c.in);
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(JsonWriter, FloatsAreShortestAndKeepAFraction) {
  struct Case {
    double v;
    const char* want;
  };
  // The added ".0" makes the number read back as floating point, not as an integer. JSON has no
  // spelling for infinity or NaN, so both become null and are left out of the reading back below.
  const Case cases[] = {
      {0.8, "0.8"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1.0e+300"},
      {5e-324, "5.0e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.number(c.v);
    EXPECT_EQ(w.str(), c.want);
    if (std::isfinite(c.v)) {
      auto back = parse_value(w.str());
      ASSERT_TRUE(back);
      EXPECT_EQ(*back->as_f64(), c.v) << c.want;
    }
  }
}

TEST(JsonWriter, PlacesCommasAcrossNestedStructures) {
  Writer w;
  w.begin_object();
  w.field("a", std::int32_t{-1});
  w.key("b");
  w.begin_array();
  w.bytes(Bytes{1, 2, 255});
  w.bytes(Bytes{});
  w.begin_object();
  w.end_object();
  w.end_array();
  w.field("c", std::optional<std::string>{});
  w.field("d", true);
  w.field("e", std::uint64_t{18446744073709551615u});
  w.end_object();
  EXPECT_EQ(w.str(), R"({"a":-1,"b":[[1,2,255],[],{}],"c":null,"d":true,"e":18446744073709551615})");
}

TEST(JsonValue, ObjectsSortKeysByByteAndKeepTheLastDuplicate) {
  // The order is by byte: B, _, a, b, then é, whose first byte is 0xC3. The later `a` replaces the
  // whole earlier object and is not merged with it.
  auto v = parse_value(R"({"b":1,"a":{"z":1,"y":2},"B":[true,null],"\u00e9":0,"a":"last","_":-3.5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json(*v), "{\"B\":[true,null],\"_\":-3.5,\"a\":\"last\",\"b\":1,\"\xc3\xa9\":0}");
}

TEST(JsonValue, NumbersKeepTheirClassification) {
  auto v = parse_value("[18446744073709551615,-9223372036854775808,1.0,1e2,0]");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json(*v), "[18446744073709551615,-9223372036854775808,1.0,100.0,0]");
  const auto& a = *v->as_array();
  // The largest u64 does not fit an i64, so that accessor is empty, as it is for 1.0, which stays
  // floating point.
  EXPECT_FALSE(a[0].as_i64());
  EXPECT_EQ(a[0].as_u64(), 18446744073709551615u);
  EXPECT_EQ(a[1].as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(a[2].as_i64());
}

TEST(JsonValue, EditsKeepOrder) {
  Object o;
  o.set("m", Value(1));
  o.set("a", Value("x"));
  // Setting an existing key replaces its value without adding a second entry, and erase tells
  // whether the key was there.
  o.set("m", Value(2));
  o.set("z", Value(nullptr));
  EXPECT_TRUE(o.erase("z"));
  EXPECT_FALSE(o.erase("z"));
  EXPECT_EQ(to_json(Value(std::move(o))), R"({"a":"x","m":2})");
}

}  // namespace
}  // namespace tarvok::json
