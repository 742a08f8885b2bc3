#pragma once
// The read-only operations over jobs of both SQL backends, written once over a backend's side
// (sql_common/sql_side.hpp): one job, listings by offset and by keyset cursor (live, archived, or
// both merged), the archive listings, statistics, counts, and a job's dependencies, dependents and
// errors. Each statement runs in autocommit on one checked-out connection (side.read); an absent
// namespace means every namespace unless an operation says otherwise.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/job_error.hpp"
#include "storage/records.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/dependencies.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/job_filters.hpp"
#include "storage/sql/statements/job_row.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql_common/sql_side.hpp"
#include "util/clock.hpp"

namespace tarvok::job_reads {

// Pending and Running are the codes only the live table holds.
bool status_is_live(std::int32_t code);
// The counter of `stats` that `status` adds to; none for a code the engine never writes.
std::int64_t* stats_slot(QueueStats& stats, std::int32_t status);
// The window [offset, offset + limit) of `live` and `archived` merged newest created first, live
// rows first on equal times; both must hold at least their first limit + offset rows.
std::vector<Job> merged_offset_window(std::vector<Job> live, std::vector<Job> archived, std::int64_t limit,
                                      std::int64_t offset);
// The first `limit` rows of `live` and `archived` merged by (created_at DESC, id DESC).
std::vector<Job> merged_keyset_page(std::vector<Job> live, std::vector<Job> archived, std::int64_t limit);

// The live job, else the archived one; none when neither exists or it is not of `namespace_name`.
template <SqlSide S>
Result<std::optional<Job>> get_job(const S& side, const std::string& id,
                                   const std::optional<std::string>& namespace_name) {
  auto job = TRY(side.read([&](typename S::Connection& conn) -> Result<std::optional<Job>> {
    if (auto live = TRY(S::load_job(conn, id))) return live;
    return S::template one<Job>(conn, sql::select_archived_job_by_id(S::kDialect, id), [](auto& r) {
      return sql::read_job_columns(r, sql::JobColumns{.blobs = true, .live = false});
    });
  }));
  if (job && namespace_name && job->namespace_ != namespace_name) return std::optional<Job>();
  return job;
}

// Newest created first; listed jobs carry no payload and no result. A status picks the one table
// that can hold it; without one both are read and merged, live rows first on equal times.
template <SqlSide S>
Result<std::vector<Job>> list_jobs_live(const S& side, const JobListFilter& filter, std::int64_t limit,
                                        std::int64_t offset) {
  return side.read([&](typename S::Connection& conn) {
    return S::jobs_no_blobs(conn, sql::list_jobs_live(S::kDialect, filter, limit, offset));
  });
}
template <SqlSide S>
Result<std::vector<Job>> list_jobs_archived(const S& side, const JobListFilter& filter, std::int64_t limit,
                                            std::int64_t offset) {
  return side.read([&](typename S::Connection& conn) {
    return S::archived_jobs(conn, sql::select_archived_jobs_page(S::kDialect, filter, limit, offset), false);
  });
}
template <SqlSide S>
Result<std::vector<Job>> list_jobs(const S& side, const JobListFilter& filter, std::int64_t limit,
                                   std::int64_t offset) {
  if (filter.status) {
    return status_is_live(*filter.status) ? list_jobs_live(side, filter, limit, offset)
                                          : list_jobs_archived(side, filter, limit, offset);
  }
  // Negative values never reach here from the API; treat them as empty so the window arithmetic
  // cannot wrap.
  limit = std::max<std::int64_t>(limit, 0);
  offset = std::max<std::int64_t>(offset, 0);
  const std::int64_t fetch = saturating_add(limit, offset);
  std::vector<Job> live = TRY(list_jobs_live(side, filter, fetch, 0));
  std::vector<Job> archived = TRY(list_jobs_archived(side, filter, fetch, 0));
  return merged_offset_window(std::move(live), std::move(archived), limit, offset);
}

// Keyset pages ordered by (created_at DESC, id DESC), strictly after the cursor.
template <SqlSide S>
Result<std::vector<Job>> list_jobs_after_live(const S& side, const JobListFilter& filter, std::int64_t limit,
                                              const std::optional<JobListCursor>& cursor) {
  return side.read([&](typename S::Connection& conn) {
    return S::jobs_no_blobs(conn, sql::list_jobs_after_live(S::kDialect, filter, limit, cursor));
  });
}
template <SqlSide S>
Result<std::vector<Job>> list_jobs_after_archived(const S& side, const JobListFilter& filter, std::int64_t limit,
                                                  const std::optional<JobListCursor>& cursor) {
  return side.read([&](typename S::Connection& conn) {
    return S::archived_jobs(conn, sql::select_archived_jobs_after(S::kDialect, filter, cursor, limit), false);
  });
}
template <SqlSide S>
Result<std::vector<Job>> list_jobs_after(const S& side, const JobListFilter& filter, std::int64_t limit,
                                         const std::optional<JobListCursor>& cursor) {
  if (limit < 1) return std::vector<Job>();
  if (filter.status) {
    return status_is_live(*filter.status) ? list_jobs_after_live(side, filter, limit, cursor)
                                          : list_jobs_after_archived(side, filter, limit, cursor);
  }
  std::vector<Job> live = TRY(list_jobs_after_live(side, filter, limit, cursor));
  std::vector<Job> archived = TRY(list_jobs_after_archived(side, filter, limit, cursor));
  return merged_keyset_page(std::move(live), std::move(archived), limit);
}

// Archived jobs, newest completed first; the cursor is (completed_at, id).
template <SqlSide S>
Result<std::vector<Job>> list_archived(const S& side, std::int64_t limit, std::int64_t offset,
                                       const std::optional<std::string>& namespace_name) {
  return side.read([&](typename S::Connection& conn) {
    return S::archived_jobs(conn, sql::select_archived_listing(S::kDialect, namespace_name, limit, offset), false);
  });
}
template <SqlSide S>
Result<std::vector<Job>> list_archived_after(const S& side, std::int64_t limit,
                                             const std::optional<JobListCursor>& cursor,
                                             const std::optional<std::string>& namespace_name) {
  if (limit < 1) return std::vector<Job>();
  return side.read([&](typename S::Connection& conn) {
    return S::archived_jobs(conn, sql::select_archived_listing_after(S::kDialect, namespace_name, cursor, limit),
                            false);
  });
}

// Counts over both tables; a status present in both adds its live and archived counts.
template <SqlSide S>
Result<QueueStats> status_stats(const S& side, const sql::Rendered& live, const sql::Rendered& archived) {
  return side.read([&](typename S::Connection& conn) -> Result<QueueStats> {
    QueueStats stats;
    for (const sql::Rendered* statement : {&live, &archived}) {
      auto rows = TRY(S::template rows<sql::StatusCountRow>(conn, *statement,
                                                            [](auto& r) { return sql::read_status_count_row(r); }));
      // A status can be in both tables (a finished job not yet swept), so the halves add up.
      for (const auto& row : rows) {
        if (auto* slot = stats_slot(stats, row.status)) *slot += row.count;
      }
    }
    return stats;
  });
}
template <SqlSide S>
Result<QueueStats> stats(const S& side, const std::optional<std::string>& namespace_name) {
  constexpr SqlDialect d = S::kDialect;
  if (namespace_name) {
    return status_stats(side, sql::select_job_status_counts_in_namespace(d, *namespace_name),
                        sql::select_archived_status_counts_in_namespace(d, *namespace_name));
  }
  return status_stats(side, sql::select_job_status_counts(d), sql::select_archived_status_counts(d));
}
template <SqlSide S>
Result<QueueStats> stats_by_queue(const S& side, const std::string& queue,
                                  const std::optional<std::string>& namespace_name) {
  constexpr SqlDialect d = S::kDialect;
  if (namespace_name) {
    return status_stats(side, sql::select_job_status_counts_by_queue_namespace(d, queue, *namespace_name),
                        sql::select_archived_status_counts_by_queue_namespace(d, queue, *namespace_name));
  }
  return status_stats(side, sql::select_job_status_counts_by_queue(d, queue),
                      sql::select_archived_status_counts_by_queue(d, queue));
}
template <SqlSide S>
Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(const S& side,
                                                                     const std::optional<std::string>& namespace_name) {
  constexpr SqlDialect d = S::kDialect;
  const auto live = namespace_name ? sql::select_job_queue_status_counts_in_namespace(d, *namespace_name)
                                   : sql::select_job_queue_status_counts(d);
  const auto archived = namespace_name ? sql::select_archived_queue_status_counts_in_namespace(d, *namespace_name)
                                       : sql::select_archived_queue_status_counts(d);
  return side.read([&](typename S::Connection& conn) -> Result<std::unordered_map<std::string, QueueStats>> {
    std::unordered_map<std::string, QueueStats> out;
    for (const sql::Rendered* statement : {&live, &archived}) {
      auto rows = TRY(S::template rows<sql::QueueStatusCountRow>(
          conn, *statement, [](auto& r) { return sql::read_queue_status_count_row(r); }));
      for (const auto& row : rows) {
        QueueStats& stats = out[row.queue];  // a queue appears even when its only status is unknown
        if (auto* slot = stats_slot(stats, row.status)) *slot += row.count;
      }
    }
    return out;
  });
}

// Live jobs in `status`; without a namespace only the jobs without one.
template <SqlSide S>
Result<std::int64_t> count_by_status_in_namespace(const S& side, const std::optional<std::string>& namespace_name,
                                                  std::int32_t status) {
  const auto as_status = job_status_from_code(status);
  if (!as_status) return 0;  // no job is stored with a code the engine never writes
  return side.read([&](typename S::Connection& conn) {
    return S::count(conn, sql::count_jobs_in_status(S::kDialect, *as_status, namespace_name));
  });
}
template <SqlSide S>
Result<std::int64_t> count_running_for_task(const S& side, const std::string& task_name,
                                            const std::optional<std::string>& namespace_name) {
  return side.read([&](typename S::Connection& conn) {
    return S::count(conn, sql::count_running_jobs_of_task(S::kDialect, task_name, namespace_name));
  });
}
// The Running count of stats_by_queue, from its live statement alone.
template <SqlSide S>
Result<std::int64_t> count_running_in_queue(const S& side, const std::string& queue,
                                            const std::optional<std::string>& namespace_name) {
  constexpr SqlDialect d = S::kDialect;
  const auto live = namespace_name ? sql::select_job_status_counts_by_queue_namespace(d, queue, *namespace_name)
                                   : sql::select_job_status_counts_by_queue(d, queue);
  return side.read([&](typename S::Connection& conn) -> Result<std::int64_t> {
    auto rows =
        TRY(S::template rows<sql::StatusCountRow>(conn, live, [](auto& r) { return sql::read_status_count_row(r); }));
    std::int64_t running = 0;
    for (const auto& row : rows) running += row.status == job_status_code(JobStatus::Running) ? row.count : 0;
    return running;
  });
}
template <SqlSide S>
Result<std::int64_t> count_pending_by_queue(const S& side, const std::string& queue) {
  return side.read([&](typename S::Connection& conn) {
    return S::count(conn, sql::count_jobs_by_queue_status(S::kDialect, queue));
  });
}

// Runs `read` only when the job is visible in the namespace (always without one).
template <class T, SqlSide S, class F>
Result<std::vector<T>> if_job_visible(const S& side, const std::string& job_id,
                                      const std::optional<std::string>& namespace_name, F&& read) {
  if (namespace_name && !TRY(get_job(side, job_id, namespace_name))) return std::vector<T>();
  return side.read(std::forward<F>(read));
}

// With a namespace, a job not found in it has no dependencies, dependents or errors.
template <SqlSide S>
Result<std::vector<std::string>> get_dependencies(const S& side, const std::string& job_id,
                                                  const std::optional<std::string>& namespace_name) {
  return if_job_visible<std::string>(side, job_id, namespace_name, [&](typename S::Connection& conn) {
    return S::texts(conn, sql::select_dependencies_of_job(S::kDialect, job_id));
  });
}
template <SqlSide S>
Result<std::vector<std::string>> get_dependents(const S& side, const std::string& job_id,
                                                const std::optional<std::string>& namespace_name) {
  return if_job_visible<std::string>(side, job_id, namespace_name, [&](typename S::Connection& conn) {
    return S::texts(conn, sql::select_dependents_of_job(S::kDialect, job_id));
  });
}
template <SqlSide S>
Result<std::vector<JobError>> get_job_errors(const S& side, const std::string& job_id,
                                             const std::optional<std::string>& namespace_name) {
  return if_job_visible<JobError>(side, job_id, namespace_name, [&](typename S::Connection& conn) {
    return S::template rows<JobError>(conn, sql::select_job_errors_by_job(S::kDialect, job_id),
                                      [](auto& r) { return sql::read_job_error(r); });
  });
}

}  // namespace tarvok::job_reads
