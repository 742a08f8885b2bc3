#pragma once
// Dead-letter listing rows into the shared record, the same for both SQL backends.
#include <vector>

#include "job/job_error.hpp"
#include "storage/sql/statements/dead_letters.hpp"

namespace tarvok {

// Each row as a DeadJobEntry: empty payload, shed as stored, no job_metadata or enqueued_by.
std::vector<DeadJobEntry> dead_rows_to_entries(std::vector<sql::DeadLetterListEntry> rows);

}  // namespace tarvok
