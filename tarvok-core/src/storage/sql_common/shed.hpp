#pragma once
// A batch enqueue whose admission shed part of it, on both SQL backends over a backend's side
// (sql_common/sql_side.hpp): the admitted jobs and the dead letters of the shed ones are written in
// one write transaction, so both are stored or neither.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/records.hpp"
#include "storage/sql_common/enqueue.hpp"
#include "storage/sql_common/settlement.hpp"
#include "storage/sql_common/sql_side.hpp"
#include "util/clock.hpp"

namespace tarvok::shed_enqueue {

// The step the enqueue's transaction runs after its inserts: the shed jobs' dead letters.
template <SqlEnqueueSide S>
enqueue_ops::TxStep<S> record_step(const std::vector<Job>& shed, const std::string& metadata, std::int64_t now) {
  return [&shed, &metadata, now](typename S::Connection& conn) {
    return settlement::record_shed_jobs_tx<S>(conn, shed, metadata, now);
  };
}

// The admitted jobs in request order; `metadata` is each dead letter's metadata. A shed job
// without an error (its dead-letter reason) is refused before anything is written.
template <SqlEnqueueSide S>
Result<std::vector<Job>> enqueue_batch_with_shed(const S& side, std::vector<EnqueueRequest> admitted,
                                                 const std::vector<Job>& shed, const std::string& metadata) {
  TRY(check_shed_reasons(shed));
  return enqueue_ops::enqueue_batch(side, std::move(admitted), record_step<S>(shed, metadata, now_ms()));
}

template <SqlEnqueueSide S>
Result<std::vector<UniqueEnqueued>> enqueue_unique_batch_with_shed(const S& side, std::vector<EnqueueRequest> admitted,
                                                                   const std::vector<Job>& shed,
                                                                   const std::string& metadata) {
  TRY(check_shed_reasons(shed));
  return enqueue_ops::enqueue_unique_batch(side, std::move(admitted), record_step<S>(shed, metadata, now_ms()));
}

}  // namespace tarvok::shed_enqueue
