// Rendered statements bound and run on real SQLite files and PostgreSQL schemas carrying the core
// schema: the builder's names against the tables, every bind type there and back, list binds,
// conflict clauses and the row readers' failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "migrations/core_migrations.hpp"
#include "storage/sql/insert_frames.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"
#include "storage/sql_common/row_readers.hpp"
#include "storage/sqlite/binding.hpp"
#include "support/sql_test_db.hpp"

namespace tarvok::sql {
namespace {

using Strings = std::vector<std::string>;

class SqlBindingTest : public testing::BothDialectsTest {
 protected:
  void SetUp() override {
    BothDialectsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the lines below would use a database that may never have been opened.
    if (IsSkipped() || HasFatalFailure()) return;
    auto applied = db().migrate(kCoreLedger, core_migrations());
    ASSERT_TRUE(applied) << applied.error().display();
  }

  SqlDialect d() { return db().dialect(); }
  // The cast is not checked at run time, so this may only be called when d() is Sqlite, and pg()
  // only when it is Postgres.
  SqliteConnection& lite() { return static_cast<testing::SqliteTestDb&>(db()).conn(); }
  PgConnection& pg() { return static_cast<testing::PgTestDb&>(db()).conn(); }

  std::int64_t exec(const Rendered& r) {
    auto n = d() == SqlDialect::Postgres ? pg_execute(pg(), r) : sqlite_execute(lite(), r);
    EXPECT_TRUE(n) << r.sql << ": " << n.error().display();
    // -1 is never a valid row count, so the caller's own comparison fails as well.
    return n ? *n : -1;
  }
  // For builders that can refuse to render: the error is recorded here and no statement runs.
  std::int64_t exec(const Result<Rendered>& r) {
    EXPECT_TRUE(r) << r.error().display();
    return r ? exec(*r) : -1;
  }

  // Rows read with `read`, a generic lambda over either reader.
  template <class T, class F>
  Result<std::vector<T>> rows(const Rendered& r, F read) {
    // `read` is passed on unchanged, so its parameter must be `auto&` unless the test runs on one
    // dialect only.
    if (d() == SqlDialect::Postgres) return pg_query_rows<T>(pg(), r, read);
    return sqlite_query_rows<T>(lite(), r, read);
  }
  template <class F>
  Strings texts(const Rendered& r, F read) {
    auto got = rows<std::string>(r, read);
    EXPECT_TRUE(got) << r.sql << ": " << got.error().display();
    return got ? *got : Strings{};
  }
  // Reads the first column as text, whichever column was selected, so it also serves for values
  // that are not ids.
  Strings ids(const Rendered& r) {
    return texts(r, [](auto& row) { return row.text(); });
  }

