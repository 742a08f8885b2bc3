/*
 * Adds the recording of shed jobs to the plain and the unique batch enqueue. Each function checks
 * the shed reasons, then passes the recording as a step that the enqueue runs on its own
 * connection, which is what joins both writes in one transaction.
 */
#include "storage/postgres/shed.hpp"

#include "storage/enqueue_helpers.hpp"
#include "storage/postgres/settlement.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

// The jobs and the metadata are captured by reference, so the step must not outlive the caller's
// arguments; the time is copied.
PgTxStep record_step(const std::vector<Job>& shed, const std::string& metadata, std::int64_t now) {
  return [&shed, &metadata, now](PgConnection& conn) { return pg_record_shed_jobs_tx(conn, shed, metadata, now); };
}

}  // namespace

Result<std::vector<Job>> pg_enqueue_batch_with_shed(const PostgresStorage& storage,
                                                    std::vector<EnqueueRequest> admitted, const std::vector<Job>& shed,
                                                    const std::string& metadata) {
  // A bad reason returns here, before any job is enqueued.
  TRY(check_shed_reasons(shed));
  return pg_enqueue_batch_with(storage, std::move(admitted), record_step(shed, metadata, now_ms()));
}

Result<std::vector<UniqueEnqueued>> pg_enqueue_unique_batch_with_shed(const PostgresStorage& storage,
                                                                      std::vector<EnqueueRequest> admitted,
                                                                      const std::vector<Job>& shed,
                                                                      const std::string& metadata) {
  TRY(check_shed_reasons(shed));
  return pg_enqueue_unique_batch_with(storage, std::move(admitted), record_step(shed, metadata, now_ms()));
}

}  // namespace tarvok
