#include "storage/postgres/job_reads.hpp"

#include <algorithm>

#include "storage/postgres/rows.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/dependencies.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Postgres;
using sql::PgRowReader;

bool status_is_live(std::int32_t code) {
  return code == job_status_code(JobStatus::Pending) || code == job_status_code(JobStatus::Running);
}

std::int64_t* stats_slot(QueueStats& stats, std::int32_t status) {
  switch (status) {
    case 0:
      return &stats.pending;
    case 1:
      return &stats.running;
    case 2:
      return &stats.completed;
    case 3:
      return &stats.failed;
    case 4:
      return &stats.dead;
    case 5:
      return &stats.cancelled;
    default:
      return nullptr;
  }
}

Result<QueueStats> status_stats(const PostgresStorage& storage, const sql::Rendered& live,
                                const sql::Rendered& archived) {
  return with_pg_connection(storage, [&](PgConnection& conn) -> Result<QueueStats> {
    QueueStats stats;
    for (const sql::Rendered* statement : {&live, &archived}) {
      auto rows = TRY(sql::pg_query_rows<sql::StatusCountRow>(
          conn, *statement, [](PgRowReader& r) { return sql::read_status_count_row(r); }));
      // A status can be in both tables (a finished job not yet swept), so the halves add up.
      for (const auto& row : rows) {
        if (auto* slot = stats_slot(stats, row.status)) *slot += row.count;
      }
    }
    return stats;
  });
}

// Runs `read` only when the job is visible in the namespace (always without one).
template <class T, class F>
Result<std::vector<T>> if_job_visible(const PostgresStorage& storage, const std::string& job_id,
                                      const std::optional<std::string>& namespace_name, F&& read) {
  if (namespace_name && !TRY(pg_get_job(storage, job_id, namespace_name))) return std::vector<T>();
  return with_pg_connection(storage, std::forward<F>(read));
}

void sort_newest_created_first(std::vector<Job>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
}

}  // namespace

Result<std::optional<Job>> pg_get_job(const PostgresStorage& storage, const std::string& id,
                                      const std::optional<std::string>& namespace_name) {
  auto job = TRY(with_pg_connection(storage, [&](PgConnection& conn) -> Result<std::optional<Job>> {
    if (auto live = TRY(pg_load_job(conn, id))) return live;
    return pg_query_one<Job>(conn, sql::select_archived_job_by_id(kDialect, id), [](PgRowReader& r) {
      return sql::read_job_columns(r, sql::JobColumns{.blobs = true, .live = false});
    });
  }));
  if (job && namespace_name && job->namespace_ != namespace_name) return std::optional<Job>();
  return job;
}

Result<std::vector<Job>> pg_list_jobs_live(const PostgresStorage& storage, const JobListFilter& filter,
                                           std::int64_t limit, std::int64_t offset) {
  return with_pg_connection(storage, [&](PgConnection& conn) {
    return pg_query_jobs_no_blobs(conn, sql::list_jobs_live(kDialect, filter, limit, offset));
  });
}

Result<std::vector<Job>> pg_list_jobs_archived(const PostgresStorage& storage, const JobListFilter& filter,
                                               std::int64_t limit, std::int64_t offset) {
  return with_pg_connection(storage, [&](PgConnection& conn) {
    return pg_query_archived_jobs(conn, sql::select_archived_jobs_page(kDialect, filter, limit, offset), false);
  });
}