  // Only id and status vary, as the tests select by these. started_at is not given and stays NULL,
  // which ReaderFailures relies on.
  void insert_job(std::string_view id, std::int32_t status) {
    InsertRow row;
    row.value(jobs::id, text(id))
        .value(jobs::queue, text("default"))
        .value(jobs::task_name, text("t"))
        .value(jobs::payload, bytes(std::vector<std::uint8_t>{}))
        .value(jobs::status, int4(status))
        .value(jobs::priority, int4(0))
        .value(jobs::created_at, int8(1))
        .value(jobs::scheduled_at, int8(1))
        .value(jobs::retry_count, int4(0))
        .value(jobs::max_retries, int4(3))
        .value(jobs::timeout_ms, int8(1000))
        .value(jobs::unique_key, opt_text(std::nullopt))
        .value(jobs::cancel_requested, int4(0))
        .value(jobs::namespace_, opt_text(std::nullopt))
        .value(jobs::has_deps, boolean(false));
    // insert_jobs returns a Result, so this goes through the overload of exec that also checks the
    // rendering.
    EXPECT_EQ(exec(insert_jobs(d(), std::move(row))), 1);
  }
};

Strings names(std::span<const Column> cols) {
  Strings out;
  for (const Column& c : cols) out.emplace_back(c.name);
  return out;
}

TEST_P(SqlBindingTest, WholeRowListsNameEveryColumnOfTheSchema) {
  struct Table {
    std::string_view name;
    std::span<const Column> all;
  };
  // Each entry pairs a table with its whole-row column list, so a column added by a migration but
  // missing from the list is noticed here.
  const Table tables[] = {
      {jobs::table, jobs::all},
      {archived_jobs::table, archived_jobs::all},
      {dead_letter::table, dead_letter::all},
      {job_errors::table, job_errors::all},
      {job_dependencies::table, job_dependencies::all},
      {job_steps::table, job_steps::all},
      {task_logs::table, task_logs::all},
      {task_metrics::table, task_metrics::all},
      {replay_history::table, replay_history::all},
      {periodic_tasks::table, periodic_tasks::all},
      {queue_state::table, queue_state::all},
      {topic_messages::table, topic_messages::all},
      {topic_deliveries::table, topic_deliveries::all},
      {topic_subscriptions::table, topic_subscriptions::all},
      {topics::table, topics::all},
      {execution_claims::table, execution_claims::all},
      {rate_limits::table, rate_limits::all},
      {circuit_breakers::table, circuit_breakers::all},
      {workers::table, workers::all},
      {distributed_locks::table, distributed_locks::all},
      {dashboard_settings::table, dashboard_settings::all},
      {audit_log::table, audit_log::all},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(std::string(t.name));
    auto stored = db().columns(t.name);
    ASSERT_TRUE(stored) << stored.error().display();
    // The comparison is by position as well as by name, so a list in another order than the table
    // fails too.
    Strings want = names(t.all);
    if (t.name == jobs::table) {
      // The jobs lists put namespace before has_deps; the table stores has_deps first.
      auto ns = std::find(want.begin(), want.end(), "namespace");
      // Swaps namespace with the has_deps that follows it, to match the stored order. This holds
      // only while the two stay neighbours in the list.
      std::iter_swap(ns, ns + 1);
    }
    EXPECT_EQ(*stored, want);
    // Running the select makes the database itself resolve every name. The table is empty after
    // migration, so the lambda only supplies a type and is never called.
    auto none =
        rows<int>(Select(t.name).columns(columns(t.all)).limit(1).render(d()), [](auto&) -> Result<int> { return 0; });
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_TRUE(none->empty());
  }
}

TEST_P(SqlBindingTest, EveryBindTypeRoundTrips) {
  // Zero and high bytes would be cut short or altered if the payload were handled as text.
  const std::vector<std::uint8_t> payload = {0, 1, 254, 255};
  InsertRow row;
  // The numbers sit at the edges of their types. The smallest 64-bit value is written as
  // -9223372036854775807 - 1 because its digits alone do not fit a signed literal. started_at is
  // left out, so it has to come back as NULL.
  row.value(jobs::id, text("j1"))
      .value(jobs::queue, text("q\xc3\xa9"))
      .value(jobs::task_name, text(""))
      .value(jobs::payload, bytes(payload))
      .value(jobs::status, int4(-7))
      .value(jobs::priority, int4(2147483647))
      .value(jobs::created_at, int8(-9223372036854775807 - 1))
      .value(jobs::scheduled_at, int8(9223372036854775807))
      .value(jobs::retry_count, int4(0))
      .value(jobs::max_retries, int4(3))
      .value(jobs::timeout_ms, int8(1000))
      .value(jobs::unique_key, opt_text(std::nullopt))
      .value(jobs::metadata, opt_text(std::string("{}")))
      .value(jobs::cancel_requested, int4(0))
      .value(jobs::namespace_, opt_text(std::string("ns")))
      .value(jobs::has_deps, boolean(true));
  EXPECT_EQ(exec(insert_jobs(d(), std::move(row))), 1);

  struct Got {
    std::string id, queue, task_name;
    std::vector<std::uint8_t> payload;
    std::int32_t status, priority;
    std::int64_t created_at, scheduled_at;
    std::optional<std::int64_t> started_at;
    std::optional<std::string> unique_key, metadata, namespace_name;
    bool has_deps;
  };
  // The readers move one column forward with each call, so this column list and the reads in the
  // lambda must keep the same order.
  auto got = rows<Got>(Select(jobs::table)
                           .columns(columns({jobs::id, jobs::queue, jobs::task_name, jobs::payload, jobs::status,
                                             jobs::priority, jobs::created_at, jobs::scheduled_at, jobs::started_at,
                                             jobs::unique_key, jobs::metadata, jobs::namespace_, jobs::has_deps}))
                           .where(eq(jobs::id, text("j1")))
                           .render(d()),
                       [](auto& r) -> Result<Got> {
                         Got g;
                         g.id = TRY(r.text());
                         g.queue = TRY(r.text());
                         g.task_name = TRY(r.text());
                         g.payload = TRY(r.bytes());
                         g.status = TRY(r.int4());
                         g.priority = TRY(r.int4());
                         g.created_at = TRY(r.int8());
                         g.scheduled_at = TRY(r.int8());
                         // A column that may be NULL needs the opt_ form, as the plain read fails
                         // on NULL.
                         g.started_at = TRY(r.opt_int8());
                         g.unique_key = TRY(r.opt_text());
                         g.metadata = TRY(r.opt_text());
                         g.namespace_name = TRY(r.opt_text());
                         g.has_deps = TRY(r.boolean());
                         return g;
                       });
  ASSERT_TRUE(got) << got.error().display();
  // Guards the front() below, which is undefined on an empty vector.
  ASSERT_EQ(got->size(), 1u);
  const Got& g = got->front();
  EXPECT_EQ(g.queue, "q\xc3\xa9");
  EXPECT_EQ(g.task_name, "");
  EXPECT_EQ(g.payload, payload);
  EXPECT_EQ(g.status, -7);
  EXPECT_EQ(g.priority, 2147483647);
  EXPECT_EQ(g.created_at, -9223372036854775807 - 1);
  EXPECT_EQ(g.scheduled_at, 9223372036854775807);
  EXPECT_EQ(g.started_at, std::nullopt);
  EXPECT_EQ(g.unique_key, std::nullopt);
  EXPECT_EQ(g.metadata, "{}");
  EXPECT_EQ(g.namespace_name, "ns");
  EXPECT_TRUE(g.has_deps);

  // A double, and a nullable time bound as NULL.
  InsertRow breaker;
  breaker.value(circuit_breakers::task_name, text("t"))
      .value(circuit_breakers::state, int4(1))
      .value(circuit_breakers::failure_count, int4(2))
      .value(circuit_breakers::last_failure_at, opt_int8(std::nullopt))
      .value(circuit_breakers::threshold, int4(5))
      .value(circuit_breakers::window_ms, int8(60000))
      .value(circuit_breakers::cooldown_ms, int8(1000))
      .value(circuit_breakers::half_open_max_probes, int4(1))
      .value(circuit_breakers::half_open_success_rate, float8(0.625))
      .value(circuit_breakers::half_open_probe_count, int4(0))
      .value(circuit_breakers::half_open_success_count, int4(0))
      .value(circuit_breakers::half_open_failure_count, int4(0));
  // The table has no row for "t" yet, so the conflict clause is not reached and can have no
  // assignments.
  EXPECT_EQ(exec(upsert_circuit_breakers(d(), std::move(breaker), Assignments())), 1);
  auto rate =
      rows<double>(Select(circuit_breakers::table).columns(circuit_breakers::half_open_success_rate).render(d()),
                   [](auto& r) { return r.float8(); });
  ASSERT_TRUE(rate) << rate.error().display();
  // 0.625 is 5/8 and exact in binary, so it can be compared without a tolerance.
  EXPECT_EQ(*rate, std::vector<double>{0.625});
}

TEST_P(SqlBindingTest, ListBindsSelectTheirRows) {
  insert_job("a", 0);
  insert_job("b", 1);
  insert_job("c", 2);
  // The order is fixed by id, since SQL promises none without it and the results are compared as
  // lists.
  auto select = [&](Sql cond) {
    return Select(jobs::table).columns(jobs::id).where(std::move(cond)).order_by(asc(jobs::id)).render(d());
  };
  // "zz" matches no row and is simply ignored.
  EXPECT_EQ(ids(select(in_texts(jobs::id, {"a", "c", "zz"}))), (Strings{"a", "c"}));
  EXPECT_EQ(ids(select(in_int4s(jobs::status, {1, 2}))), (Strings{"b", "c"}));
  EXPECT_EQ(ids(select(not_in_int4s(jobs::status, {1}))), (Strings{"a", "c"}));
  // An empty list must still render a valid condition: "in" then matches no row and "not in"
  // matches every row.
  EXPECT_EQ(ids(select(in_texts(jobs::id, {}))), Strings{});
  EXPECT_EQ(ids(select(not_in_texts(jobs::id, {}))), (Strings{"a", "b", "c"}));
  // A cacheable statement runs twice from the connection's cache with fresh binds.
  EXPECT_EQ(ids(select(eq(jobs::id, text("b")))), Strings{"b"});
  EXPECT_EQ(ids(select(eq(jobs::id, text("c")))), Strings{"c"});
}

TEST_P(SqlBindingTest, UpsertsAndGuardedUpdates) {
  // The values are given twice: the row is used when the key is new, the assignments when it is
  // already there.
  auto set = [&](std::string_view value, std::int64_t at) {
    return exec(upsert_dashboard_settings(
        d(),
        InsertRow()
            .value(dashboard_settings::key, text("k"))
            .value(dashboard_settings::value, text(value))
            .value(dashboard_settings::updated_at, int8(at)),
        Assignments().set(dashboard_settings::value, text(value)).set(dashboard_settings::updated_at, int8(at))));
  };
  EXPECT_EQ(set("one", 1), 1);
  set("two", 2);
  // One row with the second value shows that the upsert changed the row and did not add one.
  EXPECT_EQ(ids(Select(dashboard_settings::table).columns(dashboard_settings::value).render(d())), Strings{"two"});
  // With the key present, the insert has to do nothing and report 0 rows rather than fail on the
  // duplicate.
  EXPECT_EQ(exec(insert_dashboard_settings_if_absent(d(), InsertRow()
                                                              .value(dashboard_settings::key, text("k"))
                                                              .value(dashboard_settings::value, text("three"))
                                                              .value(dashboard_settings::updated_at, int8(3)))),
            0);

  insert_job("a", 0);
  // The expected status is part of the WHERE, so a job in another state is left alone and the
  // count of 0 tells the caller so.
  auto retry = [&](std::int32_t expect_status) {
    return exec(Update(jobs::table)
                    .set(jobs::retry_count, jobs_retry_count_plus_bind(2))
                    .set(jobs::error, text(std::optional<std::string>()))
                    .where(eq(jobs::id, text("a")))
                    .where(eq(jobs::status, int4(expect_status)))
                    .render(d()));
  };
  // The update does not touch status, so the job keeps 0 and the next call, which expects 1,
  // misses it.
  EXPECT_EQ(retry(0), 1);
  EXPECT_EQ(retry(1), 0);  // the guard no longer holds
  auto counts =
      rows<std::int32_t>(Select(jobs::table).columns(jobs::retry_count).render(d()), [](auto& r) { return r.int4(); });
  ASSERT_TRUE(counts) << counts.error().display();
  // Only the first call added its 2, so the count is 0 + 2 and not 4.
  EXPECT_EQ(*counts, std::vector<std::int32_t>{2});
}

TEST_P(SqlBindingTest, ReaderFailures) {
  insert_job("a", 0);
  // Both cases pick the column and the reader, because the failure comes from how the two fit
  // together.
  auto read_one = [&](Sql list, auto read) {
    return rows<int>(Select(jobs::table).columns(std::move(list)).render(d()), read);
  };
  // The job was inserted without started_at, so the plain read meets a NULL and TRY carries its
  // error out of the lambda.
  auto null_read = read_one(jobs::started_at, [](auto& r) -> Result<int> {
    TRY(r.int8());
    return 0;
  });
  ASSERT_FALSE(null_read);
  EXPECT_EQ(null_read.error().display(), "storage error: Unexpected null for non-null column");

  // One column is selected and two are read. The message counts columns from 0, so "column 1" is
  // the second.
  auto past_end = read_one(jobs::id, [](auto& r) -> Result<int> {
    TRY(r.text());
    TRY(r.text());
    return 0;
  });
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().display(), "storage error: row has 1 columns, column 1 was read");
}

TEST_P(SqlBindingTest, UnboundListIsRefusedOnSqlite) {
  // PostgreSQL can bind a list as one array value, so the refusal is checked only on SQLite.
  if (d() != SqlDialect::Sqlite) return;
  // text_list puts the whole list in as one bind, unlike in_texts, whose list conditions do run on
  // SQLite.
  Rendered r = render(Sql::lit("SELECT ") + text_list({"a"}), d());
  auto n = sqlite_execute(lite(), r);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "storage error: a list cannot be bound as one SQLite value");
}

