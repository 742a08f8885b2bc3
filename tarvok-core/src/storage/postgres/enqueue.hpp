#pragma once
// How PostgreSQL writes the rows of a new job or batch (each in one round trip), for the enqueues
// written once for both SQL backends (sql_common/enqueue.hpp), and the batch enqueues with a
// further step of the caller's inside their transaction. PostgreSQL schedulers poll: nothing here
// wakes one.
#include "storage/postgres/backend_only.hpp"

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/new_job.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/postgres/store.hpp"
#include "storage/sql_common/row_converters.hpp"

namespace tarvok {

// ---- Steps of the transactions ----------------------------------------------------------------
// The jobs row, then one job_dependencies row per entry of `depends_on`, in order. With
// dependencies, inside the caller's transaction (they travel in one round trip); alone, the insert
// may run in autocommit.
Result<void> pg_insert_job(PgConnection& conn, const Job& job, std::span<const std::string> depends_on);
// Inside the caller's transaction: the batch's jobs rows in multi-row chunks, then its
// job_dependencies rows in request order, all in one round trip.
Result<void> pg_insert_batch(PgConnection& conn, const NewJobBatch& batch);

}  // namespace tarvok
