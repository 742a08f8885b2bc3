/*
 * Checks the loops that delete rows in batches, using a counter in place of a database. Each test
 * passes the loop a callable that reports how many rows it removed, and the loop decides from that
 * count whether to call again. A short batch, an error or the 200-batch cap ends it.
 */
#include <gtest/gtest.h>

#include "storage/sql_common/purge.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/log_capture.hpp"

namespace tarvok::testing {
namespace {

// Compared in full, target included. The count is 200 batches of 500 rows.
constexpr std::string_view kCapLine =
    "tarvok_core::storage::sql_common::purge: purge sweep stopped at the 200-batch cap after 100000 rows; the backlog "
    "resumes next tick";

// A batch over `backlog` rows that removes at most 500 (or its limit) and records what it was asked.
struct FakeBatches {
  std::int64_t backlog = 0;
  std::vector<std::int64_t> removed;

  Result<std::int64_t> take(std::int64_t limit = kPurgeBatchRows) {
    const std::int64_t n = std::min(backlog, limit);
    backlog -= n;
    removed.push_back(n);
    return n;
  }
};

TEST(PurgeLoops, PurgeStopsAtAShortBatchOrAtTheCap) {
  CapturedLog* log = captured_log();
  // Throws away lines captured earlier, so the first case counts only its own. The log may be
  // null, and then the log checks are skipped.
  if (log) log->take();
  struct Case {
    std::int64_t backlog;
    std::uint64_t returned;
    std::size_t batches;
    bool cap_logged;
  };
  // A full batch cannot show that nothing is left, so 500 rows take a second, empty batch. 1200
  // rows go as 500, 500, 200. With 100001 the cap leaves one row behind.
  const Case cases[] = {{0, 0, 1, false}, {500, 500, 2, false}, {1200, 1200, 3, false}, {100001, 100000, 200, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backlog);
    FakeBatches batches{c.backlog, {}};
    EXPECT_EQ(ok(purge_in_batches([&] { return batches.take(); })), c.returned);
    EXPECT_EQ(batches.removed.size(), c.batches);
    if (log) {
      auto lines = log->take();
      EXPECT_EQ(lines.size(), c.cap_logged ? 1u : 0u);
      if (c.cap_logged && !lines.empty()) {
        EXPECT_EQ(lines[0].first, LogLevel::Warn);
        EXPECT_EQ(lines[0].second, kCapLine);
      }
    }
  }
}

TEST(PurgeLoops, TrimAsksForTheExcessInBatchesOfAtMost500) {
  CapturedLog* log = captured_log();
  if (log) log->take();
  struct Case {
    std::int64_t excess;
    std::int64_t backlog;
    std::vector<std::int64_t> limits;
    bool cap_logged;
  };
  // A zero or negative excess makes no call at all. An excess of 1000 stops after two full batches
  // without an empty one, since the loop knows how many rows it wants.
  const Case cases[] = {
      {0, 5000, {}, false},
      {-3, 5000, {}, false},
      {1200, 5000, {500, 500, 200}, false},
      {1000, 5000, {500, 500}, false},
      {1200, 700, {500, 500}, false},  // the second batch finds only 200: a short batch ends the trim
      {100000, 200000, std::vector<std::int64_t>(200, 500), true},  // the 200th full batch logs the cap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.excess);
    FakeBatches batches{c.backlog, {}};
    std::vector<std::int64_t> limits;
    auto total = ok(trim_in_batches(c.excess, [&](std::int64_t limit) {
      limits.push_back(limit);
      return batches.take(limit);
    }));
    EXPECT_EQ(limits, c.limits);
    std::uint64_t sum = 0;
    for (auto n : batches.removed) sum += static_cast<std::uint64_t>(n);
    EXPECT_EQ(total, sum);
    if (log) {
      EXPECT_EQ(log->take().size(), c.cap_logged ? 1u : 0u);
    }
  }
}

// Two full batches succeed before the third call fails, yet the caller sees only the error and not
// the 1000 rows already removed.
TEST(PurgeLoops, AnErrorIsReturnedWithoutTheCountSoFar) {
  int calls = 0;
  auto result = purge_in_batches([&]() -> Result<std::int64_t> {
    if (++calls == 3) return std::unexpected(storage_error("disk I/O error"));
    return kPurgeBatchRows;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "storage error: disk I/O error");
}

}  // namespace
}  // namespace tarvok::testing