INSTANTIATE_TEST_SUITE_P(Dialects, SqlBindingTest, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         testing::dialect_name);

// What only PostgreSQL has: the claims batch with RETURNING, binary counts and fixed widths.
class PgBindingTest : public SqlBindingTest {};

// Claims for one job can race, so the batch must tell which ones it really got.
TEST_P(PgBindingTest, ClaimsBatchReturnsOnlyTheRowsItInserted) {
  auto claim = [](std::string_view job, std::int64_t epoch) {
    return InsertRow()
        .value(execution_claims::job_id, text(job))
        .value(execution_claims::worker_id, text("w"))
        .value(execution_claims::claimed_at, int8(10))
        .value(execution_claims::epoch, opt_int8(epoch));
  };
  EXPECT_EQ(exec(insert_execution_claims_if_absent_pg(claim("j1", 1))), 1);
  // The job is already claimed, so a different epoch does not replace the claim and no row is
  // counted.
  EXPECT_EQ(exec(insert_execution_claims_if_absent_pg(claim("j1", 9))), 0);

  struct Claimed {
    std::string job;
    std::int64_t epoch;
    bool operator==(const Claimed&) const = default;
  };
  // j1 was claimed above with epoch 1, so the batch stores only j2 and j3. RETURNING gives back
  // inserted rows alone, which is how j1 drops out.
  auto got =
      pg_query_rows<Claimed>(pg(), insert_execution_claims_batch_pg({claim("j1", 5), claim("j2", 6), claim("j3", 7)}),
                             [](PgRowReader& r) -> Result<Claimed> {
                               Claimed c;
                               c.job = TRY(r.text());
                               c.epoch = TRY(r.int8());
                               return c;
                             });
  ASSERT_TRUE(got) << got.error().display();
  // The order of returned rows is not promised, so they are sorted before the comparison.
  std::sort(got->begin(), got->end(), [](const Claimed& a, const Claimed& b) { return a.job < b.job; });
  EXPECT_EQ(*got, (std::vector<Claimed>{{"j2", 6}, {"j3", 7}}));

  // An empty batch must still render a statement that runs and gives no rows, so callers need no
  // special case.
  auto none = pg_query(pg(), insert_execution_claims_batch_pg({}));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(none->rows(), 0);
}

