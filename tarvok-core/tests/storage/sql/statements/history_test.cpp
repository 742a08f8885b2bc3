// The history and circuit-breaker statements on real SQLite files and PostgreSQL schemas: the
// inclusive start times and strict retention cut-offs, the per-job orders, the audit purge passes,
// duplicate audit ids, and the breaker save's dialect difference over the optional times.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/sql/statements/circuit_breakers.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/statement_test_support.hpp"

namespace tarvok::sql {
namespace {

using Strings = std::vector<std::string>;

// Takes a copy, so the caller's list keeps its order. The purge id lists go through it before they
// are compared, which leaves the order inside a purge batch open.
Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Fixture for the metric, log, replay, job error and audit statements. The two insert helpers
// demand one affected row, so a fixture row that was not stored shows up where it was written and
// not in a later listing.
class HistoryStatementsTest : public stmt_test::StatementDbTest {
 protected:
  // The job id is derived from the metric id: metric "m2" belongs to job "j-m2". The delete by job
  // ids below relies on this.
  void metric(const std::string& id, std::int64_t at, const char* task = "t",
              std::optional<std::string> ns = std::nullopt) {
    EXPECT_EQ(exec(insert_task_metrics(d(), MetricEntry{id, task, "j-" + id, 5, 0, true, at, std::move(ns)})), 1);
  }
  // The namespace is the last parameter, so a caller that wants one must also spell out the level.
  // Without it the row is stored with no namespace.
  void log(const std::string& id, const std::string& job, std::int64_t at, const char* level = "info",
           std::optional<std::string> ns = std::nullopt) {
    EXPECT_EQ(exec(insert_task_logs(d(), LogEntry{id, job, "t", level, "m", std::nullopt, at, std::move(ns)})), 1);
  }
  // Only the id, namespace, time and access vary, since these are what the purge passes select on.
  // The other members are fixed to filler values.
  AuditRecord audit(const std::string& id, const std::string& ns, std::int64_t at, const std::string& access) {
    AuditRecord a;
    a.id = id;
    a.namespace_ = ns;
    a.at_ms = at;
    a.token_id = "tok";
    a.principal = "alice";
    a.operation = "op";
    a.outcome = "ok";
    a.access = access;
    return a;
  }
  // Reads whole rows through the log reader and then keeps the ids, in the order in which the
  // statement returned them, so callers can check the ordering too.
  Strings log_ids(const Rendered& r) {
    Strings ids;
    for (const LogEntry& l : rows<LogEntry>(r, [](auto& row) { return read_log_entry(row); })) ids.push_back(l.id);
    return ids;
  }
};

TEST_P(HistoryStatementsTest, RowsRoundTripThroughTheirReaders) {
  // The fourth value, 123456789012, does not fit in 32 bits, so a bind or a read through a
  // narrower integer would change it and fail the comparison.
  const MetricEntry m{"x1", "t", "j1", 123456789012, 42, false, 50, std::string("ns")};
  exec(insert_task_metrics(d(), m));
  EXPECT_EQ(rows<MetricEntry>(select_task_metrics_since(d(), 0, std::nullopt, std::nullopt),
                              [](auto& r) { return read_metric_entry(r); }),
            std::vector<MetricEntry>{m});
  const LogEntry l{"l1", "j1", "t", "warn", "hello", std::string("{\"a\":1}"), 60, std::string("ns")};
  exec(insert_task_logs(d(), l));
  EXPECT_EQ(rows<LogEntry>(select_task_logs_by_job(d(), "j1", std::nullopt), [](auto& r) { return read_log_entry(r); }),
            std::vector<LogEntry>{l});

  // Replay rows and job errors are written by their own statements; here they are fixture rows.
  const std::string blob = d() == SqlDialect::Postgres ? "'\\x0102'" : "x'0102'";
  // r1 carries a blob and an error, r2 holds NULL in both places, and r3 belongs to another job
  // and must stay out of the result. The blob literal is the one piece that has to be written
  // differently for each engine.
  sql("INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at, original_result, original_error) "
      "VALUES ('r1', 'j1', 'j2', 10, " +
      blob + ", 'bad'), ('r2', 'j1', 'j3', 20, NULL, NULL), ('r3', 'other', 'j4', 30, NULL, NULL)");
  auto replays = rows<ReplayHistoryEntry>(select_replay_history_by_job(d(), "j1"),
                                          [](auto& r) { return read_replay_history_entry(r); });
  // Stops the test on a wrong count, because the next lines index into the vector.
  ASSERT_EQ(replays.size(), 2u);
  EXPECT_EQ(replays[0].id, "r2");  // newest first
  // The two columns that the fixture insert leaves out come back as empty optionals, next to the
  // result bytes 1 and 2 and the error text.
  EXPECT_EQ(replays[1],
            (ReplayHistoryEntry{"r1", "j1", "j2", 10, Bytes{1, 2}, std::nullopt, std::string("bad"), std::nullopt}));

  // The rows go in out of order, so the order checked below has to come from the statement. The
  // row of job j9 must not be listed.
  sql("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('e3', 'j1', 3, 'c', 30), "
      "('e1', 'j1', 1, 'a', 10), ('e2', 'j1', 2, 'b', 20), ('x', 'j9', 1, 'z', 1)");
  auto errors = rows<JobError>(select_job_errors_by_job(d(), "j1"), [](auto& r) { return read_job_error(r); });
  ASSERT_EQ(errors.size(), 3u);
  // Job errors come oldest first, the opposite of replays. Id, attempt and failure time all rise
  // together here, so the check does not tell which of them the statement sorts by.
  EXPECT_EQ(errors[0], (JobError{"e1", "j1", 1, "a", 10}));
  EXPECT_EQ(errors[2].attempt, 3);
}

// Listings include a row exactly at their start time; retention keeps a row exactly at its cut-off.
TEST_P(HistoryStatementsTest, StartTimesAreInclusiveAndCutoffsStrict) {
  // One row just before, one exactly at and one just after the time 100 that the checks below use
  // as both start and cut-off.
  for (auto [id, at] : {std::pair{"a", 99}, std::pair{"b", 100}, std::pair{"c", 101}}) {
    metric(id, at);
    log(id, "j", at);
  }
  sql("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('a', 'j', 1, 'e', 99), "
      "('b', 'j', 2, 'e', 100), ('c', 'j', 3, 'e', 101)");
  sql("INSERT INTO audit_log (id, namespace, at_ms, token_id, principal, operation, outcome) VALUES "
      "('a', 'ns', 99, 't', 'p', 'o', 'ok'), ('b', 'ns', 100, 't', 'p', 'o', 'ok')");

  // With the cut-off 100 only "a" at 99 is old enough. "b" at exactly 100 is kept, and the same
  // holds for the logs, job errors and audit records that follow.
  EXPECT_EQ(sorted(texts(select_task_metric_ids_before(d(), 100, kHistoryPurgeBatch))), Strings{"a"});
  EXPECT_EQ(sorted(texts(select_task_log_ids_before(d(), 100, kHistoryPurgeBatch))), Strings{"a"});
  EXPECT_EQ(sorted(texts(select_job_error_ids_before(d(), 100, kHistoryPurgeBatch))), Strings{"a"});
  EXPECT_EQ(sorted(texts(select_audit_log_ids_before(d(), "ns", 100, std::nullopt, kHistoryPurgeBatch))), Strings{"a"});
  EXPECT_EQ(count(count_task_metrics_before(d(), 100)), 1);
  EXPECT_EQ(count(count_task_logs_before(d(), 100)), 1);
  // Moving the cut-off to 101 takes in the rows at 99 and 100 but still not the one at 101.
  EXPECT_EQ(count(count_job_errors_before(d(), 101)), 2);
  // A batch takes at most its limit.
  EXPECT_EQ(texts(select_task_log_ids_before(d(), 1000, 2)).size(), 2u);

  // From start time 100 the row at 100 is included and the one at 99 is not. The result is newest
  // first, so "c" at 101 leads.
  EXPECT_EQ(log_ids(select_task_logs_since(d(), 100, std::nullopt, std::nullopt, std::nullopt, 10)),
            (Strings{"c", "b"}));
  EXPECT_EQ(texts(select_task_metrics_since(d(), 100, std::nullopt, std::nullopt)), (Strings{"c", "b"}));
}

TEST_P(HistoryStatementsTest, ListingFilters) {
  metric("m1", 10, "t", std::string("ns1"));
  metric("m2", 20, "t");
  metric("m3", 30, "u", std::string("ns1"));
  // Without a namespace every namespace's metrics are listed (no IS NULL form).
  EXPECT_EQ(texts(select_task_metrics_since(d(), 0, std::nullopt, std::nullopt)), (Strings{"m3", "m2", "m1"}));
  // The task filter drops m3, which ran task "u". Adding a namespace then drops m2 as well, since
  // it was stored without one.
  EXPECT_EQ(texts(select_task_metrics_since(d(), 0, std::string("t"), std::nullopt)), (Strings{"m2", "m1"}));
  EXPECT_EQ(texts(select_task_metrics_since(d(), 0, std::string("t"), std::string("ns1"))), Strings{"m1"});

  // The times do not follow the ids: l1 is the newest and l2 the oldest. A listing sorted by id
  // would therefore fail the checks below.
  log("l1", "j1", 30, "info");
  log("l2", "j1", 10, "error", std::string("ns1"));
  log("l3", "j2", 20, "error");
  // The logs of one job are listed oldest first, while the listing by start time further down is
  // newest first.
  EXPECT_EQ(log_ids(select_task_logs_by_job(d(), "j1", std::nullopt)), (Strings{"l2", "l1"}));
  // l1 has no namespace, so asking for "ns1" leaves it out.
  EXPECT_EQ(log_ids(select_task_logs_by_job(d(), "j1", std::string("ns1"))), Strings{"l2"});
  EXPECT_EQ(log_ids(select_task_logs_since(d(), 0, std::nullopt, std::string("error"), std::nullopt, 10)),
            (Strings{"l3", "l2"}));
  // The limit applies after the sort, so the two newest rows remain: l1 at 30 and l3 at 20.
  EXPECT_EQ(log_ids(select_task_logs_since(d(), 0, std::nullopt, std::nullopt, std::nullopt, 2)),
            (Strings{"l1", "l3"}));
  // A limit of zero returns no rows; it does not mean "no limit".
  EXPECT_EQ(log_ids(select_task_logs_since(d(), 0, std::nullopt, std::nullopt, std::nullopt, 0)), Strings{});
}

TEST_P(HistoryStatementsTest, AuditPurgePassesAndDuplicateIds) {
  // Two old records of "ns" differ only in their access, one is too new for the cut-off 100, and
  // one is old but lies in another namespace.
  for (const AuditRecord& a : {audit("w-old", "ns", 10, "write"), audit("r-old", "ns", 10, "read"),
                               audit("r-new", "ns", 500, "read"), audit("other-ns", "ns2", 10, "read")}) {
    EXPECT_EQ(exec(insert_audit_log(d(), a)), 1);
  }
  // A record whose id is stored already is skipped without an error, whatever else it holds.
  EXPECT_EQ(exec(insert_audit_log(d(), audit("w-old", "ns", 999, "read"))), 0);

  // Without an access value the pass takes reads and writes alike. r-new at 500 is past the
  // cut-off, and the record of ns2 is out of scope.
  EXPECT_EQ(sorted(texts(select_audit_log_ids_before(d(), "ns", 100, std::nullopt, kHistoryPurgeBatch))),
            (Strings{"r-old", "w-old"}));
  // This also shows that the skipped duplicate changed nothing. Had it replaced w-old with a read
  // at 999, three ids would match here instead of r-old and r-new.
  EXPECT_EQ(texts(select_audit_log_ids_before(d(), "ns", 1000, std::string("read"), kHistoryPurgeBatch)).size(), 2u);
  EXPECT_EQ(sorted(texts(select_audit_log_ids_before(d(), "ns", 100, std::string("read"), kHistoryPurgeBatch))),
            Strings{"r-old"});
  EXPECT_EQ(exec(delete_audit_log_by_ids(d(), {"w-old", "r-old"})), 2);
  // The purge of "ns" leaves the other namespace's old record in place.
  EXPECT_EQ(sorted(texts(select_audit_log_ids_before(d(), "ns2", 1000, std::nullopt, kHistoryPurgeBatch))),
            Strings{"other-ns"});
}

TEST_P(HistoryStatementsTest, DeletesByIdsAndByJobIds) {
  metric("m1", 1);
  metric("m2", 1);
  log("l1", "j1", 1);
  log("l2", "j2", 1);
  log("l3", "j2", 1);
  // An id that matches no row is ignored, and the result counts the rows really removed.
  EXPECT_EQ(exec(delete_task_metrics_by_ids(d(), {"m1", "missing"})), 1);
  // "j-m2" is the job id that metric() derived for m2.
  EXPECT_EQ(exec(delete_task_metrics_by_job_ids(d(), {"j-m2"})), 1);
  // One job id can remove several rows: l2 and l3 both belong to j2.
  EXPECT_EQ(exec(delete_task_logs_by_job_ids(d(), {"j2"})), 2);
  // An empty id list must delete nothing rather than drop the condition and clear the table. The
  // next line still finds l1 to delete.
  EXPECT_EQ(exec(delete_task_logs_by_ids(d(), {})), 0);
  EXPECT_EQ(exec(delete_task_logs_by_ids(d(), {"l1"})), 1);
}

// Fixture for the breaker statements. Saved states are read back through the same row reader
// whether one task or all tasks are selected.
class CircuitBreakerStatementsTest : public stmt_test::StatementDbTest {
 protected:
  // Returns a vector, so a comparison catches a missing row and a duplicate row as well as a wrong
  // value.
  std::vector<CircuitBreakerState> load(std::string_view task) {
    return rows<CircuitBreakerState>(select_circuit_breaker_by_task(d(), task),
                                     [](auto& r) { return read_circuit_breaker_state(r); });
  }
};

// Saves the same task three times, as fresh, open and closed, and compares the whole state after
// each save. Since load() must return exactly one element, each later save has to replace the row
// rather than add one.
TEST_P(CircuitBreakerStatementsTest, SavesWholeStatesAndDiffersOnlyInTheOptionalTimes) {
  // A task that was never saved yields no row, not a default state.
  EXPECT_TRUE(load("t").empty());

  // Only the name and the three limits are set. The rest keep their defaults, so the first save
  // also checks that unset optional times read back as unset.
  CircuitBreakerState fresh;
  fresh.task_name = "t";
  fresh.threshold = 5;
  fresh.window_ms = 60000;
  fresh.cooldown_ms = 30000;
  exec(upsert_circuit_breakers(d(), fresh));
  EXPECT_EQ(load("t"), std::vector<CircuitBreakerState>{fresh});

  // Gives the remaining members values for a breaker that has been open. The three times differ
  // from each other, so swapped columns would show, and 0.25 is exact in binary, so it can be
  // compared for equality.
  CircuitBreakerState open = fresh;
  open.state = 2;
  open.failure_count = 5;
  open.last_failure_at = 100;
  open.opened_at = 110;
  open.half_open_at = 120;
  open.half_open_success_rate = 0.25;
  open.half_open_probe_count = 3;
  open.half_open_success_count = 2;
  open.half_open_failure_count = 1;
  exec(upsert_circuit_breakers(d(), open));
  EXPECT_EQ(load("t"), std::vector<CircuitBreakerState>{open});

  // Closing again: the state holds last_failure_at but neither opened_at nor half_open_at, and the
  // saved row holds exactly that on both engines.
  CircuitBreakerState closed = fresh;
  // Built from the fresh state, not the open one, so the counters must return to their defaults
  // too, and the last failure moves from 100 to 130.
  closed.last_failure_at = 130;
  exec(upsert_circuit_breakers(d(), closed));
  EXPECT_EQ(load("t"), std::vector<CircuitBreakerState>{closed});

  CircuitBreakerState other = fresh;
  other.task_name = "u";
  exec(upsert_circuit_breakers(d(), other));
  // Four saves for two task names leave two rows, one for "t" and one for "u".
  EXPECT_EQ(
      rows<CircuitBreakerState>(select_circuit_breakers_all(d()), [](auto& r) { return read_circuit_breaker_state(r); })
          .size(),
      2u);
}

// Runs each test of the fixture once on SQLite and once on PostgreSQL. d() tells the test body
// which dialect to build its statements for.
INSTANTIATE_TEST_SUITE_P(Dialects, HistoryStatementsTest, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         tarvok::testing::dialect_name);
INSTANTIATE_TEST_SUITE_P(Dialects, CircuitBreakerStatementsTest,
                         ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres), tarvok::testing::dialect_name);

}  // namespace
}  // namespace tarvok::sql
