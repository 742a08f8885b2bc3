/*
 * Stores job metrics and audit records in a SQLite store and reads them back, metrics through the
 * filters of sqlite_get_metrics and audit rows as SQL text. The tests fix two rules: a filter that
 * is not given lets rows of every task or namespace through, and an audit record whose id is
 * already stored is skipped.
 */
#include <gtest/gtest.h>

#include "storage/sqlite/audit.hpp"
#include "storage/sqlite/logs_metrics.hpp"
#include "storage/sqlite/side_fixture.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class SqliteLogsMetrics : public SqliteStoreTest {};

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
  // The third argument is a lower bound on the recording time, so the largest one matches none of
  // the rows just written.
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
  // The repeated id sits between two new ones: b and c must still be stored, and a must keep its
  // first outcome.
  AuditRecord changed = audit("a");
  changed.outcome = "changed";
  ok(sqlite_append_audit_records(storage(), {audit("b"), changed, audit("c")}));
  // audit() sets neither access nor principal_kind, so "write" and "token" here are the defaults.
  EXPECT_EQ(strings("SELECT id || ' ' || outcome || ' ' || access || ' ' || principal_kind FROM audit_log ORDER BY id"),
            (std::vector<std::string>{"a ok write token", "b ok write token", "c ok write token"}));
}

}  // namespace
}  // namespace tarvok::testing
