#include <gtest/gtest.h>

#include "storage/sqlite/audit.hpp"
#include "storage/sqlite/logs_metrics.hpp"
#include "storage/sqlite/periodic.hpp"
#include "storage/sqlite/side_fixture.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class SqliteLogsMetrics : public SqliteStoreTest {};

TEST_F(SqliteLogsMetrics, LogOrderLimitsAndNamespaces) {
  ok(sqlite_write_task_log(storage(), "j", "t", "INFO", "first", std::nullopt, std::nullopt));
  ok(sqlite_write_task_log(storage(), "j", "t", "ERROR", "second", R"({"k":1})", std::nullopt));
  ok(sqlite_write_task_log(storage(), "j", "t", "INFO", "third", std::nullopt, "ns"));
  ok(sqlite_write_task_log(storage(), "other", "u", "INFO", "fourth", std::nullopt, std::nullopt));
  exec(
      "UPDATE task_logs SET logged_at = CASE message WHEN 'first' THEN 10 WHEN 'second' THEN 20 WHEN 'third' THEN 30 "
      "ELSE 40 END");
  auto lines = ok(sqlite_get_task_logs(storage(), "j", std::nullopt));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "first");
  EXPECT_EQ(lines[0].extra, std::nullopt);
  EXPECT_EQ(lines[1].extra, R"({"k":1})");
  EXPECT_EQ(lines[2].namespace_, "ns");
  EXPECT_EQ(ok(sqlite_get_task_logs(storage(), "j", "ns")).size(), 1u);
  EXPECT_TRUE(ok(sqlite_get_task_logs(storage(), "j", "elsewhere")).empty());

  auto newest = ok(sqlite_query_task_logs(storage(), std::nullopt, std::nullopt, 20, 2, std::nullopt));
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].message, "fourth");
  EXPECT_EQ(newest[1].message, "third");
  auto filtered = ok(sqlite_query_task_logs(storage(), "t", "INFO", 0, 10, std::nullopt));
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[0].message, "third");
}

TEST_F(SqliteLogsMetrics, Metrics) {
  ok(sqlite_record_metric(storage(), "t", "j1", 1000, 0, true, std::nullopt));
  ok(sqlite_record_metric(storage(), "t", "j2", 2000, 5, false, "ns"));
  ok(sqlite_record_metric(storage(), "u", "j3", 3000, 0, true, std::nullopt));
  auto all = ok(sqlite_get_metrics(storage(), std::nullopt, 0, std::nullopt));
  EXPECT_EQ(all.size(), 3u);
  auto of_t = ok(sqlite_get_metrics(storage(), "t", 0, std::nullopt));
  ASSERT_EQ(of_t.size(), 2u);
  auto in_ns = ok(sqlite_get_metrics(storage(), std::nullopt, 0, "ns"));
  ASSERT_EQ(in_ns.size(), 1u);
  EXPECT_EQ(in_ns[0].job_id, "j2");
  EXPECT_EQ(in_ns[0].memory_bytes, 5);
  EXPECT_FALSE(in_ns[0].succeeded);
  for (const auto& m : all) {
    if (m.job_id == "j1") {
      EXPECT_EQ(m.namespace_, std::nullopt);
    }
  }
  EXPECT_TRUE(ok(sqlite_get_metrics(storage(), std::nullopt, kMaxMillis, std::nullopt)).empty());
}

AuditRecord audit(std::string id) {
  AuditRecord r;
  r.id = std::move(id);
  r.namespace_ = "default";
  r.at_ms = 5;
  r.token_id = "tok";
  r.principal = "anonymous";
  r.operation = "dashboard GET /";
  r.outcome = "ok";
  return r;
}

TEST_F(SqliteLogsMetrics, AuditBatchesSkipStoredIds) {
  ok(sqlite_append_audit_records(storage(), {}));
  ok(sqlite_append_audit_records(storage(), {audit("a")}));
  AuditRecord changed = audit("a");
  changed.outcome = "changed";
  ok(sqlite_append_audit_records(storage(), {audit("b"), changed, audit("c")}));
  EXPECT_EQ(strings("SELECT id || ' ' || outcome || ' ' || access || ' ' || principal_kind FROM audit_log ORDER BY id"),
            (std::vector<std::string>{"a ok write token", "b ok write token", "c ok write token"}));
}

class SqlitePeriodic : public SqliteStoreTest {
 protected:
  PeriodicEntry entry(std::string name = "p", std::optional<std::string> ns = std::nullopt) {
    PeriodicEntry e;
    e.name = std::move(name);
    e.task_name = "t";
    e.cron_expr = "* * * * *";
    e.args = Bytes{1};
    e.queue = "q";
    e.enabled = true;
    e.next_run = 1000;
    e.namespace_ = std::move(ns);
    return e;
  }
  std::int64_t next_run(const std::optional<std::string>& ns = std::nullopt) {
    return ok(sqlite_list_periodic(storage(), ns)).at(0).next_run;
  }
};

