/*
 * Turns a dead-letter row into a new job by way of a job request.
 */
#include "storage/sql_common/admin_ops.hpp"

#include <limits>

#include "job/job_error.hpp"
#include "json/value.hpp"

namespace tarvok {

Job dead_letter_retry_job(const sql::DeadLetterRow& entry, std::int64_t now) {
  return new_job_from_request(dead_letter_retry_request(entry, now));
}

}  // namespace tarvok
