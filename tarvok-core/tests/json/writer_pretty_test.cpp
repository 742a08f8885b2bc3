/*
 * Drives the writer in its pretty layout, first call by call on one nested document and then
 * through write_json on single values. The exact text is compared, so indentation, line breaks and
 * commas all count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace tarvok::json {
namespace {

TEST(JsonPrettyWriter, IndentsNonEmptyContainersAndKeepsEmptyOnesClosed) {
  Writer w(Layout::Pretty);
  w.begin_object();
  w.field("a", std::int32_t{-1});
  w.key("b");
  w.begin_array();
  w.bytes(Bytes{1, 255});
  w.bytes(Bytes{});
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.string("x\n");
  w.end_array();
  w.end_array();
  w.field("c", std::optional<std::string>{});
  w.field("d", std::nan(""));
  w.field("e", 1.0);
  w.end_object();
  // Depth adds two spaces per level, and byte strings are laid out as ordinary lists. An absent
  // optional and a NaN both become null.
  EXPECT_EQ(w.str(), R"({
  "a": -1,
  "b": [
    [
      1,
      255
    ],
    [],
    {},
    [
      "x\n"
    ]
  ],
  "c": null,
  "d": null,
  "e": 1.0
})");
}

TEST(JsonPrettyWriter, TopLevelValuesStandAlone) {
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {Value(Array{}), "[]"},
      {Value(Object{}), "{}"},
      {Value("s"), R"("s")"},
      {Value(0.5), "0.5"},
      {Value(Array{Value(nullptr)}), "[\n  null\n]"},
  };
  for (const auto& c : cases) {
    // The outermost value gets no indentation and no final newline.
    Writer w(Layout::Pretty);
    write_json(w, c.v);
    EXPECT_EQ(w.str(), c.want);
    // The same value in both layouts reads back equal.
    EXPECT_EQ(parse_value(w.str()).value(), parse_value(to_json(c.v)).value());
  }
}

}  // namespace
}  // namespace tarvok::json
