/*
 * Rows are put straight into a store's SQL tables, so tests can start from archived states without
 * running jobs. The caller supplies a function that renders statements once the connection's
 * dialect is known, and they are all executed in one transaction. store_dead_letters builds on
 * this, using archived_job for the job behind each row.
 */
#include "support/sql_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <utility>

#include "storage/sql/statements/dead_letters.hpp"

namespace tarvok::testing {

void insert_rows(const Storage& store, const RowsFor& rows) {
  auto conn = store.checkout_sql_connection();
  // ASSERT_TRUE returns from this function only. The calling test carries on unless it checks for
  // the failure itself.
  ASSERT_TRUE(conn) << conn.error().display();
  const auto statements = rows(conn->dialect());
  auto done = conn->transaction([&](SqlConnection& c) -> Result<void> {
    // TRY leaves the lambda at the first failing statement, so its error becomes the transaction's
    // result.
    for (const auto& statement : statements) TRY(c.execute(statement));
    return {};
  });
  ASSERT_TRUE(done) << done.error().display();
}

Job archived_job(std::string id, JobStatus status, std::int64_t completed_at, std::optional<std::string> namespace_name,
                 std::optional<std::int64_t> result_ttl_ms) {
  Job job;
  job.id = std::move(id);
  job.queue = "q";
  job.task_name = "t";
  job.status = status;
  // All three times are equal, so the job appears to have been created, due and completed at one
  // moment.
  job.created_at = completed_at;
  job.scheduled_at = completed_at;
  job.completed_at = completed_at;
  job.timeout_ms = 1000;
  job.namespace_ = std::move(namespace_name);
  job.result_ttl_ms = result_ttl_ms;
  return job;
}

void store_dead_letters(const Storage& store, const std::string& prefix, int n, std::int64_t failed_at,
                        std::optional<std::string> namespace_name, std::optional<std::int64_t> result_ttl_ms) {
  insert_rows(store, [&](SqlDialect d) {
    std::vector<sql::Rendered> rows;
    for (int i = 0; i < n; ++i) {
      // Ids and times rise together: with prefix "a" and failed_at 1000, i = 3 gives job
      // "a-job-00003", entry "a-00003" and time 1003. The zero padding makes text order match
      // number order up to 99999.
      Job job = archived_job(fmt::format("{}-job-{:05}", prefix, i), JobStatus::Dead, failed_at + i, namespace_name,
                             result_ttl_ms);
      job.payload = {9, 9};
      rows.push_back(
          sql::insert_dead_letter(d, sql::dead_letter_insert_for_job(job, fmt::format("{}-{:05}", prefix, i), "boom",
                                                                     std::nullopt, false, failed_at + i)));
    }
    return rows;
  });
}

}  // namespace tarvok::testing
