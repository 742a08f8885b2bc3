// Golden texts and binds of the metric, log, replay, audit and job-error statements and of the
// circuit-breaker statements.
#include <gtest/gtest.h>

#include "storage/sql/statements/circuit_breakers.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/statement_test_support.hpp"

namespace tarvok::sql {
namespace {

using namespace stmt_test;  // NOLINT

// Column lists in this file are written with their PostgreSQL quoting, ready to be pasted into the
// expected text. Adjacent literals are joined by the compiler, so the comma and space at the end
// of a piece belong to the list.
const char kLogCols[] =
    R"("task_logs"."id", "task_logs"."job_id", "task_logs"."task_name", "task_logs"."level", "task_logs"."message", )"
    R"("task_logs"."extra", "task_logs"."logged_at", "task_logs"."namespace")";
// Follows the same order as the columns of the metric insert below. A changed order in the select
// breaks every metric read that is compared against this list.
const char kMetricCols[] =
    R"("task_metrics"."id", "task_metrics"."task_name", "task_metrics"."job_id", "task_metrics"."wall_time_ns", )"
    R"("task_metrics"."memory_bytes", "task_metrics"."succeeded", "task_metrics"."recorded_at", )"
    R"("task_metrics"."namespace")";
// All fourteen columns, qualified by table for the two selects. The save test needs the same names
// in the same order without the table, so it has a list of its own; a new column has to go into
// both.
const char kBreakerCols[] =
    R"("circuit_breakers"."task_name", "circuit_breakers"."state", "circuit_breakers"."failure_count", )"
    R"("circuit_breakers"."last_failure_at", "circuit_breakers"."opened_at", "circuit_breakers"."half_open_at", )"
    R"("circuit_breakers"."threshold", "circuit_breakers"."window_ms", "circuit_breakers"."cooldown_ms", )"
    R"("circuit_breakers"."half_open_max_probes", "circuit_breakers"."half_open_success_rate", )"
    R"("circuit_breakers"."half_open_probe_count", "circuit_breakers"."half_open_success_count", )"
    R"("circuit_breakers"."half_open_failure_count")";

// Stands for a filter that is not given. The expected texts show that such a filter leaves no
// trace: no condition and no bind.
const std::optional<std::string> none;
// Turns a literal into a filter that is given, so that the calls below show at a glance which of
// several optional arguments are set.
std::optional<std::string> some(const char* s) {
  return std::string(s);
}

// Checks the inserts with optional values left out, then the deletes by id list. For an absent
// value PostgreSQL names the column and writes DEFAULT, while SQLite omits the column, so the
// texts differ but the binds of the inserts are the same.
TEST(HistoryStatementsGolden, Writes) {
  // The 0 is the memory size and is a real value: it is bound as I8(0). Only the missing namespace
  // at the end turns into DEFAULT, which leaves seven binds for eight columns.
  const MetricEntry metric{"x1", "t", "j1", 900, 0, true, 50, std::nullopt};
  // Two values are absent here, extra in the middle and the namespace at the end. The middle one
  // shows that numbering closes up: logged_at gets $6 although it is the seventh column.
  const LogEntry log{"l1", "j1", "t", "info", "hi", std::nullopt, 60, std::nullopt};
  // Filled by field name because the record's order is not the table's. The target and its kind
  // stay unset, so eleven columns take nine binds, and the two DEFAULTs stand between $6 and $7.
  AuditRecord audit;
  audit.id = "a1";
  audit.namespace_ = "ns";
  audit.at_ms = 70;
  audit.principal_kind = "token";
  audit.token_id = "tok";
  audit.principal = "alice";
  audit.operation = "retry";
  audit.outcome = "ok";
  audit.access = "write";
  // The inserts capture the records above by reference, which holds because the cases are checked
  // before the test ends. The audit insert alone carries ON CONFLICT DO NOTHING, so writing a
  // record whose id is already stored changes nothing and raises no error; metrics and logs have
  // no such clause. The deletes give separate SQLite binds, as a list is one array for PostgreSQL
  // and single values for SQLite.
  const GoldenCase cases[] = {
      {"insert_task_metrics without a namespace",
       [&](SqlDialect d) { return insert_task_metrics(d, metric); },
       R"(INSERT INTO "task_metrics" ("id", "task_name", "job_id", "wall_time_ns", "memory_bytes", "succeeded", )"
       R"("recorded_at", "namespace") VALUES ($1, $2, $3, $4, $5, $6, $7, DEFAULT))",
       {T("x1"), T("t"), T("j1"), I8(900), I8(0), B(true), I8(50)},
       R"(INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, `memory_bytes`, `succeeded`, )"
       R"(`recorded_at`) VALUES (?, ?, ?, ?, ?, ?, ?))",
       std::nullopt,
       false,
       true},
      {"insert_task_logs without extra and namespace",
       [&](SqlDialect d) { return insert_task_logs(d, log); },
       R"(INSERT INTO "task_logs" ("id", "job_id", "task_name", "level", "message", "extra", "logged_at", )"
       R"("namespace") VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, DEFAULT))",
       {T("l1"), T("j1"), T("t"), T("info"), T("hi"), I8(60)},
       R"(INSERT INTO `task_logs` (`id`, `job_id`, `task_name`, `level`, `message`, `logged_at`) VALUES (?, ?, ?, )"
       R"(?, ?, ?))",
       std::nullopt,
       false,
       true},
      // principal_kind and access come last in the table, unlike in the record.
      {"insert_audit_log without a target",
       [&](SqlDialect d) { return insert_audit_log(d, audit); },
       R"(INSERT INTO "audit_log" ("id", "namespace", "at_ms", "token_id", "principal", "operation", )"
       R"("target_kind", "target", "outcome", "principal_kind", "access") VALUES ($1, $2, $3, $4, $5, $6, DEFAULT, )"
       R"(DEFAULT, $7, $8, $9) ON CONFLICT DO NOTHING)",
       {T("a1"), T("ns"), I8(70), T("tok"), T("alice"), T("retry"), T("ok"), T("token"), T("write")},
       R"(INSERT INTO `audit_log` (`id`, `namespace`, `at_ms`, `token_id`, `principal`, `operation`, `outcome`, )"
       R"(`principal_kind`, `access`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING)",
       std::nullopt,
       false,
       true},
      {"delete_task_metrics_by_ids",
       [](SqlDialect d) {
         // Two ids show the difference that one id would hide: PostgreSQL still has a single $1
         // holding both, while SQLite gets two placeholders and two binds, in the order given.
         return delete_task_metrics_by_ids(d, {"x1", "x2"});
       },
       R"(DELETE FROM "task_metrics" WHERE ("task_metrics"."id" = ANY($1)))",
       {TL({"x1", "x2"})},
       R"(DELETE FROM `task_metrics` WHERE (`task_metrics`.`id` IN (?, ?)))",
       std::vector<Bind>{T("x1"), T("x2")},
       true,
       false},
      {"delete_task_metrics_by_job_ids",
       [](SqlDialect d) { return delete_task_metrics_by_job_ids(d, {"j1"}); },
       R"(DELETE FROM "task_metrics" WHERE ("task_metrics"."job_id" = ANY($1)))",
       {TL({"j1"})},
       R"(DELETE FROM `task_metrics` WHERE (`task_metrics`.`job_id` IN (?)))",
       std::vector<Bind>{T("j1")},
       true,
       false},
      {"delete_task_logs_by_ids",
       [](SqlDialect d) { return delete_task_logs_by_ids(d, {"l1"}); },
       R"(DELETE FROM "task_logs" WHERE ("task_logs"."id" = ANY($1)))",
       {TL({"l1"})},
       R"(DELETE FROM `task_logs` WHERE (`task_logs`.`id` IN (?)))",
       std::vector<Bind>{T("l1")},
       true,
       false},
      // An empty list deletes nothing: an empty array, or a condition that never holds.
      {"delete_task_logs_by_job_ids, empty",
       [](SqlDialect d) { return delete_task_logs_by_job_ids(d, {}); },
       R"(DELETE FROM "task_logs" WHERE ("task_logs"."job_id" = ANY($1)))",
       {TL({})},
       R"(DELETE FROM `task_logs` WHERE (1=0))",
       std::vector<Bind>{},
       true,
       false},
      {"delete_audit_log_by_ids",
       [](SqlDialect d) { return delete_audit_log_by_ids(d, {"a1"}); },
       R"(DELETE FROM "audit_log" WHERE ("audit_log"."id" = ANY($1)))",
       {TL({"a1"})},
       R"(DELETE FROM `audit_log` WHERE (`audit_log`.`id` IN (?)))",
       std::vector<Bind>{T("a1")},
       true,
       false},
  };
  for (const GoldenCase& c : cases) check_golden(c);
}

// Covers the reads behind purging, listing and per-job history. Purge reads select strictly before
// the cutoff and the listing reads include their start: a metric recorded at 1000 is not purged
// with cutoff 1000 but is listed since 1000.
TEST(HistoryStatementsGolden, Reads) {
  // The shared start of the log reads. Each case adds its own conditions and order, so the text
  // after it is what tells the cases apart.
  const std::string logs = std::string("SELECT ") + kLogCols + R"( FROM "task_logs")";
  const std::string metrics = std::string("SELECT ") + kMetricCols + R"( FROM "task_metrics")";
  // Optional filters are added one at a time, each wrapping the condition so far in a new pair of
  // brackets, so the brackets nest to the left. Numbers follow the filters in use: with all of
  // them the level is $3 and the limit $5, with the level alone they are $2 and $3. A limit of 0
  // is still bound and does not mean unlimited. The purge reads bind kHistoryPurgeBatch, expected
  // here as 500, and each has no ORDER BY, so which rows make up a batch is left to the database.
  const GoldenCase cases[] = {
      {"select_job_errors_by_job",
       [](SqlDialect d) { return select_job_errors_by_job(d, "j1"); },
       R"(SELECT "job_errors"."id", "job_errors"."job_id", "job_errors"."attempt", "job_errors"."error", )"
       R"("job_errors"."failed_at" FROM "job_errors" WHERE ("job_errors"."job_id" = $1) ORDER BY )"
       R"("job_errors"."attempt" ASC)",
       {T("j1")}},
      {"select_job_error_ids_before",
       [](SqlDialect d) { return select_job_error_ids_before(d, 1000, kHistoryPurgeBatch); },
       R"(SELECT "job_errors"."id" FROM "job_errors" WHERE ("job_errors"."failed_at" < $1) LIMIT $2)",
       {I8(1000), I8(500)}},
      {"count_job_errors_before",
       [](SqlDialect d) { return count_job_errors_before(d, 1000); },
       R"(SELECT COUNT(*) FROM "job_errors" WHERE ("job_errors"."failed_at" < $1))",
       {I8(1000)}},
      {"select_task_metric_ids_before",
       [](SqlDialect d) { return select_task_metric_ids_before(d, 1000, kHistoryPurgeBatch); },
       R"(SELECT "task_metrics"."id" FROM "task_metrics" WHERE ("task_metrics"."recorded_at" < $1) LIMIT $2)",
       {I8(1000), I8(500)}},
      {"count_task_metrics_before",
       [](SqlDialect d) { return count_task_metrics_before(d, 1000); },
       R"(SELECT COUNT(*) FROM "task_metrics" WHERE ("task_metrics"."recorded_at" < $1))",
       {I8(1000)}},
      {"select_task_log_ids_before",
       [](SqlDialect d) { return select_task_log_ids_before(d, 1000, kHistoryPurgeBatch); },
       R"(SELECT "task_logs"."id" FROM "task_logs" WHERE ("task_logs"."logged_at" < $1) LIMIT $2)",
       {I8(1000), I8(500)}},
      {"count_task_logs_before",
       [](SqlDialect d) { return count_task_logs_before(d, 1000); },
       R"(SELECT COUNT(*) FROM "task_logs" WHERE ("task_logs"."logged_at" < $1))",
       {I8(1000)}},
      {"select_task_metrics_since, no filter",
       [](SqlDialect d) { return select_task_metrics_since(d, 5, none, none); },
       metrics + R"( WHERE ("task_metrics"."recorded_at" >= $1) ORDER BY "task_metrics"."recorded_at" DESC)",
       {I8(5)}},
      {"select_task_metrics_since, task and namespace",
       [](SqlDialect d) { return select_task_metrics_since(d, 5, some("t"), some("ns")); },
       metrics + R"( WHERE ((("task_metrics"."recorded_at" >= $1) AND ("task_metrics"."task_name" = $2)) AND )"
                 R"(("task_metrics"."namespace" = $3)) ORDER BY "task_metrics"."recorded_at" DESC)",
       {I8(5), T("t"), T("ns")}},
      {"select_task_logs_by_job",
       [](SqlDialect d) { return select_task_logs_by_job(d, "j1", none); },
       logs + R"( WHERE ("task_logs"."job_id" = $1) ORDER BY "task_logs"."logged_at" ASC)",
       {T("j1")}},
      {"select_task_logs_by_job in a namespace",
       [](SqlDialect d) { return select_task_logs_by_job(d, "j1", some("ns")); },
       logs + R"( WHERE (("task_logs"."job_id" = $1) AND ("task_logs"."namespace" = $2)) ORDER BY )"
              R"("task_logs"."logged_at" ASC)",
       {T("j1"), T("ns")}},
      {"select_task_logs_since, every filter",
       [](SqlDialect d) { return select_task_logs_since(d, 5, some("t"), some("error"), some("ns"), 100); },
       logs + R"( WHERE (((("task_logs"."logged_at" >= $1) AND ("task_logs"."task_name" = $2)) AND )"
              R"(("task_logs"."level" = $3)) AND ("task_logs"."namespace" = $4)) ORDER BY "task_logs"."logged_at" )"
              R"(DESC LIMIT $5)",
       {I8(5), T("t"), T("error"), T("ns"), I8(100)}},
      {"select_task_logs_since, level only",
       [](SqlDialect d) { return select_task_logs_since(d, 5, none, some("error"), none, 0); },
       logs + R"( WHERE (("task_logs"."logged_at" >= $1) AND ("task_logs"."level" = $2)) ORDER BY )"
              R"("task_logs"."logged_at" DESC LIMIT $3)",
       {I8(5), T("error"), I8(0)}},
      {"select_replay_history_by_job",
       [](SqlDialect d) { return select_replay_history_by_job(d, "j1"); },
       R"(SELECT "replay_history"."id", "replay_history"."original_job_id", "replay_history"."replay_job_id", )"
       R"("replay_history"."replayed_at", "replay_history"."original_result", "replay_history"."replay_result", )"
       R"("replay_history"."original_error", "replay_history"."replay_error" FROM "replay_history" WHERE )"
       R"(("replay_history"."original_job_id" = $1) ORDER BY "replay_history"."replayed_at" DESC)",
       {T("j1")}},
      {"select_audit_log_ids_before",
       [](SqlDialect d) { return select_audit_log_ids_before(d, "ns", 1000, none, kHistoryPurgeBatch); },
       R"(SELECT "audit_log"."id" FROM "audit_log" WHERE (("audit_log"."namespace" = $1) AND )"
       R"(("audit_log"."at_ms" < $2)) LIMIT $3)",
       {T("ns"), I8(1000), I8(500)}},
      {"select_audit_log_ids_before, reads",
       [](SqlDialect d) { return select_audit_log_ids_before(d, "ns", 1000, some("read"), kHistoryPurgeBatch); },
       R"(SELECT "audit_log"."id" FROM "audit_log" WHERE ((("audit_log"."namespace" = $1) AND )"
       R"(("audit_log"."at_ms" < $2)) AND ("audit_log"."access" = $3)) LIMIT $4)",
       {T("ns"), I8(1000), T("read"), I8(500)}},
  };
  for (const GoldenCase& c : cases) check_golden(c);
}

// Makes a breaker with or without its three times, which are the only optional values in it. The
// three half-open counters are not set, so the expected zeros in the binds below also pin their
// defaults.
CircuitBreakerState breaker(bool with_times) {
  CircuitBreakerState s;
  s.task_name = "t";
  s.state = 1;
  s.failure_count = 3;
  // The times are set together or not at all, and they are three different numbers, so swapped
  // columns would show up in the binds.
  if (with_times) {
    s.last_failure_at = 10;
    s.opened_at = 11;
    s.half_open_at = 12;
  }
  // The threshold and the probe maximum share the value 5, so the binds alone cannot tell these
  // two apart; the column order in the text does that.
  s.threshold = 5;
  s.window_ms = 60000;
  s.cooldown_ms = 30000;
  s.half_open_max_probes = 5;
  s.half_open_success_rate = 0.8;
  return s;
}

// Saving differs by dialect. PostgreSQL updates the existing row in place and has to bind every
// value twice, once for the insert and once for the update. SQLite's REPLACE removes the old row
// and inserts a new one, so one set of values is enough and a column left out falls back to its
// default.
TEST(CircuitBreakerStatementsGolden, SaveAndLoad) {
  // Unqualified names with the brackets included, as an insert needs them. SQLite's text for the
  // case with times is derived from this same list, which works because no column is left out
  // there.
  const char* cols =
      R"(("task_name", "state", "failure_count", "last_failure_at", "opened_at", "half_open_at", "threshold", )"
      R"("window_ms", "cooldown_ms", "half_open_max_probes", "half_open_success_rate", "half_open_probe_count", )"
      R"("half_open_success_count", "half_open_failure_count"))";
  // The bind list is cut where the optional times sit: three values before them, then the times,
  // then eight after. Each expected list is put together from these parts, so a value is written
  // once however often it is bound.
  const std::vector<Bind> head{T("t"), I4(1), I4(3)};
  const std::vector<Bind> times{I8(10), I8(11), I8(12)};
  // Used only in the update half. A typed NULL has to be bound there, because skipping the column
  // would keep the time stored by an earlier save.
  const std::vector<Bind> null_times{Null(BindType::Int8), Null(BindType::Int8), Null(BindType::Int8)};
  // The last three are the half-open counters, which are bound as zeros and not treated as absent.
  const std::vector<Bind> tail{I4(5), I8(60000), I8(30000), I4(5), F8(0.8), I4(0), I4(0), I4(0)};
  // Joins the parts in the order given, which must be the order of the placeholders, since binds
  // are matched by position.
  auto cat = [](std::initializer_list<std::vector<Bind>> parts) {
    std::vector<Bind> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The parts add up to the numbers in the text. Without times the insert takes 3 + 8 = 11 binds
  // and the update 3 + 3 + 8 = 14, which ends at $25; with times it is 14 + 14, which ends at $28.
  // SQLite has the insert half only, so 11 or 14. The load by task binds a limit of 1, while the
  // load of all breakers has neither condition nor order, so its rows may come in whatever order
  // the database picks.
  const GoldenCase cases[] = {
      // A new breaker without any of the three times: 11 tuple binds and three DEFAULT, then all 14
      // SET items, the absent times bound as NULL so an update clears them.
      {"upsert_circuit_breakers without times", [](SqlDialect d) { return upsert_circuit_breakers(d, breaker(false)); },
       std::string(R"(INSERT INTO "circuit_breakers" )") + cols +
           R"( VALUES ($1, $2, $3, DEFAULT, DEFAULT, DEFAULT, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT )"
           R"(("task_name") DO UPDATE SET "task_name" = $12, "state" = $13, "failure_count" = $14, )"
           R"("last_failure_at" = $15, "opened_at" = $16, "half_open_at" = $17, "threshold" = $18, )"
           R"("window_ms" = $19, "cooldown_ms" = $20, "half_open_max_probes" = $21, "half_open_success_rate" = $22, )"
           R"("half_open_probe_count" = $23, "half_open_success_count" = $24, "half_open_failure_count" = $25)",
       cat({head, tail, head, null_times, tail}),
       R"(REPLACE INTO `circuit_breakers` (`task_name`, `state`, `failure_count`, `threshold`, `window_ms`, )"
       R"(`cooldown_ms`, `half_open_max_probes`, `half_open_success_rate`, `half_open_probe_count`, )"
       R"(`half_open_success_count`, `half_open_failure_count`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))",
       cat({head, tail}), false, true},
      // With all three: $1 to $14 in the tuple, $15 to $28 in the SET list.
      {"upsert_circuit_breakers with times", [](SqlDialect d) { return upsert_circuit_breakers(d, breaker(true)); },
       std::string(R"(INSERT INTO "circuit_breakers" )") + cols +
           R"( VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) ON CONFLICT ("task_name") DO )"
           R"(UPDATE SET "task_name" = $15, "state" = $16, "failure_count" = $17, "last_failure_at" = $18, )"
           R"("opened_at" = $19, "half_open_at" = $20, "threshold" = $21, "window_ms" = $22, "cooldown_ms" = $23, )"
           R"("half_open_max_probes" = $24, "half_open_success_rate" = $25, "half_open_probe_count" = $26, )"
           R"("half_open_success_count" = $27, "half_open_failure_count" = $28)",
       cat({head, times, tail, head, times, tail}),
       std::string(R"(REPLACE INTO `circuit_breakers` )") + golden::sqlite_text(cols) +
           R"( VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))",
       cat({head, times, tail}), false, true},
      {"select_circuit_breakers_all",
       [](SqlDialect d) { return select_circuit_breakers_all(d); },
       std::string("SELECT ") + kBreakerCols + R"( FROM "circuit_breakers")",
       {}},
      {"select_circuit_breaker_by_task",
       [](SqlDialect d) { return select_circuit_breaker_by_task(d, "t"); },
       std::string("SELECT ") + kBreakerCols +
           R"( FROM "circuit_breakers" WHERE ("circuit_breakers"."task_name" = $1) LIMIT $2)",
       {T("t"), I8(1)}},
  };
  for (const GoldenCase& c : cases) check_golden(c);
}

}  // namespace
}  // namespace tarvok::sql