TEST_P(PgBindingTest, CountReaderDecodesBinaryAndNamesAMissingColumn) {
  insert_job("a", 0);
  insert_job("b", 0);
  auto counted = pg_query(pg(), Select(jobs::table).columns(count_star()).render(d()));
  ASSERT_TRUE(counted) << counted.error().display();
  // The reader finds its value by the column name "count", which PostgreSQL gives to an unnamed
  // count(*).
  auto n = read_count_row_pg(*counted);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 2);

  // An unnamed min() comes back as a column called "min", so the lookup by name fails instead of
  // taking the first column for a count.
  auto other = pg_query(pg(), Select(jobs::table).columns(min(jobs::created_at)).render(d()));
  ASSERT_TRUE(other) << other.error().display();
  auto missing = read_count_row_pg(*other);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "storage error: Column `count` was not present in query");
}

TEST_P(PgBindingTest, FixedWidthsAreChecked) {
  insert_job("a", 0);
  auto read = [&](Sql col, auto f) {
    return pg_query_rows<int>(pg(), Select(jobs::table).columns(std::move(col)).render(d()), f);
  };
  // Binary values have a fixed width: status is sent as 4 bytes, and reading 8 must fail rather
  // than run past the value.
  auto wide = read(jobs::status, [](PgRowReader& r) -> Result<int> {
    TRY(r.int8());
    return 0;
  });
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().display(),
            "storage error: fewer than 8 bytes received while decoding a 64-bit integer: was a 32-bit integer "
            "expression declared as a 64-bit one?");
  // The opposite case: created_at is sent as 8 bytes, and a 4-byte read must fail rather than drop
  // half of it, even though the stored 1 would fit.
  auto narrow = read(jobs::created_at, [](PgRowReader& r) -> Result<int> {
    TRY(r.int4());
    return 0;
  });
  ASSERT_FALSE(narrow);
  EXPECT_NE(narrow.error().display().find("more than 4 bytes"), std::string::npos);
}