Result<std::vector<Job>> pg_list_jobs(const PostgresStorage& storage, const JobListFilter& filter, std::int64_t limit,
                                      std::int64_t offset) {
  if (filter.status) {
    return status_is_live(*filter.status) ? pg_list_jobs_live(storage, filter, limit, offset)
                                          : pg_list_jobs_archived(storage, filter, limit, offset);
  }
  // Negative values never reach here from the API; treat them as empty so the window arithmetic
  // below cannot wrap.
  limit = std::max<std::int64_t>(limit, 0);
  offset = std::max<std::int64_t>(offset, 0);
  const std::int64_t fetch = saturating_add(limit, offset);
  std::vector<Job> jobs = TRY(pg_list_jobs_live(storage, filter, fetch, 0));
  std::vector<Job> archived = TRY(pg_list_jobs_archived(storage, filter, fetch, 0));
  std::move(archived.begin(), archived.end(), std::back_inserter(jobs));
  sort_newest_created_first(jobs);
  const auto skip = static_cast<std::size_t>(std::min<std::int64_t>(offset, static_cast<std::int64_t>(jobs.size())));
  jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(skip));
  if (static_cast<std::int64_t>(jobs.size()) > limit) jobs.resize(static_cast<std::size_t>(limit));
  return jobs;
}

Result<std::vector<Job>> pg_list_jobs_after_live(const PostgresStorage& storage, const JobListFilter& filter,
                                                 std::int64_t limit, const std::optional<JobListCursor>& cursor) {
  return with_pg_connection(storage, [&](PgConnection& conn) {
    return pg_query_jobs_no_blobs(conn, sql::list_jobs_after_live(kDialect, filter, limit, cursor));
  });
}

Result<std::vector<Job>> pg_list_jobs_after_archived(const PostgresStorage& storage, const JobListFilter& filter,
                                                     std::int64_t limit, const std::optional<JobListCursor>& cursor) {
  return with_pg_connection(storage, [&](PgConnection& conn) {
    return pg_query_archived_jobs(conn, sql::select_archived_jobs_after(kDialect, filter, cursor, limit), false);
  });
}

Result<std::vector<Job>> pg_list_jobs_after(const PostgresStorage& storage, const JobListFilter& filter,
                                            std::int64_t limit, const std::optional<JobListCursor>& cursor) {
  if (limit < 1) return std::vector<Job>();
  if (filter.status) {
    return status_is_live(*filter.status) ? pg_list_jobs_after_live(storage, filter, limit, cursor)
                                          : pg_list_jobs_after_archived(storage, filter, limit, cursor);
  }
  std::vector<Job> jobs = TRY(pg_list_jobs_after_live(storage, filter, limit, cursor));
  std::vector<Job> archived = TRY(pg_list_jobs_after_archived(storage, filter, limit, cursor));
  std::move(archived.begin(), archived.end(), std::back_inserter(jobs));
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
  if (static_cast<std::int64_t>(jobs.size()) > limit) jobs.resize(static_cast<std::size_t>(limit));
  return jobs;
}

Result<std::vector<Job>> pg_list_archived(const PostgresStorage& storage, std::int64_t limit, std::int64_t offset,
                                          const std::optional<std::string>& namespace_name) {
  return with_pg_connection(storage, [&](PgConnection& conn) {
    return pg_query_archived_jobs(conn, sql::select_archived_listing(kDialect, namespace_name, limit, offset), false);
  });
}

Result<std::vector<Job>> pg_list_archived_after(const PostgresStorage& storage, std::int64_t limit,
                                                const std::optional<JobListCursor>& cursor,
                                                const std::optional<std::string>& namespace_name) {
  if (limit < 1) return std::vector<Job>();
  return with_pg_connection(storage, [&](PgConnection& conn) {
    return pg_query_archived_jobs(conn, sql::select_archived_listing_after(kDialect, namespace_name, cursor, limit),
                                  false);
  });
}

Result<QueueStats> pg_stats(const PostgresStorage& storage, const std::optional<std::string>& namespace_name) {
  if (namespace_name) {
    return status_stats(storage, sql::select_job_status_counts_in_namespace(kDialect, *namespace_name),
                        sql::select_archived_status_counts_in_namespace(kDialect, *namespace_name));
  }
  return status_stats(storage, sql::select_job_status_counts(kDialect), sql::select_archived_status_counts(kDialect));
}

