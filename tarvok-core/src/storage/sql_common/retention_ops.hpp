/*
 * Deletes old or surplus rows in three layers. A batch function pairs a select of ids with a
 * remover, and id_batch runs both in one write transaction; a loop function repeats its batch
 * through purge.hpp until one comes back short; the quota trims first count the rows in a separate
 * read and turn the surplus into batch limits. No state is kept between batches: each selects
 * afresh, and the loops advance because deleted rows no longer match. dry_run mirrors the purges
 * with count statements, so a changed purge condition needs its count changed as well.
 */
#pragma once
// The retention purges, row-quota trims, dry run and audit purge of both SQL backends, written once
// over a backend's side (sql_common/sql_side.hpp). Every batch is one short write transaction that
// selects at most kPurgeBatchRows ids and deletes them; the loops are sql_common/purge.hpp's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/admin_records.hpp"
#include "storage/records.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/job_error_writes.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql_common/id_chunks.hpp"
#include "storage/sql_common/purge.hpp"
#include "storage/sql_common/sql_side.hpp"

namespace tarvok::retention {

// Inside the caller's transaction: the archived jobs `job_ids` (one batch, at most 500), with their
// dependency edges and replays, and with `with_history` also their errors, log lines and metrics,
// in slices of kIdChunk ids; then the archived rows in one statement. The archived rows deleted.
template <SqlSide S>
Result<std::int64_t> delete_archived_jobs(typename S::Connection& conn, std::span<const std::string> job_ids,
                                          bool with_history) {
  constexpr SqlDialect d = S::kDialect;
  if (job_ids.empty()) return 0;
  const auto chunks = chunk_ids(job_ids);
  // Edges and replays go whatever `with_history` says, and before the archived rows they belong
  // to. TRY leaves at the first failure with earlier slices already deleted, which is why this has
  // to run inside a transaction the caller can roll back.
  for (const auto& chunk : chunks) {
    TRY(S::execute(conn, sql::delete_job_dependencies_by_jobs(d, chunk)));
    TRY(S::execute(conn, sql::delete_replay_history_by_job_ids(d, chunk)));
  }
  // Without this step the errors, log lines and metrics of the deleted jobs stay behind, until
  // purge_job_errors, purge_task_logs and purge_metrics reach them by their own cutoffs.
  if (with_history) {
    for (const auto& chunk : chunks) {
      TRY(S::execute(conn, sql::delete_job_errors_by_job_ids(d, chunk)));
      TRY(S::execute(conn, sql::delete_task_logs_by_job_ids(d, chunk)));
      TRY(S::execute(conn, sql::delete_task_metrics_by_job_ids(d, chunk)));
    }
  }
  // Only this statement's count is returned, because the loops compare it with kPurgeBatchRows.
  // 120 jobs with 700 edges must report 120, a short batch that ends the loop; adding the edges
  // would make it look full.
  return S::execute(conn,
                    sql::delete_archived_jobs_by_ids(d, std::vector<std::string>(job_ids.begin(), job_ids.end())));
}

// One batch: the ids `select` finds, deleted by `remove(conn, ids)`, in one write transaction.
template <SqlSide S, class Remove>
Result<std::int64_t> id_batch(const S& side, const sql::Rendered& select, Remove&& remove) {
  // Selecting and deleting share one transaction, so a failing delete undoes the whole batch,
  // including the rows `remove` had already taken from other tables.
  return side.write([&](typename S::Connection& conn) -> Result<std::int64_t> {
    std::vector<std::string> ids = TRY(S::texts(conn, select));
    // Zero is below kPurgeBatchRows, so it also tells the loop that nothing is left, and no delete
    // is built from an empty id list.
    if (ids.empty()) return 0;
    return remove(conn, std::move(ids));
  });
}

// The removers of id_batch, one per table.
template <SqlSide S, class Delete>
auto delete_ids_with(Delete statement) {
  // `statement` is captured by value because the returned remover outlives this call.
  return [statement](typename S::Connection& conn, std::vector<std::string> ids) {
    return S::execute(conn, statement(S::kDialect, std::move(ids)));
  };
}
template <SqlSide S>
auto archived_remover(bool with_history) {
  // The flag is copied for the same reason; `ids` belongs to the remover, so the span that
  // delete_archived_jobs takes of it stays valid for the whole call.
  return [with_history](typename S::Connection& conn, std::vector<std::string> ids) {
    return delete_archived_jobs<S>(conn, ids, with_history);
  };
}

// ---- The batches -------------------------------------------------------------------------------
// Dead letters that failed before `cutoff`, of the namespace when given, time to live or not.
template <SqlSide S>
Result<std::int64_t> purge_dead_batch(const S& side, const std::optional<std::string>& namespace_name,
                                      std::int64_t cutoff) {
  // The select's limit has to equal the loop's threshold for a short batch. 1,200 matching rows go
  // as 500, 500 and 200, and the 200 ends the loop; with a smaller limit the first batch would
  // already look short and the rest would stay. Exactly 1,000 rows cost a third, empty batch.
  return id_batch(side, sql::select_dead_letter_ids_failed_before(S::kDialect, cutoff, namespace_name, kPurgeBatchRows),
                  delete_ids_with<S>(sql::delete_dead_letter_by_ids));
}
// The window pass of purge_dead_with_ttl: it leaves rows with their own time to live to
// purge_dead_ttl_batch, so a long one outlasts the general cutoff.
template <SqlSide S>
Result<std::int64_t> purge_dead_before_batch(const S& side, std::int64_t cutoff) {
  return id_batch(side, sql::select_dead_letter_ids_no_ttl_before(S::kDialect, cutoff, kPurgeBatchRows),
                  delete_ids_with<S>(sql::delete_dead_letter_by_ids));
}
template <SqlSide S>
Result<std::int64_t> purge_dead_ttl_batch(const S& side, std::int64_t now) {
  return id_batch(side, sql::select_dead_letter_ids_ttl_expired(S::kDialect, now, kPurgeBatchRows),
                  delete_ids_with<S>(sql::delete_dead_letter_by_ids));
}
// The limit comes from trim_in_batches instead of being kPurgeBatchRows, so the last batch takes
// just the remaining surplus and does not cut into the quota.
template <SqlSide S>
Result<std::int64_t> trim_dead_batch(const S& side, const std::optional<std::string>& namespace_name,
                                     std::int64_t limit) {
  return id_batch(side, sql::select_dead_letter_ids_oldest_in_namespace(S::kDialect, namespace_name, limit),
                  delete_ids_with<S>(sql::delete_dead_letter_by_ids));
}
// Completed archived jobs that finished before `cutoff`, with their history.
template <SqlSide S>
Result<std::int64_t> purge_completed_batch(const S& side, std::int64_t cutoff) {
  // Unlike the two batches below, this one filters on the Complete status and removes the jobs'
  // errors, log lines and metrics with them.
  return id_batch(side,
                  sql::select_archived_ids_by_status_before(S::kDialect, static_cast<std::int32_t>(JobStatus::Complete),
                                                            cutoff, kPurgeBatchRows),
                  archived_remover<S>(true));
}
template <SqlSide S>
Result<std::int64_t> purge_completed_before_batch(const S& side, std::int64_t cutoff) {
  return id_batch(side, sql::select_archived_ids_no_ttl_before(S::kDialect, cutoff, kPurgeBatchRows),
                  archived_remover<S>(false));
}
template <SqlSide S>
Result<std::int64_t> purge_completed_ttl_batch(const S& side, std::int64_t now) {
  return id_batch(side, sql::select_archived_ids_ttl_expired(S::kDialect, now, kPurgeBatchRows),
                  archived_remover<S>(false));
}
template <SqlSide S>
Result<std::int64_t> trim_archived_batch(const S& side, const std::optional<std::string>& namespace_name,
                                         std::int64_t limit) {
  return id_batch(side, sql::select_archived_ids_oldest(S::kDialect, namespace_name, limit),
                  archived_remover<S>(false));
}
template <SqlSide S>
Result<std::int64_t> purge_task_logs_batch(const S& side, std::int64_t cutoff) {
  return id_batch(side, sql::select_task_log_ids_before(S::kDialect, cutoff, kPurgeBatchRows),
                  delete_ids_with<S>(sql::delete_task_logs_by_ids));
}
template <SqlSide S>
Result<std::int64_t> purge_metrics_batch(const S& side, std::int64_t cutoff) {
  return id_batch(side, sql::select_task_metric_ids_before(S::kDialect, cutoff, kPurgeBatchRows),
                  delete_ids_with<S>(sql::delete_task_metrics_by_ids));
}
template <SqlSide S>
Result<std::int64_t> purge_job_errors_batch(const S& side, std::int64_t cutoff) {
  return id_batch(side, sql::select_job_error_ids_before(S::kDialect, cutoff, kPurgeBatchRows),
                  delete_ids_with<S>(sql::delete_job_errors_by_ids));
}
// Audit records of a namespace before `cutoff`, of one access kind when given.
template <SqlSide S>
Result<std::int64_t> purge_audit_batch(const S& side, const std::string& namespace_name, std::int64_t cutoff,
                                       const std::optional<std::string>& access) {
  // An empty `access` puts no condition on the access kind; the first pass of purge_audit_log
  // relies on that.
  return id_batch(side, sql::select_audit_log_ids_before(S::kDialect, namespace_name, cutoff, access, kPurgeBatchRows),
                  delete_ids_with<S>(sql::delete_audit_log_by_ids));
}

// ---- The loops ---------------------------------------------------------------------------------
template <SqlSide S>
Result<std::uint64_t> purge_dead(const S& side, const std::optional<std::string>& namespace_name, std::int64_t cutoff) {
  // The cutoff stays fixed while the batches repeat, so the set of rows to delete does not creep
  // forward during the loop. One call removes at most 200 batches of 500, or 100,000 rows.
  return purge_in_batches([&] { return purge_dead_batch(side, namespace_name, cutoff); });
}
template <SqlSide S>
Result<std::uint64_t> purge_completed(const S& side, std::int64_t cutoff) {
  return purge_in_batches([&] { return purge_completed_batch(side, cutoff); });
}
template <SqlSide S>
Result<std::uint64_t> purge_task_logs(const S& side, std::int64_t cutoff) {
  return purge_in_batches([&] { return purge_task_logs_batch(side, cutoff); });
}
template <SqlSide S>
Result<std::uint64_t> purge_metrics(const S& side, std::int64_t cutoff) {
  return purge_in_batches([&] { return purge_metrics_batch(side, cutoff); });
}
template <SqlSide S>
Result<std::uint64_t> purge_job_errors(const S& side, std::int64_t cutoff) {
  return purge_in_batches([&] { return purge_job_errors_batch(side, cutoff); });
}

// The two audit passes of a namespace: every record before cutoffs.all, then the "read" records
// before cutoffs.read; the sum of both.
template <SqlSide S>
Result<std::uint64_t> purge_audit_log(const S& side, const std::string& namespace_name, const AuditCutoffs& cutoffs) {
  // The first pass's deletions are committed before the second selects, so a record older than
  // both cutoffs is counted once. With `all` at 1000 and `read` at 5000, a "read" record from 800
  // goes here and one from 3000 in the second pass, while another kind from 3000 stays.
  const std::uint64_t every =
      TRY(purge_in_batches([&] { return purge_audit_batch(side, namespace_name, cutoffs.all, std::nullopt); }));
  // An error here returns without the first pass's count, though the rows that pass deleted stay
  // deleted.
  const std::uint64_t reads =
      TRY(purge_in_batches([&] { return purge_audit_batch(side, namespace_name, cutoffs.read, "read"); }));
  return every + reads;
}

template <SqlSide S>
Result<std::uint64_t> purge_dead_with_ttl(const S& side, const std::optional<std::int64_t>& cutoff, std::int64_t now) {
  // Each pass has its own batch cap, so a large backlog in the window pass does not keep expired
  // rows from being purged. `now` is the same for the whole call; rows that expire meanwhile wait
  // for the next one.
  return purge_window_then_ttl(
      cutoff, [&](std::int64_t c) { return purge_dead_before_batch(side, c); },
      [&] { return purge_dead_ttl_batch(side, now); });
}
template <SqlSide S>
Result<std::uint64_t> purge_completed_with_ttl(const S& side, const std::optional<std::int64_t>& cutoff,
                                               std::int64_t now) {
  return purge_window_then_ttl(
      cutoff, [&](std::int64_t c) { return purge_completed_before_batch(side, c); },
      [&] { return purge_completed_ttl_batch(side, now); });
}

// The row quotas: the oldest rows of a namespace (rows without one when none is given) beyond
// `max_rows` (a negative quota counts as 0).
template <SqlSide S>
Result<std::uint64_t> trim_archived_over(const S& side, const std::optional<std::string>& namespace_name,
                                         std::int64_t max_rows) {
  // The count is taken once, before the first write batch. Rows archived after it are not part of
  // the surplus and wait for the next call.
  const std::int64_t rows = TRY(side.read([&](typename S::Connection& conn) {
    return S::count(conn, sql::count_archived_in_namespace(S::kDialect, namespace_name));
  }));
  // 1,730 rows under a quota of 1,000 leave a surplus of 730, deleted with limits of 500 and then
  // 230. At or below the quota the difference is zero or negative and no batch runs.
  return trim_in_batches(rows - std::max<std::int64_t>(max_rows, 0),
                         [&](std::int64_t limit) { return trim_archived_batch(side, namespace_name, limit); });
}
template <SqlSide S>
Result<std::uint64_t> trim_dead_over(const S& side, const std::optional<std::string>& namespace_name,
                                     std::int64_t max_rows) {
  const std::int64_t rows = TRY(side.read([&](typename S::Connection& conn) {
    return S::count(conn, sql::count_dead_letters_in_namespace(S::kDialect, namespace_name));
  }));
  // Clamping the quota keeps the surplus within the rows that exist: 40 rows with a quota of -5
  // give 40, not 45.
  return trim_in_batches(rows - std::max<std::int64_t>(max_rows, 0),
                         [&](std::int64_t limit) { return trim_dead_batch(side, namespace_name, limit); });
}

// What purge_completed_with_ttl, purge_dead_with_ttl and the three history purges would remove
// with these cutoffs, counted without deleting.
template <SqlSide S>
Result<RetentionCounts> dry_run(const S& side, const RetentionCutoffs& cutoffs) {
  constexpr SqlDialect d = S::kDialect;
  return side.read([&](typename S::Connection& conn) -> Result<RetentionCounts> {
    auto count = [&](const sql::Rendered& statement) { return S::count(conn, statement); };
    RetentionCounts out;
    // The two counts add up as the two purge passes do: rows without their own time to live by the
    // cutoff, when there is one, then expired rows in any case. No row falls under both.
    if (cutoffs.archived_jobs)
      out.archived_jobs = TRY(count(sql::count_archived_no_ttl_before(d, *cutoffs.archived_jobs)));
    out.archived_jobs += TRY(count(sql::count_archived_ttl_expired(d, cutoffs.now)));
    if (cutoffs.dead_letter)
      out.dead_letter = TRY(count(sql::count_dead_letter_no_ttl_before(d, *cutoffs.dead_letter)));
    out.dead_letter += TRY(count(sql::count_dead_letter_ttl_expired(d, cutoffs.now)));
    // A history table without a cutoff is not queried and its field keeps its initial value. The
    // counts carry no batch limit, so they can exceed what one purge call removes: 250,000 old log
    // lines are reported in full, but take three calls to delete.
    if (cutoffs.task_logs) out.task_logs = TRY(count(sql::count_task_logs_before(d, *cutoffs.task_logs)));
    if (cutoffs.task_metrics) out.task_metrics = TRY(count(sql::count_task_metrics_before(d, *cutoffs.task_metrics)));
    if (cutoffs.job_errors) out.job_errors = TRY(count(sql::count_job_errors_before(d, *cutoffs.job_errors)));
    return out;
  });
}

}  // namespace tarvok::retention
