#pragma once
// Jobs an admission sheds: each is written as a jobs row and at once moved to the dead-letter queue
// (dead_letter row with shed = 1, archived row as Dead), so it leaves no live row behind.
#include <cstdint>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// All of `jobs` (each Dead, its error the reason) or none, in one "BEGIN IMMEDIATE" transaction;
// `metadata` becomes each dead letter's metadata. A job without an error is refused before
// anything is written.
Result<void> sqlite_record_shed_jobs(const SqliteStorage& storage, const std::vector<Job>& jobs,
                                     const std::string& metadata);
// The same inside the caller's transaction.
Result<void> sqlite_record_shed_jobs_tx(SqliteConnection& conn, const std::vector<Job>& jobs,
                                        const std::string& metadata, std::int64_t now);

// A batch's admitted requests and its shed jobs in one transaction: both stored, or neither.
Result<std::vector<Job>> sqlite_enqueue_batch_with_shed(const SqliteStorage& storage,
                                                        std::vector<EnqueueRequest> admitted,
                                                        const std::vector<Job>& shed, const std::string& metadata);
Result<std::vector<UniqueEnqueued>> sqlite_enqueue_unique_batch_with_shed(const SqliteStorage& storage,
                                                                          std::vector<EnqueueRequest> admitted,
                                                                          const std::vector<Job>& shed,
                                                                          const std::string& metadata);

}  // namespace tarvok
