/*
 * Stores the admitted jobs of a batch together with the records of the shed ones. Each entry point
 * first checks the shed reasons, then passes the enqueue a step that records the shed jobs on the
 * enqueue's own connection.
 */
#include "storage/sqlite/shed.hpp"

#include "storage/sqlite/dead_letters.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

// The step holds `shed` and `metadata` by reference and must not outlive them; `now` is copied.
SqliteTxStep record_step(const std::vector<Job>& shed, const std::string& metadata, std::int64_t now) {
  return
      [&shed, &metadata, now](SqliteConnection& conn) { return sqlite_record_shed_jobs_tx(conn, shed, metadata, now); };
}

}  // namespace

Result<std::vector<Job>> sqlite_enqueue_batch_with_shed(const SqliteStorage& storage,
                                                        std::vector<EnqueueRequest> admitted,
                                                        const std::vector<Job>& shed, const std::string& metadata) {
  // Checked before the enqueue is called, so a rejected reason returns with nothing written.
  TRY(check_shed_reasons(shed));
  return sqlite_enqueue_batch_with(storage, std::move(admitted), record_step(shed, metadata, now_ms()));
}

Result<std::vector<UniqueEnqueued>> sqlite_enqueue_unique_batch_with_shed(const SqliteStorage& storage,
                                                                          std::vector<EnqueueRequest> admitted,
                                                                          const std::vector<Job>& shed,
                                                                          const std::string& metadata) {
  TRY(check_shed_reasons(shed));
  return sqlite_enqueue_unique_batch_with(storage, std::move(admitted), record_step(shed, metadata, now_ms()));
}

}  // namespace tarvok