TEST_P(PgBindingTest, DoubleByName) {
  // The bucket does not exist yet, so the inserted row counts and the assignment is not used.
  EXPECT_EQ(exec(upsert_rate_limits(d(),
                                    InsertRow()
                                        .value(rate_limits::key, text("k"))
                                        .value(rate_limits::tokens, float8(2.5))
                                        .value(rate_limits::max_tokens, float8(10))
                                        .value(rate_limits::refill_rate, float8(1))
                                        .value(rate_limits::last_refill, int8(0)),
                                    Assignments().set(rate_limits::tokens, float8(2.5)))),
            1);
  // The fixed text the token take reads the bucket with.
  Rendered fixed{"SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = $1 FOR UPDATE",
                 {Bind{BindType::Text, std::string("k")}}};
  auto result = pg_query(pg(), fixed);
  ASSERT_TRUE(result) << result.error().display();
  // The columns are looked up by name in row 0, so the reader does not depend on their order in
  // the fixed text.
  auto tokens = pg_double_by_name(*result, 0, "tokens");
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_EQ(*tokens, 2.5);
  // The lookup is case-sensitive: "Tokens" does not find "tokens", and the error names the column
  // as it was asked for.
  auto missing = pg_double_by_name(*result, 0, "Tokens");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "storage error: Column `Tokens` was not present in query");
}

// The derived fixture gets only the Postgres parameter, so its tests may call pg() without
// checking the dialect.
INSTANTIATE_TEST_SUITE_P(Postgres, PgBindingTest, ::testing::Values(SqlDialect::Postgres), testing::dialect_name);

}  // namespace
}  // namespace tarvok::sql
