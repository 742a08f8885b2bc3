// The debounce options' validation order and texts, and the topic origin read from job notes.
#include <gtest/gtest.h>

#include "storage/enqueue_helpers.hpp"

namespace tarvok {
namespace {

// Several rows break more than one rule at once, which is what fixes the order of the checks and
// not just their texts.
TEST(ValidateDebounceOptions, FirstFailureWins) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    DebounceOptions options;
    const char* error;  // nullptr: valid
  };
  // In the options the window comes first, then max_wait, a flag and max_pending. With the key
  // absent, a window of 0 and a cap of -1 go unreported; with a key, window 0 is named before the
  // max_wait of -5. Equal window and max_wait pass, and so does a cap of 0.
  const Case cases[] = {
      {"valid; max_wait equal to the window", "k", {100, 100, false, 0}, nullptr},
      {"absent key before anything else",
       std::nullopt,
       {0, -1, false, -1},
       "config error: enqueue_debounced requires a non-empty debounce_key"},
      {"empty key", "", {100, 100, false, {}}, "config error: enqueue_debounced requires a non-empty debounce_key"},
      {"window 0 before max_wait", "k", {0, -5, false, {}}, "config error: debounce window_ms must be positive, got 0"},
      {"max_wait below the window names both",
       "k",
       {100, 50, false, {}},
       "config error: debounce max_wait_ms (50) must be at least window_ms (100)"},
      {"negative max_pending",
       "k",
       {100, 100, true, -1},
       "config error: debounce max_pending must be non-negative, got -1 \u2014 an uncapped queue is `None`, not a "
       "negative cap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnqueueRequest request;
    request.debounce_key = c.key;
    auto got = validate_debounce_options(request, c.options);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().display();
      // Success hands back the key itself, so a caller need not unwrap the optional again.
      EXPECT_EQ(*got, *c.key);
    }
  }
}

TEST(TopicOriginFromNotes, OnlyAnObjectWithBothStrings) {
  struct Case {
    std::optional<std::string> notes;
    std::optional<TopicOrigin> origin;
  };
  // Extra members are ignored, but the number 7 is not turned into text. Notes that cannot be read
  // give no origin rather than an error.
  const Case cases[] = {
      {R"({"topic":"t","subscription":"s","other":1})", TopicOrigin{"t", "s"}},
      {R"({"topic":"t"})", std::nullopt},
      {R"({"topic":"t","subscription":7})", std::nullopt},
      {R"(["t","s"])", std::nullopt},
      {"{not json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes.value_or("(absent)"));
    EXPECT_EQ(topic_origin_from_notes(c.notes), c.origin);
  }
}

}  // namespace
}  // namespace tarvok