TEST_F(SqlitePeriodic, ReRegistrationReplacesNextRunOnlyWhenTheScheduleChanged) {
  struct Case {
    const char* what;
    std::string cron;
    std::optional<std::string> stored_zone;
    std::optional<std::string> zone;
    bool replaced;
  };
  const Case cases[] = {
      {"same schedule", "* * * * *", std::nullopt, std::nullopt, false},
      {"same schedule with a zone", "* * * * *", "Europe/Paris", "Europe/Paris", false},
      {"cron changed", "0 * * * *", std::nullopt, std::nullopt, true},
      {"zone added", "* * * * *", std::nullopt, "UTC", true},
      {"zone removed", "* * * * *", "UTC", std::nullopt, true},
      {"zone changed", "* * * * *", "UTC", "Asia/Tokyo", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM periodic_tasks");
    PeriodicEntry first = entry();
    first.timezone = c.stored_zone;
    ok(sqlite_register_periodic(storage(), first));
    PeriodicEntry again = entry();
    again.cron_expr = c.cron;
    again.timezone = c.zone;
    again.next_run = 5000;
    ok(sqlite_register_periodic(storage(), again));
    EXPECT_EQ(next_run(), c.replaced ? 5000 : 1000);
    EXPECT_EQ(count("SELECT count(*) FROM periodic_tasks"), 1);
  }
}

TEST_F(SqlitePeriodic, ReRegistrationKeepsPauseAndClearsArgs) {
  ok(sqlite_register_periodic(storage(), entry()));
  EXPECT_TRUE(ok(sqlite_set_periodic_enabled(storage(), "p", false, std::nullopt)));
  PeriodicEntry again = entry();
  again.args.reset();
  ok(sqlite_register_periodic(storage(), again));
  auto listed = ok(sqlite_list_periodic(storage(), std::nullopt)).at(0);
  EXPECT_FALSE(listed.enabled);
  EXPECT_EQ(listed.args, std::nullopt);
  EXPECT_EQ(listed.last_run, std::nullopt);

  PeriodicEntry with_kwargs = entry("k");
  with_kwargs.kwargs = Bytes{2};
  auto refused = sqlite_register_periodic(storage(), with_kwargs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "config error: periodic task 'k': kwargs is reserved; fold keyword arguments into args");
  EXPECT_EQ(count("SELECT count(*) FROM periodic_tasks WHERE name = 'k'"), 0);
}

TEST_F(SqlitePeriodic, NamespacesDueListingAndGuardedAdvance) {
  ok(sqlite_register_periodic(storage(), entry("p")));
  ok(sqlite_register_periodic(storage(), entry("p", "a")));
  PeriodicEntry later = entry("later", "a");
  later.next_run = 9000;
  ok(sqlite_register_periodic(storage(), later));
  ok(sqlite_register_periodic(storage(), entry("off")));
  EXPECT_TRUE(ok(sqlite_set_periodic_enabled(storage(), "off", false, std::nullopt)));
  EXPECT_FALSE(ok(sqlite_set_periodic_enabled(storage(), "missing", false, std::nullopt)));

  auto due = ok(sqlite_list_due_periodic(storage(), 1000, std::nullopt));
  std::vector<std::string> names;
  for (const auto& e : due) names.push_back(e.name + "/" + e.namespace_.value_or("-"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"p/-", "p/a"}));
  EXPECT_EQ(ok(sqlite_list_due_periodic(storage(), 1000, "a")).size(), 1u);

  // Of two schedulers that saw the task due, only one advances it.
  EXPECT_TRUE(ok(sqlite_advance_periodic(storage(), "p", 1000, 2000, 1000, std::nullopt)));
  EXPECT_FALSE(ok(sqlite_advance_periodic(storage(), "p", 1000, 2000, 1000, std::nullopt)));
  EXPECT_FALSE(ok(sqlite_advance_periodic(storage(), "missing", 1, 2, 1, std::nullopt)));
  auto plain = ok(sqlite_list_periodic(storage(), std::nullopt));
  for (const auto& e : plain) {
    if (e.name == "p") {
      EXPECT_EQ(e.last_run, 1000);
      EXPECT_EQ(e.next_run, 2000);
    }
  }
  EXPECT_EQ(next_run("a"), 1000);  // the namesake in namespace a is its own task

  EXPECT_TRUE(ok(sqlite_delete_periodic(storage(), "p", std::nullopt)));
  EXPECT_FALSE(ok(sqlite_delete_periodic(storage(), "p", std::nullopt)));
  EXPECT_EQ(ok(sqlite_list_periodic(storage(), "a")).size(), 2u);
}

}  // namespace
}  // namespace tarvok::testing
