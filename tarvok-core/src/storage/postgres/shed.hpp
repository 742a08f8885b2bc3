#pragma once
// A batch enqueue whose admission shed part of it: the admitted jobs and the dead letters of the
// shed ones are written in one transaction, so both are stored or neither.
#include "storage/postgres/backend_only.hpp"

#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/postgres/enqueue.hpp"
#include "storage/postgres/store.hpp"

namespace tarvok {

// The admitted jobs in request order; `metadata` is each dead letter's metadata.
Result<std::vector<Job>> pg_enqueue_batch_with_shed(const PostgresStorage& storage,
                                                    std::vector<EnqueueRequest> admitted, const std::vector<Job>& shed,
                                                    const std::string& metadata);
Result<std::vector<UniqueEnqueued>> pg_enqueue_unique_batch_with_shed(const PostgresStorage& storage,
                                                                      std::vector<EnqueueRequest> admitted,
                                                                      const std::vector<Job>& shed,
                                                                      const std::string& metadata);

}  // namespace tarvok
