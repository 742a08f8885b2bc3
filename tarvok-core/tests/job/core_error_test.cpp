/*
 * Pins down the wording and the classification of CoreError, mostly through tables whose rows pair
 * an input with the exact expected result. Generated key lists feed both the key window test and
 * the long step sequence message, so the same abbreviation rules are checked alone and inside a
 * full display. Other tests fix places in the variant, the passage of a reader error through TRY,
 * and which failures count as constraint violation, creation race, outage or corruption. The tests
 * share only constants and pure helpers, so they can run in any order.
 */
#include "job/core_error.hpp"

#include "job/job.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvok {
namespace {

namespace e = core_error;

std::vector<std::string> keys(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("s#" + std::to_string(i));
  return out;
}

// Closes the StepSequenceChanged text. The two literals join into a single line, which the display
// test checks separately.
const char kAdvice[] =
    "A memoized result would answer a different question than the step asking for it. Drain or dead-letter this "
    "task's in-flight jobs before deploying a change to its step sequence.";

TEST(CoreError, DisplayTexts) {
  const auto recorded = keys(20);
  const auto running = keys(8);
  // Both kinds are Run, so these texts hold only the quoted keys; a differing kind would add words
  // such as "as a run step".
  const auto mismatch = step_mismatch_texts("s#7", StepKind::Run, "other#0", StepKind::Run);
  struct Case {
    CoreError error;
    std::string want;
  };
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
  // signed literal. In the step sequence row, 20 recorded keys centred on index 7 show indexes 2
  // to 12, five on either side, which leaves 2 earlier and 7 more. The 8 running keys end at index
  // 7, so nothing follows there. The was and now texts are passed in separately and are not
  // matched against the lists, which is why s#7 can stand beside 'other#0'.
  const Case cases[] = {
      {storage_error("disk I/O error", StorageErrorKind::Other), "storage error: disk I/O error"},
      {e::Pool{"timed out waiting for connection: refused"},
       "connection pool error: timed out waiting for connection: refused"},
      {e::Redis{"connection reset"}, "redis error: connection reset"},
      {JsonError{"missing field `id`", 1, 2}, "json error: missing field `id` at line 1 column 2"},
      {JsonError{"invalid length 1, expected struct X with 2 elements", std::nullopt, std::nullopt},
       "json error: invalid length 1, expected struct X with 2 elements"},
      {e::JobNotFound{"j1"}, "job not found: j1"},
      {e::TaskNotRegistered{"send"}, "task not registered: send"},
      {e::Serialization{"bad"}, "serialization error: bad"},
      {e::Worker{"gone"}, "worker error: gone"},
      {e::Scheduler{"stopped"}, "scheduler error: stopped"},
      {e::RateLimitExceeded{"send"}, "rate limit exceeded for: send"},
      {e::QueueFull{"default", 10, 10}, "queue 'default' is full: 10 pending >= max_pending 10"},
      {e::QueueFull{"q", -1, -9223372036854775807 - 1},
       "queue 'q' is full: -1 pending >= max_pending -9223372036854775808"},
      {e::JobTimeout{"j1"}, "job timed out: j1"},
      {config_error("db_url is required for postgres backend"),
       "config error: db_url is required for postgres backend"},
      {e::DependencyNotFound{"j0"}, "dependency not found: j0"},
      {e::LockNotAcquired{"nightly"}, "lock not acquired: nightly"},
      {e::SettingConflict{"quota:default"}, "setting 'quota:default' was changed by another writer on every attempt"},
      {e::ContractTooNew{3, 2},
       "storage requires contract 3, but this build speaks contract 2:" + std::string(10, ' ') +
           "upgrade this process, or lower the floor from one that is already current"},
      {e::ClaimLost{"j1"}, "execution claim lost for job j1"},
      {e::StepDivergence{"j1", -1, "'a#0'", "'b#0'"},
       "step divergence on job j1 at position -1: expected 'a#0', found 'b#0'"},
      {e::StepSequenceChanged{"j1", 7, step_key_window(recorded, 7), step_key_window(running, running.size() - 1),
                              mismatch.was, mismatch.now},
       std::string("step sequence changed for job j1 at position 7\n"
                   "  recorded: …(2 earlier), s#2, s#3, s#4, s#5, s#6, s#7, s#8, s#9, s#10, s#11, s#12, …(7 more)\n"
                   "  running:  …(2 earlier), s#2, s#3, s#4, s#5, s#6, s#7\n"
                   "  step 7 was 's#7', now 'other#0'\n") +
           kAdvice},
      {e::StepLimitExceeded{"upload", "step bytes", 2000000, 1048576},
       "step 'upload' exceeds the step bytes limit: 2000000 > 1048576"},
      {e::StepRejected{"refused for good"}, "refused for good"},
      {e::StepUnavailable{"try later"}, "try later"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.want);
  EXPECT_EQ(std::string(kAdvice).find('\n'), std::string::npos);
}

// Inserting an alternative shifts the index of those behind it. With 23 alternatives the last
// index is 22, so even one appended at the end fails the size check.
TEST(CoreError, VariantsKeepTheirOrder) {
  EXPECT_EQ(CoreError(e::Storage{}).value.index(), 0u);
  EXPECT_EQ(CoreError(JsonError{}).value.index(), 3u);
  EXPECT_EQ(CoreError(e::ContractTooNew{}).value.index(), 16u);
  EXPECT_EQ(CoreError(e::StepUnavailable{}).value.index(), 22u);
  EXPECT_EQ(std::variant_size_v<CoreErrorVariant>, 23u);
}

// On a failed read, TRY leaves this function with the reader's error converted to CoreError. The
// "json error: " prefix in the test below proves the conversion, since the reader's own text has
// none.
Result<std::string> queue_of(std::string_view doc) {
  Job job = TRY(decode_job(doc));
  return job.queue;
}

TEST(CoreError, ReaderFailuresPassThroughTryAsTheJsonVariant) {
  auto r = queue_of("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "json error: missing field `id` at line 1 column 2");
}

// The window reaches five keys either side of the centre and is not widened when one side runs
// out: centre 0 of 20 shows 6 keys and counts 14 more. Eleven keys around index 5 fit exactly and
// get no count, while a twelfth with centre 6 pushes out s#0. An empty list gives "(none)", even
// though index 0 does not exist in it.
TEST(CoreError, StepKeyWindow) {
  struct Case {
    std::vector<std::string> keys;
    std::size_t centre;
    std::string want;
  };
  const Case cases[] = {
      {{}, 0, "(none)"},
      {keys(1), 0, "s#0"},
      {keys(20), 0, "s#0, s#1, s#2, s#3, s#4, s#5, …(14 more)"},
      {keys(20), 19, "…(14 earlier), s#14, s#15, s#16, s#17, s#18, s#19"},
      {keys(11), 5, "s#0, s#1, s#2, s#3, s#4, s#5, s#6, s#7, s#8, s#9, s#10"},
      {keys(12), 6, "…(1 earlier), s#1, s#2, s#3, s#4, s#5, s#6, s#7, s#8, s#9, s#10, s#11"},
  };
  for (const auto& c : cases) EXPECT_EQ(step_key_window(c.keys, c.centre), c.want);
}

TEST(CoreError, LongStepKeysAreCutAt48Characters) {
  const std::string k48(48, 'k');
  EXPECT_EQ(shorten_step_key(k48), k48);
  // The ellipsis comes on top of the 48 kept characters, so a key of 49 is not made shorter, only
  // marked as cut.
  EXPECT_EQ(shorten_step_key(k48 + "x"), k48 + "…");
  // Characters, not bytes: 48 two-byte characters are shown whole, 49 are cut after 48.
  std::string e48;
  for (int i = 0; i < 48; ++i) e48 += "é";
  EXPECT_EQ(shorten_step_key(e48), e48);
  EXPECT_EQ(shorten_step_key(e48 + "é"), e48 + "…");
  // The window cuts each key by the same rule before joining, so one long key does not crowd out
  // its neighbours.
  EXPECT_EQ(step_key_window({k48 + "xyz", "b"}, 0), k48 + "…, b");
}

// The step kind is named only when it is what differs. With different keys and equal kinds the
// keys alone tell the story; with equal keys the two texts would otherwise read the same.
TEST(CoreError, MismatchTexts) {
  const auto key = step_mismatch_texts("fetch#0", StepKind::Run, "load#0", StepKind::Run);
  EXPECT_EQ(key.was, "'fetch#0'");
  EXPECT_EQ(key.now, "'load#0'");
  const auto kind = step_mismatch_texts("nap#0", StepKind::Sleep, "nap#0", StepKind::Run);
  EXPECT_EQ(kind.was, "'nap#0' as a sleep step");
  EXPECT_EQ(kind.now, "'nap#0' as a run step");
}

TEST(CoreError, ConstraintViolationsCreationRacesAndOutagesAreTold) {
  struct Case {
    StorageErrorKind kind;
    bool constraint;
    bool creation_race;
    bool unavailable;  // the store may answer the same write later
  };
  // The groups overlap and are not exhaustive: a unique violation is both a constraint violation
  // and a creation race, a duplicate object is only a race, and a restrict violation belongs to no
  // group.
  const Case cases[] = {
      {StorageErrorKind::UniqueViolation, true, true, false},
      {StorageErrorKind::ForeignKeyViolation, true, false, false},
      {StorageErrorKind::NotNullViolation, true, false, false},
      {StorageErrorKind::CheckViolation, true, false, false},
      {StorageErrorKind::RestrictViolation, false, false, false},
      {StorageErrorKind::ConnectionLost, false, false, true},
      {StorageErrorKind::DuplicateObject, false, true, false},
      {StorageErrorKind::Other, false, false, true},  // a busy or full database among others
      {StorageErrorKind::Corrupt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The message is the same for each row, so the answers can depend only on the kind.
    const CoreError error = storage_error("x", c.kind);
    EXPECT_EQ(error.is_constraint_violation(), c.constraint);
    EXPECT_EQ(error.is_creation_race(), c.creation_race);
    EXPECT_EQ(error.is_store_unavailable(), c.unavailable);
    // Corrupt is the sole kind beyond repair, so this is derived from the kind instead of taking a
    // column.
    EXPECT_EQ(error.is_store_beyond_repair(), c.kind == StorageErrorKind::Corrupt);
  }
  // Covers errors that are not storage errors. They can still report an outage, but must answer no
  // to the three other questions.
  struct Other {
    CoreError error;
    bool unavailable;
  };
  const Other others[] = {
      {e::Pool{"x"}, true},         {e::Redis{"x"}, true},      {e::StepUnavailable{"Redis connection error: x"}, true},
      {e::JobNotFound{"j"}, false}, {e::ClaimLost{"j"}, false},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.error.display());
    EXPECT_FALSE(o.error.is_constraint_violation());
    EXPECT_FALSE(o.error.is_creation_race());
    EXPECT_FALSE(o.error.is_store_beyond_repair());
    EXPECT_EQ(o.error.is_store_unavailable(), o.unavailable);
  }
}

}  // namespace
}  // namespace tarvok
