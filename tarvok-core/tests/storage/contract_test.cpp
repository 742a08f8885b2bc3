/*
 * Checks the two steps that guard a storage contract floor. Stored texts go through the parser,
 * which answers a number or an error quoting the text; a number goes through the level check,
 * which accepts 2 and refuses 3. Both tests compare whole error texts, so a reworded message fails
 * here. They share no state.
 */
#include "storage/contract.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvok {
namespace {

// Takes the value already quoted and escaped, so each row spells out the escaping it expects.
std::string not_a_level(const std::string& quoted) {
  return "config error: contract:min_sdk holds " + quoted +
         ", which is not a contract level;              set it to a whole number to repair the floor";
}

TEST(ParseContractFloor, Table) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::uint32_t> floor;  // none: the Config error quoting the value
    std::string quoted;
  };
  // An absent value means 2, but an empty string is an error. Surrounding whitespace, even a
  // no-break space, and one plus sign are accepted; 4294967295 is the largest 32-bit value, so
  // 4294967296 fails.
  const Case cases[] = {
      {std::nullopt, 2, ""},
      {"2", 2, ""},
      {"\u00a0 +7\n", 7, ""},
      {"0", 0, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt, "\"4294967296\""},
      {"-1", std::nullopt, "\"-1\""},
      {"+", std::nullopt, "\"+\""},
      {"", std::nullopt, "\"\""},
      {"2.0", std::nullopt, "\"2.0\""},
      {"++2", std::nullopt, "\"++2\""},
      {"say \"2\"\n", std::nullopt, "\"say \\\"2\\\"\\n\""},
  };
  for (const Case& c : cases) {
    auto got = parse_contract_floor(c.stored);
    // Tests for presence, not value: the row expecting 0 still takes this branch.
    if (c.floor) {
      ASSERT_TRUE(got.has_value()) << c.stored.value_or("<absent>");
      EXPECT_EQ(*got, *c.floor);
    } else {
      ASSERT_FALSE(got.has_value()) << *c.stored;
      EXPECT_EQ(got.error().display(), not_a_level(c.quoted));
    }
  }
}

TEST(CheckContractFloor, AboveTheSpokenLevelIsTooNew) {
  EXPECT_TRUE(check_contract_floor(2).has_value());
  auto refused = check_contract_floor(3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "storage requires contract 3, but this build speaks contract 2:          upgrade this process, or lower "
            "the floor from one that is already current");
}

}  // namespace
}  // namespace tarvok
