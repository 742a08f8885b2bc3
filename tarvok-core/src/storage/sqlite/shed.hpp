#pragma once
// A batch enqueue whose admission shed part of it: the admitted jobs and the dead letters of the
// shed ones are written in one "BEGIN IMMEDIATE" transaction, so both are stored or neither.
#include "storage/sqlite/backend_only.hpp"

#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// The admitted jobs in request order; `metadata` is each dead letter's metadata.
Result<std::vector<Job>> sqlite_enqueue_batch_with_shed(const SqliteStorage& storage,
                                                        std::vector<EnqueueRequest> admitted,
                                                        const std::vector<Job>& shed, const std::string& metadata);
Result<std::vector<UniqueEnqueued>> sqlite_enqueue_unique_batch_with_shed(const SqliteStorage& storage,
                                                                          std::vector<EnqueueRequest> admitted,
                                                                          const std::vector<Job>& shed,
                                                                          const std::string& metadata);

}  // namespace tarvok
