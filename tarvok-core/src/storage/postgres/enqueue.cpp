#include "storage/postgres/enqueue.hpp"

#include <cstddef>
#include <utility>

#include "storage/enqueue_helpers.hpp"
#include "storage/postgres/backend_constants.hpp"
#include "storage/postgres/sql_side.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql_common/enqueue.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

using postgres_backend::kDialect;

// The job_dependencies rows of `job_id`, one per entry of `depends_on`, appended in order.
void append_dependency_rows(std::vector<sql::Rendered>& out, const std::string& job_id,
                            std::span<const std::string> depends_on) {
  for (const std::string& dependency : depends_on)
    out.push_back(sql::insert_job_dependencies(kDialect, new_uuid_v7(), job_id, dependency));
}

}  // namespace

Result<void> pg_insert_job(PgConnection& conn, const Job& job, std::span<const std::string> depends_on) {
  std::vector<sql::Rendered> writes{sql::insert_jobs(kDialect, job, topic_origin_from_notes(job.notes))};
  // Alone, the insert may run in autocommit; with its dependency rows it is in the caller's
  // transaction, and they all go in one round trip.
  if (depends_on.empty()) {
    TRY(sql::pg_execute(conn, writes.front()));
    return {};
  }
  append_dependency_rows(writes, job.id, depends_on);
  TRY(pg_query_in_order(conn, writes));
  return {};
}

Result<void> pg_insert_batch(PgConnection& conn, const NewJobBatch& batch) {
  // Every chunk and dependency row in one round trip: none waits on an answer.
  std::vector<sql::Rendered> writes = sql::insert_jobs_in_chunks_pg(batch.jobs);
  for (std::size_t i = 0; i < batch.jobs.size(); ++i)
    append_dependency_rows(writes, batch.jobs[i].id, batch.depends_on[i]);
  TRY(pg_query_in_order(conn, writes));
  return {};
}

}  // namespace tarvok
