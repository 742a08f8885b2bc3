// Golden texts and binds of the jobs filter pieces: comparisons, compounds, the keyset predicate
// and the extenders that assemble a listing's condition.
#include <gtest/gtest.h>

#include "storage/sql/statements/golden.hpp"
#include "storage/sql/statements/job_filters.hpp"

namespace tarvok::sql {
namespace {

using namespace golden;

// Turns a condition without a dialect into a golden case. The maker is copied into the case and
// called again at each rendering, so every dialect starts from a new condition. The last two
// arguments stay empty when SQLite's text and binds are the same.
Case piece(const char* name, std::function<Sql()> make, std::string text, std::vector<Bind> binds,
           std::optional<std::string> sqlite = std::nullopt,
           std::optional<std::vector<Bind>> sqlite_binds = std::nullopt) {
  return Case{name,
              [make](SqlDialect d) { return render(make(), d); },
              std::move(text),
              std::move(binds),
              std::move(sqlite),
              std::move(sqlite_binds)};
}

// Checks brackets and bind order as well as the comparisons. Each use of a value has its own
// placeholder, so the keyset predicate binds the time 5 three times before the id. With an empty
// id list SQLite has no bind for the ids, and the status moves from $2 to $1.
TEST(JobFilters, ComparisonsAndCompounds) {
  check_all({
      piece("status eq binds the code as int4", [] { return jobs_status_eq(JobStatus::Running); }, "(jobs.status = $1)",
            {I4(1)}),
      piece("run outlived its time-out: only a positive time-out, and a difference that cannot overflow",
            [] { return jobs_run_outlived_timeout(100); },
            "((jobs.timeout_ms > $1) AND (($2 - jobs.started_at) > jobs.timeout_ms))", {I8(0), I8(100)}),
      piece("claimable nests from the left", [] { return where_jobs_claimable("q", JobStatus::Pending, 50); },
            "(((jobs.queue = $1) AND (jobs.status = $2)) AND (jobs.scheduled_at <= $3))", {T("q"), I4(0), I8(50)}),
      piece("expired", [] { return where_jobs_expired(JobStatus::Pending, 9); },
            "(((jobs.status = $1) AND (jobs.expires_at IS NOT NULL)) AND (jobs.expires_at < $2))", {I4(0), I8(9)}),
      piece("timed out", [] { return where_jobs_timed_out(JobStatus::Running, 9); },
            "(((jobs.status = $1) AND (jobs.started_at IS NOT NULL)) AND ((jobs.timeout_ms > $2) AND (($3 - "
            "jobs.started_at) > jobs.timeout_ms)))",
            {I4(1), I8(0), I8(9)}),
      piece(
          "unique key active: one array on PostgreSQL, one ? per status on SQLite",
          [] {
            // Pending is bound as 0 and Running as 1. PostgreSQL receives both in the single array
            // $2, while SQLite numbers them $2 and $3.
            return where_jobs_unique_key_active("k", {JobStatus::Pending, JobStatus::Running});
          },
          "((jobs.unique_key = $1) AND (jobs.status = ANY($2)))", {T("k"), Int4s({0, 1})},
          "((jobs.unique_key = $1) AND (jobs.status IN ($2, $3)))", std::vector<Bind>{T("k"), I4(0), I4(1)}),
      piece(
          "ids not in a status, empty list", [] { return where_jobs_id_in_status_not({}, JobStatus::Complete); },
          "((jobs.id = ANY($1)) AND (jobs.status != $2))", {Texts({}), I4(2)}, "((1=0) AND (jobs.status != $1))",
          std::vector<Bind>{I4(2)}),
      piece(
          "subscribed and in statuses", [] { return where_jobs_subscribed_status_in({JobStatus::Pending}); },
          "((jobs.subscription_name IS NOT NULL) AND (jobs.status = ANY($1)))", {Int4s({0})},
          "((jobs.subscription_name IS NOT NULL) AND (jobs.status IN ($1)))", std::vector<Bind>{I4(0)}),
      piece("queue and namespace", [] { return where_jobs_queue_namespace("q", "ns"); },
            "((jobs.queue = $1) AND (jobs.namespace = $2))", {T("q"), T("ns")}),
      piece("keyset predicate: the seek bound, created_at twice, then the id",
            [] { return where_jobs_created_before_cursor(5, "j9"); },
            "((jobs.created_at <= $1) AND ((jobs.created_at < $2) OR ((jobs.created_at = $3) AND (jobs.id < $4))))",
            {I8(5), I8(5), I8(5), T("j9")}),
  });
}

// An extender takes the condition built so far, which may be absent. Without one its own
// comparison stands alone; otherwise the result is (old AND new). Chained calls therefore nest to
// the left, and the binds keep the order of the calls.
TEST(JobFilters, Extenders) {
  check_all({
      piece("the first extender alone; IS NULL binds nothing", [] { return and_jobs_namespace_is_null(std::nullopt); },
            "(jobs.namespace IS NULL)", {}),
      piece("each further extender wraps the condition",
            [] { return and_jobs_namespace_eq(and_jobs_queue_eq(and_jobs_status_eq(std::nullopt, 1), "q"), "ns"); },
            "(((jobs.status = $1) AND (jobs.queue = $2)) AND (jobs.namespace = $3))", {I4(1), T("q"), T("ns")}),
      piece("namespace filter without a namespace",
            [] { return and_jobs_namespace_filter(jobs_status_eq(JobStatus::Pending), std::nullopt); },
            "((jobs.status = $1) AND (jobs.namespace IS NULL))", {I4(0)}),
      piece("every listing filter in its order, then the cursor",
            [] {
              // Sets every filter at once. The status is a raw number and passes through
              // unchanged, even as 7. The LIKE texts are wrapped in % with their own wildcards
              // left as they are, so "a_b" becomes "%a_b%". An empty text still adds a filter,
              // bound as "%%".
              JobListFilter f{.status = 7,
                              .queue = "q",
                              .task_name = "t",
                              .metadata_like = "a_b",
                              .error_like = "",
                              .created_after = 10,
                              .created_before = 20,
                              .namespace_ = "ns"};
              // The cursor comes last: its time takes $9 to $11 and its id takes $12.
              JobListCursor cursor{15, "j5"};
              // The condition is optional, and the dereference relies on at least one filter being
              // set, as here. The cursor is passed by address, and it lives until the call
              // returns.
              return *jobs_list_condition(f, &cursor);
            },
            "(((((((((jobs.status = $1) AND (jobs.queue = $2)) AND (jobs.task_name = $3)) AND (jobs.metadata LIKE "
            "$4)) AND (jobs.error LIKE $5)) AND (jobs.created_at >= $6)) AND (jobs.created_at <= $7)) AND "
            "(jobs.namespace = $8)) AND ((jobs.created_at <= $9) AND ((jobs.created_at < $10) OR ((jobs.created_at = "
            "$11) AND (jobs.id < $12)))))",
            {I4(7), T("q"), T("t"), T("%a_b%"), T("%%"), I8(10), I8(20), T("ns"), I8(15), I8(15), I8(15), T("j5")}),
  });
}

// This form differs from the namespace filter above, which turns a missing namespace into IS NULL.
// Here a missing namespace means no restriction at all.
TEST(JobFilters, OptionalNamespaceEqualityAddsNothingWithoutANamespace) {
  // With neither a filter nor a cursor there is no condition, so callers must handle the empty
  // result.
  EXPECT_FALSE(jobs_list_condition(JobListFilter{}).has_value());
  EXPECT_FALSE(and_jobs_namespace_eq_if(std::nullopt, std::nullopt).has_value());
  // An existing condition passes through as it was, with no extra brackets and no AND, which the
  // rendered text below confirms.
  const auto kept = and_jobs_namespace_eq_if(jobs_id_eq("j"), std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(render(*kept, SqlDialect::Postgres).sql, pg("(jobs.id = $1)"));
}

}  // namespace
}  // namespace tarvok::sql