Result<QueueStats> pg_stats_by_queue(const PostgresStorage& storage, const std::string& queue,
                                     const std::optional<std::string>& namespace_name) {
  if (namespace_name) {
    return status_stats(storage, sql::select_job_status_counts_by_queue_namespace(kDialect, queue, *namespace_name),
                        sql::select_archived_status_counts_by_queue_namespace(kDialect, queue, *namespace_name));
  }
  return status_stats(storage, sql::select_job_status_counts_by_queue(kDialect, queue),
                      sql::select_archived_status_counts_by_queue(kDialect, queue));
}

Result<std::unordered_map<std::string, QueueStats>> pg_stats_all_queues(
    const PostgresStorage& storage, const std::optional<std::string>& namespace_name) {
  const auto live = namespace_name ? sql::select_job_queue_status_counts_in_namespace(kDialect, *namespace_name)
                                   : sql::select_job_queue_status_counts(kDialect);
  const auto archived = namespace_name
                            ? sql::select_archived_queue_status_counts_in_namespace(kDialect, *namespace_name)
                            : sql::select_archived_queue_status_counts(kDialect);
  return with_pg_connection(storage, [&](PgConnection& conn) -> Result<std::unordered_map<std::string, QueueStats>> {
    std::unordered_map<std::string, QueueStats> out;
    for (const sql::Rendered* statement : {&live, &archived}) {
      auto rows = TRY(sql::pg_query_rows<sql::QueueStatusCountRow>(
          conn, *statement, [](PgRowReader& r) { return sql::read_queue_status_count_row(r); }));
      for (const auto& row : rows) {
        QueueStats& stats = out[row.queue];  // a queue appears even when its only status is unknown
        if (auto* slot = stats_slot(stats, row.status)) *slot += row.count;
      }
    }
    return out;
  });
}

Result<std::int64_t> pg_count_by_status_in_namespace(const PostgresStorage& storage,
                                                     const std::optional<std::string>& namespace_name,
                                                     std::int32_t status) {
  const auto as_status = job_status_from_code(status);
  if (!as_status) return 0;  // no job is stored with a code the engine never writes
  return with_pg_connection(storage, [&](PgConnection& conn) {
    return pg_query_count(conn, sql::count_jobs_in_status(kDialect, *as_status, namespace_name));
  });
}

Result<std::int64_t> pg_count_running_for_task(const PostgresStorage& storage, const std::string& task_name,
                                               const std::optional<std::string>& namespace_name) {
  return with_pg_connection(storage, [&](PgConnection& conn) {
    return pg_query_count(conn, sql::count_running_jobs_of_task(kDialect, task_name, namespace_name));
  });
}

Result<std::int64_t> pg_count_pending_by_queue(const PostgresStorage& storage, const std::string& queue) {
  return with_pg_connection(storage, [&](PgConnection& conn) {
    return pg_query_count(conn, sql::count_jobs_by_queue_status(kDialect, queue));
  });
}

Result<std::vector<std::string>> pg_get_dependencies(const PostgresStorage& storage, const std::string& job_id,
                                                     const std::optional<std::string>& namespace_name) {
  return if_job_visible<std::string>(storage, job_id, namespace_name, [&](PgConnection& conn) {
    return pg_query_texts(conn, sql::select_dependencies_of_job(kDialect, job_id));
  });
}

Result<std::vector<std::string>> pg_get_dependents(const PostgresStorage& storage, const std::string& job_id,
                                                   const std::optional<std::string>& namespace_name) {
  return if_job_visible<std::string>(storage, job_id, namespace_name, [&](PgConnection& conn) {
    return pg_query_texts(conn, sql::select_dependents_of_job(kDialect, job_id));
  });
}

Result<std::vector<JobError>> pg_get_job_errors(const PostgresStorage& storage, const std::string& job_id,
                                                const std::optional<std::string>& namespace_name) {
  return if_job_visible<JobError>(storage, job_id, namespace_name, [&](PgConnection& conn) {
    return sql::pg_query_rows<JobError>(conn, sql::select_job_errors_by_job(kDialect, job_id),
                                        [](PgRowReader& r) { return sql::read_job_error(r); });
  });
}

}  // namespace tarvok
