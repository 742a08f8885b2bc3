/*
 * Pins the text form of a list cursor, a time and an id joined by a colon: which strings parse,
 * what they parse to, and that formatting yields text the parser takes back.
 */
#include "storage/sql_common/list_cursor.hpp"

#include <gtest/gtest.h>

namespace tarvok {
namespace {

TEST(ListCursor, ParsesOnlyANonNegativeTimeAndAnId) {
  struct Case {
    const char* text;
    std::optional<ListCursor> parsed;
  };
  // The first colon splits, so 12:a:b keeps a:b as its id. The largest time accepted is the signed
  // 64-bit maximum; one more is refused instead of wrapping.
  const Case cases[] = {
      {"12:a", ListCursor{12, "a"}},
      {"+12:x", ListCursor{12, "x"}},
      {"-0:x", ListCursor{0, "x"}},
      {"12:a:b", ListCursor{12, "a:b"}},
      {"9223372036854775807:z", ListCursor{9223372036854775807LL, "z"}},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12", std::nullopt},
      {"12:", std::nullopt},
      {":x", std::nullopt},
      {"-5:x", std::nullopt},
      {"+:x", std::nullopt},
      {"+-1:x", std::nullopt},
      {" 1:x", std::nullopt},
      {"1.5:x", std::nullopt},
      {"9223372036854775808:x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_list_cursor(c.text), c.parsed);
  }
}

TEST(ListCursor, FormatsWhatItParses) {
  EXPECT_EQ(format_list_cursor(42, "id:1"), "42:id:1");
  EXPECT_EQ(parse_list_cursor(format_list_cursor(42, "id:1")), (ListCursor{42, "id:1"}));
  EXPECT_EQ(invalid_cursor_message("12:"), "invalid cursor: 12:");
}

}  // namespace
}  // namespace tarvok
