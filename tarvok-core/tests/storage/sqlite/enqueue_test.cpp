/*
 * Covers the ways a job enters the store: alone, in a batch, under a unique key, and debounced.
 * Requests go through the enqueue operations and the outcome is checked both in the returned job
 * and in the tables. Where a state cannot be reached by enqueueing, such as a dead dependency or
 * an old debounce window, the row is edited with SQL between two calls. Refusals are followed by
 * row counts, as a refused call must store nothing.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "storage/sql_common/enqueue.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class SqliteEnqueue : public SqliteStoreTest {};

// Whether a dependency is accepted depends on its status, on the table it is in and on its
// namespace. Failed counts as open while the job is live and as final once it is archived;
// complete is accepted from the archive.
TEST_F(SqliteEnqueue, DependencyChecks) {
  struct Case {
    const char* what;
    int status;
    bool archived;
    std::optional<std::string> dependency_namespace;
    bool accepted;
  };
  const Case cases[] = {
      {"pending", 0, false, std::nullopt, true},
      {"running", 1, false, std::nullopt, true},
      {"failed, still live", 3, false, std::nullopt, true},
      {"dead, still live", 4, false, std::nullopt, false},
      {"cancelled, still live", 5, false, std::nullopt, false},
      {"archived complete", 2, true, std::nullopt, true},
      {"archived failed", 3, true, std::nullopt, false},
      {"archived dead", 4, true, std::nullopt, false},
      {"pending in another namespace", 0, false, "other", false},
      {"archived complete in another namespace", 2, true, "other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The dependency is enqueued as pending and then forced into the state of the case, in the
    // live table or the archive.
    EnqueueRequest dep = request();
    dep.namespace_ = c.dependency_namespace;
    const std::string dep_id = enqueue(std::move(dep));
    if (c.archived) {
      archive_as(dep_id, c.status);
    } else {
      set("status = " + std::to_string(c.status), dep_id);
    }
    auto job = enqueue_ops::enqueue(SqliteSide{storage()}, request("q", {dep_id}));
    if (c.accepted) {
      ASSERT_TRUE(job) << job.error().display();
      EXPECT_TRUE(job->has_deps);
      EXPECT_EQ(count("SELECT count(*) FROM job_dependencies WHERE job_id = '" + job->id +
                      "' AND depends_on_job_id = '" + dep_id + "'"),
                1);
    } else {
      ASSERT_FALSE(job);
      // A dependency in another namespace gives the same message as a dead one, so the caller does
      // not learn that the job exists elsewhere.
      EXPECT_EQ(job.error().display(), "dependency not found: dependency not found or already dead/cancelled");
    }
  }
  // An id found in neither table is refused on enqueue. This differs from claiming, where a
  // dependency purged after the enqueue no longer blocks.
  auto missing = enqueue_ops::enqueue(SqliteSide{storage()}, request("q", {"no-such-job"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<core_error::DependencyNotFound>());
}

// Another process's write transaction holds the database: an enqueue, with or without
// dependencies, waits for it in the busy handler and then stores its job, rather than failing
// with "database is locked".
TEST_F(SqliteEnqueue, WaitsForAnotherWritersLockAndThenStores) {
  // Stored before the lock is taken, because this enqueue would otherwise have to wait for it too.
  const std::string dependency = enqueue(request());
  for (const bool with_dependency : {false, true}) {
    SCOPED_TRACE(with_dependency ? "with a dependency" : "without dependencies");
    // A second connection to the same file competes for the write lock just as another process
    // would.
    auto other = SqliteConnection::open(path());
    ASSERT_TRUE(other) << other.error().display();
    ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
    // Starts out as an error, so the check after the join passes only if the thread really stored
    // a job.
    Result<Job> stored = std::unexpected(core_error::Config{"not run"});
    std::thread enqueuer([&] {
      stored = enqueue_ops::enqueue(
          SqliteSide{storage()}, request("q", with_dependency ? std::vector{dependency} : std::vector<std::string>{}));
    });
    // Gives the thread time to run into the lock before the commit releases it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(other->execute("COMMIT"));
    // The join has to come before the result is read, since the thread writes to it.
    enqueuer.join();
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE id = '" + stored->id + "'"), 1);
  }
}

// Only the last of 120 requests has a dependency, so a refusal there has to undo the 119 before it
// as well.
TEST_F(SqliteEnqueue, ABatchIsAllOrNothing) {
  const std::string done = enqueue(request());
  archive_as(done, 2);
  const std::string dead = enqueue(request());
  set("status = 4", dead);

  std::vector<EnqueueRequest> good;
  std::vector<EnqueueRequest> bad;
  for (int i = 0; i < 120; ++i) {
    good.push_back(request());
    bad.push_back(request());
  }
  good[119].depends_on = {done};
  bad[119].depends_on = {dead};
  auto refused = enqueue_ops::enqueue_batch(SqliteSide{storage()}, std::move(bad));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<core_error::DependencyNotFound>());
  // The archived job has left this table, so the dead one is the single row that remains.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);  // only the dead dependency

  auto jobs = enqueue_ops::enqueue_batch(SqliteSide{storage()}, std::move(good));
  ASSERT_TRUE(jobs) << jobs.error().display();
  ASSERT_EQ(jobs->size(), 120u);
  // Counting status 0 leaves out the dead job, which is still in the table with status 4.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0"), 120);
  EXPECT_EQ(count("SELECT count(*) FROM job_dependencies"), 1);
  EXPECT_EQ(ok(enqueue_ops::enqueue_batch(SqliteSide{storage()}, {})).size(), 0u);
}

// The topic origin of notes goes into columns of its own, read from notes that live only as long as
// the write; names longer than a string keeps inline show a value read after it was freed.
std::string notes_with_origin(int i) {
  // Doubled braces print as single ones, so 7 gives a JSON object whose topic ends in "-7".
  return fmt::format(
      R"({{"topic":"a-topic-longer-than-inline-{}","subscription":"a-subscription-longer-than-inline"}})", i);
}
// The topic is compared with the row's own priority, so a test must set the priority to the number
// used in the notes. A topic written to the wrong row then fails to match instead of being
// counted.
constexpr const char* kRowsWithTheirOrigin =
    "SELECT count(*) FROM jobs WHERE topic = 'a-topic-longer-than-inline-' || priority AND subscription_name = "
    "'a-subscription-longer-than-inline'";

// A batch writes a full chunk of rows that leave out the same values as one statement, and any
// other chunk row by row; both must store each job as built, and a refused row anywhere must
// leave nothing behind.
TEST_F(SqliteEnqueue, BatchChunksOfEveryFormStoreTheJobsAsBuilt) {
  // The 130 requests form two full chunks of 50 and a tail of 30. Rows 0 to 49 have notes, 50 to
  // 99 an expiry, and the tail has notes plus one row with metadata.
  std::vector<EnqueueRequest> batch;
  for (int i = 0; i < 130; ++i) {
    // Queue, payload and priority differ from row to row without changing which values are left
    // out, so a value bound to the wrong row shows up in the comparison below.
    EnqueueRequest r = request(i % 2 ? "q" : "r");
    r.payload = {static_cast<std::uint8_t>(i), 7};
    r.priority = i;
    if (i < 50 || i >= 100) r.notes = notes_with_origin(i);
    if (i >= 50 && i < 100) r.expires_at = 1000 + i;  // a second full chunk of another shape
    if (i == 120) r.metadata = R"({"m":1})";          // the short tail, mixed
    batch.push_back(std::move(r));
  }
  auto jobs = ok(enqueue_ops::enqueue_batch(SqliteSide{storage()}, batch));
  ASSERT_EQ(jobs.size(), 130u);
  // Notes are set on rows 0 to 49 and 100 to 129, which makes 50 + 30.
  EXPECT_EQ(count(kRowsWithTheirOrigin), 80);
  ok(with_sqlite_connection(storage(), [&](SqliteConnection& conn) -> Result<void> {
    for (const Job& job : jobs) {
      // Each job is loaded again and compared as a whole with the one the batch returned, so a
      // difference in any compared field fails.
      auto stored = TRY(sqlite_load_job(conn, job.id));
      EXPECT_TRUE(stored && *stored == job) << job.id;
    }
    return {};
  }));

  struct Case {
    const char* what;
    std::size_t first;
    std::size_t second;
  };
  // Each pair names the two rows that share a key. The positions place the collision within one
  // statement, between two statements, and among rows written one by one.
  const Case refused[] = {
      {"inside one full chunk", 3, 40},
      {"across two full chunks", 10, 60},
      {"in the tail", 101, 125},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // Every row carries a key, so the full chunks keep one shape; two rows share theirs.
    std::vector<EnqueueRequest> again = batch;
    // The case name is part of the key, so the cases use different keys and the one pair set below
    // is the intended clash.
    for (std::size_t i = 0; i < again.size(); ++i) again[i].unique_key = c.what + std::to_string(i);
    again[c.second].unique_key = again[c.first].unique_key;
    auto out = enqueue_ops::enqueue_batch(SqliteSide{storage()}, std::move(again));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is_constraint_violation()) << out.error().display();
    // The 130 rows of the first batch are all that remains, including when earlier chunks were
    // written before the clash.
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 130);
  }
  // A refused full chunk ends its transaction inside SQLite; the writer must take the next batch.
  EXPECT_EQ(ok(enqueue_ops::enqueue_batch(SqliteSide{storage()}, batch)).size(), 130u);
  // The original batch carries no unique keys, so storing it a second time adds another 130 rows.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 260);
}

TEST_F(SqliteEnqueue, AJobAloneStoresItsTopicOrigin) {
  EnqueueRequest r = request();
  // Matches the number in the notes, as the row count query expects.
  r.priority = 7;
  r.notes = notes_with_origin(7);
  ok(enqueue_ops::enqueue(SqliteSide{storage()}, std::move(r)));
  EXPECT_EQ(count(kRowsWithTheirOrigin), 1);
}

// A unique key is held by a live job within its namespace. Enqueueing it again returns the holder,
// and archiving the holder frees the key.
TEST_F(SqliteEnqueue, UniqueKeys) {
  EnqueueRequest first = request();
  first.unique_key = "k";
  auto held = ok(enqueue_ops::enqueue_unique(SqliteSide{storage()}, first));
  EXPECT_FALSE(held.existing);
  set("status = 1", held.job.id);

  auto again = ok(enqueue_ops::enqueue_unique(SqliteSide{storage()}, first));
  EXPECT_TRUE(again.existing);
  EXPECT_EQ(again.job.id, held.job.id);
  // The job comes back with its present state: it was set to running after the first enqueue, and
  // the request itself would have made a pending one.
  EXPECT_EQ(again.job.status, JobStatus::Running);

  // The same key in namespace "a" does not clash, so a new job is made.
  EnqueueRequest elsewhere = first;
  elsewhere.namespace_ = "a";
  EXPECT_FALSE(ok(enqueue_ops::enqueue_unique(SqliteSide{storage()}, elsewhere)).existing);

  archive_as(held.job.id, 2);
  auto fresh = ok(enqueue_ops::enqueue_unique(SqliteSide{storage()}, first));
  EXPECT_FALSE(fresh.existing);
  EXPECT_NE(fresh.job.id, held.job.id);

  // The plain enqueue has no retry: the index refuses a second live job with the key.
  auto plain = enqueue_ops::enqueue(SqliteSide{storage()}, first);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is_constraint_violation());
}

// The second request repeats a key from its own batch and gets the first one's job. The third has
// no key and is always stored, which makes two rows for three results.
TEST_F(SqliteEnqueue, AUniqueBatchFoldsRepeatedKeys) {
  std::vector<EnqueueRequest> batch{request(), request(), request()};
  batch[0].unique_key = "k";
  batch[1].unique_key = "k";
  auto out = ok(enqueue_ops::enqueue_unique_batch(SqliteSide{storage()}, std::move(batch)));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0].existing);
  EXPECT_TRUE(out[1].existing);
  EXPECT_EQ(out[1].job.id, out[0].job.id);
  EXPECT_FALSE(out[2].existing);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 2);
}

TEST_F(SqliteEnqueue, DebounceSlidesTheOpenWindowUpToMaxWait) {
  EnqueueRequest r = request();
  r.debounce_key = "d";
  // The maximum wait is longer than one window but shorter than two, so a single slide can reach
  // the cap.
  const DebounceOptions options{
      .window_ms = 1000000, .max_wait_ms = 1500000, .replace_payload = true, .max_pending = {}};
  // Read before the call, so the new due time cannot be earlier than this plus the window.
  const std::int64_t before = now_ms();
  auto opened = ok(enqueue_ops::enqueue_debounced(SqliteSide{storage()}, r, options));
  EXPECT_GE(opened.scheduled_at, before + 1000000);
  // Pretend the window opened long ago: the next enqueue would slide to now + window, but the cap
  // created_at + max_wait comes first.
  exec("UPDATE jobs SET created_at = created_at - 1000000, scheduled_at = 5 WHERE id = '" + opened.id + "'");
  // The returned job still has the old creation time, so the shift made in SQL is repeated here to
  // work out the cap.
  const std::int64_t created = opened.created_at - 1000000;
  r.payload = {9};
  auto folded = ok(enqueue_ops::enqueue_debounced(SqliteSide{storage()}, r, options));
  EXPECT_EQ(folded.id, opened.id);
  // The cap is 500000 ms after the original creation time, well before now + 1000000, so it
  // decides. The stored due time of 5 is replaced.
  EXPECT_EQ(folded.scheduled_at, created + 1500000);
  EXPECT_EQ(folded.payload, Bytes{9});
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
}

TEST_F(SqliteEnqueue, DebounceMaxPendingAppliesOnlyWhenARowIsAdded) {
  EnqueueRequest r = request();
  r.debounce_key = "d";
  // A limit of 0 refuses any new row, since 0 pending already reaches it.
  const DebounceOptions capped{.window_ms = 100, .max_wait_ms = 100, .replace_payload = false, .max_pending = 0};
  auto full = enqueue_ops::enqueue_debounced(SqliteSide{storage()}, r, capped);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "queue 'q' is full: 0 pending >= max_pending 0");

  const DebounceOptions open{.window_ms = 100, .max_wait_ms = 100, .replace_payload = false, .max_pending = {}};
  const std::string id = ok(enqueue_ops::enqueue_debounced(SqliteSide{storage()}, r, open)).id;
  // The same limit does not matter when an open window exists, because folding into it adds no
  // row.
  EXPECT_EQ(ok(enqueue_ops::enqueue_debounced(SqliteSide{storage()}, r, capped)).id, id);  // folds into the open window

  // A window of zero is rejected as a configuration error, even though an open job with the key
  // exists.
  auto invalid = enqueue_ops::enqueue_debounced(
      SqliteSide{storage()}, r, {.window_ms = 0, .max_wait_ms = 0, .replace_payload = false, .max_pending = {}});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().is<core_error::Config>());
}

// Nine pending jobs share one debounce key, and the first eight have execution claims while their
// status is still pending. A claimed job must not take in a new request, as a worker may already
// be running it.
TEST_F(SqliteEnqueue, DebounceSkipsOpenJobsThatAreAlreadyClaimed) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    EnqueueRequest r = request();
    r.debounce_key = "d";
    ids.push_back(enqueue(std::move(r)));
    // Creation times 0 to 8 give the jobs a fixed order of age, which rows made within the same
    // millisecond would lack.
    exec("UPDATE jobs SET created_at = " + std::to_string(i) + " WHERE id = '" + ids.back() + "'");
  }
  for (int i = 0; i < 8; ++i) {
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('" + ids[i] + "', 'w', 1)");
  }
  EnqueueRequest r = request();
  r.debounce_key = "d";
  auto job = ok(enqueue_ops::enqueue_debounced(
      SqliteSide{storage()}, r, {.window_ms = 10, .max_wait_ms = 10, .replace_payload = false, .max_pending = {}}));
  EXPECT_EQ(std::find(ids.begin(), ids.end(), job.id), ids.end());  // a new job, not the ninth
  // Nine seeded rows and the new one: nothing was folded, not even into the unclaimed ninth.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 10);
}

}  // namespace
}  // namespace tarvok::testing
