/*
 * Checks how a step's name and its key or occurrence number become one step key, and the exact
 * text of each refusal. The table of cases runs through `derive`, which folds keys and errors into
 * one string so that both can be compared alike.
 */
#include "step/key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvok {
namespace {

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The display text of a refused derivation, or the key.
std::string derive(const std::string& name, const std::optional<std::string>& key, std::uint32_t occurrence = 0) {
  // A key that is present but empty still takes the keyed path, which is how "charge" with ""
  // reaches the empty key refusal. With a key the occurrence is ignored.
  auto r = key ? keyed_step_key(name, *key) : numbered_step_key(name, occurrence);
  return r ? *r : r.error().display();
}

TEST(StepKey, DerivationsAndRefusals) {
  // Refusal texts cut a long name or key to its first 48 characters and add an ellipsis, so these
  // prefixes build the expected texts.
  const std::string a48 = repeat("a", 48);
  // Limits count bytes and shortening counts characters: 43 × 3 = 129 is over the limit of 128,
  // yet 43 characters are few enough to be quoted whole.
  const std::string euro43 = repeat("€", 43);  // 129 bytes, 43 characters
  const std::string k48 = repeat("k", 48);
  struct Case {
    const char* label;
    std::string name;
    std::optional<std::string> key;
    std::uint32_t occurrence;
    std::string want;
  };
  const Case cases[] = {
      {"numbered", "fetch", std::nullopt, 0, "fetch#0"},
      {"numbered with occurrence", "fetch", std::nullopt, 3, "fetch#3"},
      {"separators inside a key are kept", "charge", "order:17#x", 0, "charge:order:17#x"},
      {"name of 128 bytes", repeat("a", 128), std::nullopt, 0, repeat("a", 128) + "#0"},
      {"key of 256 bytes", "charge", repeat("k", 256), 0, "charge:" + repeat("k", 256)},
      {"empty name", "", std::nullopt, 0, "config error: a step name must not be empty"},
      {"empty name with a key", "", "k", 0, "config error: a step name must not be empty"},
      {"name of 129 bytes", repeat("a", 129), std::nullopt, 0,
       "config error: step name '" + a48 + "…' is 129 bytes, over the 128 byte limit"},
      {"name long in bytes, short in characters", euro43, std::nullopt, 0,
       "config error: step name '" + euro43 + "' is 129 bytes, over the 128 byte limit"},
      {"# before :", "a#b:c", std::nullopt, 0,
       "config error: step name 'a#b:c' contains '#', which separates a name from its key"},
      {": before #", "a:b#c", std::nullopt, 0,
       "config error: step name 'a:b#c' contains '#', which separates a name from its key"},
      {"only :", "a:b", "k", 0, "config error: step name 'a:b' contains ':', which separates a name from its key"},
      {"empty key", "charge", "", 0,
       "config error: step 'charge' was given an empty key; omit the key to number it by occurrence"},
      {"key of 257 bytes", a48 + "b", repeat("k", 257), 0,
       "config error: key '" + k48 + "…' of step '" + a48 + "…' is 257 bytes, over the 256 byte limit"},
  };
  // Cases with two faults fix the order of the checks: '#' is reported ahead of ':' wherever each
  // stands in the name.
  for (const auto& c : cases) EXPECT_EQ(derive(c.name, c.key, c.occurrence), c.want) << c.label;
}

TEST(StepKey, RefusalsAreConfigErrors) {
  auto r = keyed_step_key("charge", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<core_error::Config>());
}

}  // namespace
}  // namespace tarvok
