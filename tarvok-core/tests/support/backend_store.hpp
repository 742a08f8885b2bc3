#pragma once
// One fresh store of each backend per test, reached only through the Storage handle, so a storage
// suite is written once and instantiated for SQLite, PostgreSQL and Redis:
//
//   class Claims : public BackendStoreTest {};
//   TEST_P(Claims, DispatchOrder) { auto id = enqueue(request()); ... store().claim_batch(...) ... }
//   TARVOK_STORAGE_BACKENDS(Claims, TestBackend::Sqlite, TestBackend::Postgres);
//
// SQLite gets a new file, PostgreSQL a new schema (dropped afterwards), Redis a new key prefix (its
// keys deleted afterwards). A server that cannot be reached fails the test under CI=true and skips it
// otherwise, as the other server fixtures do.
//
// The direct reads (`exec`, `strings`, `count`, `set`) run plain SQL text on a pooled connection of
// the SQL backends, so a test checks what was stored rather than what an operation said. The text
// must be valid on both SQLite and PostgreSQL (no `?`/`$n` placeholders; quote text with ''); on
// Redis they fail the test: a suite that reads Redis directly branches on `backend()`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "job/job.hpp"
#include "storage/storage.hpp"
#include "support/pg_test_schema.hpp"
#include "support/redis_test_keys.hpp"
#include "support/temp_dir.hpp"

namespace tarvok::testing {

enum class TestBackend { Sqlite, Postgres, Redis };
struct BackendExpectations;

// "sqlite", "postgres", "redis": the suffix of an instantiated test's name.
std::string backend_name(TestBackend backend);
inline std::ostream& operator<<(std::ostream& out, TestBackend backend) {
  return out << backend_name(backend);
}

class BackendStoreTest : public ::testing::TestWithParam<TestBackend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  TestBackend backend() const { return GetParam(); }
  bool is_sql() const { return backend() != TestBackend::Redis; }
  // What this backend answers where the backends differ on purpose (support/backend_expectations.hpp).
  BackendExpectations expected() const;
  const Storage& store() const { return *store_; }
  // The Redis key prefix of this test (Redis only; empty otherwise).
  std::string redis_prefix() const { return keys_ ? keys_->prefix() : std::string(); }
  // The test's Redis keys (Redis only).
  const RedisTestKeys* redis_keys() const { return keys_ ? &*keys_ : nullptr; }
  // A second handle on the same store, as another process of the same deployment would open it.
  Storage reopen() const;
  // Where the SQL backends keep this test's store, for a suite that opens the backend itself: the
  // SQLite file, the PostgreSQL schema.
  std::string sqlite_path() const { return dir_.file("store.db"); }
  std::string pg_schema_name() const { return schema_ ? schema_->name() : std::string(); }

  // Direct reads and writes on the SQL backends (see above).
  void exec(std::string_view sql);
  std::vector<std::string> strings(std::string_view sql);  // first column of each row; NULL as "NULL"
  std::int64_t count(std::string_view sql);
  // Sets columns of one jobs row: set("status = 1, retry_count = 2", id).
  void set(std::string_view assignments, const std::string& id);
  // Makes every `event` ("INSERT", "UPDATE") of a `table` row fail with "refused", as a broken row
  // or a server fault would; with `when` (a condition on NEW), only of the rows it holds for.
  void refuse_writes(std::string_view table, std::string_view event, std::string_view when = "");

  // Enqueues through the handle (a failure fails the test) and returns the job's id.
  std::string enqueue(EnqueueRequest r);

  // Puts the job in the Running state at `attempt` with the execution claim of `owner` (epoch
  // `epoch` when given), as a claim of that attempt leaves it: a direct write on every backend.
  // (It and patch_job are built into the engine's own tests only: support/backend_store_edits.cpp.)
  void run_attempt(const std::string& job_id, std::int32_t attempt, const std::string& owner,
                   std::optional<std::int64_t> epoch);
  bool has_claim(const std::string& job_id) { return claim_of(job_id).has_value(); }
  // The execution claim of a job as "owner" or "owner.epoch"; none without one (a direct read).
  std::optional<std::string> claim_of(const std::string& job_id);
  // Writes the execution claim of `owner` (with `epoch` when given) for a job, replacing any, taken
  // at `claimed_at` and with a settle deadline when given.
  void put_claim(const std::string& job_id, const std::string& owner, std::optional<std::int64_t> epoch,
                 std::int64_t claimed_at = 1, std::optional<std::int64_t> settle_deadline = std::nullopt);
  // The settle deadline of the job's claim, or none.
  std::optional<std::int64_t> settle_deadline_of(const std::string& job_id);
  // The ids of the jobs holding a claim, sorted.
  std::vector<std::string> claimed_ids();
  // Removes every record of a job, live or archived, as a retention purge would leave it.
  void forget_job(const std::string& job_id);
  // Makes every claim from `queue` fail with a storage or server error.
  void break_queue(const std::string& queue);
  // Rewrites a live job the way a direct edit would, bypassing every operation: `change` edits the
  // stored job, then the SQL backends UPDATE the columns it changed and Redis rewrites the document
  // with its status sets and pending score. Covers the fields a case backdates or moves (status,
  // priority, the times, expiry, retries, namespace, error); any other change fails the test.
  void patch_job(const std::string& job_id, const std::function<void(Job&)>& change);
  // Where a job is stored now: "live", "archived" or "gone" (a direct read on every backend).
  std::string job_place(const std::string& job_id);
  // The ids of the live (`archived` false) or archived jobs, of one status when given, sorted.
  std::vector<std::string> job_ids(bool archived, std::optional<JobStatus> status = std::nullopt);
  // One command on the test's Redis keys (Redis only); a failure fails the test.
  RedisReply redis(std::initializer_list<std::string_view> words);

 private:
  TempDir dir_;
  std::optional<PgTestSchema> schema_;
  std::optional<RedisTestKeys> keys_;
  std::optional<Storage> store_;
};

std::string backend_param_name(const ::testing::TestParamInfo<TestBackend>& info);

// "<id> <status code>:<error>" of each job an operation answered as closed, sorted, to set beside
// what it stored.
inline std::vector<std::string> closed_summary(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& job : jobs) {
    out.push_back(job.id + " " + std::to_string(job_status_code(job.status)) + ":" + job.error.value_or(""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvok::testing

// Instantiates the TEST_P cases of `suite` once per listed backend.
#define TARVOK_STORAGE_BACKENDS(suite, ...) \
  INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values(__VA_ARGS__), ::tarvok::testing::backend_param_name)
