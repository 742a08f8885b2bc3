/*
 * Holds the batch loops' warning outside their templates, so purge.hpp needs no logging header.
 */
#include "storage/sql_common/purge.hpp"

#include "util/log.hpp"

namespace tarvok {

void log_purge_cap(std::uint64_t total) {
  logf(LogLevel::Warn, "tarvok_core::storage::sql_common::purge",
       "purge sweep stopped at the {}-batch cap after {} rows; the backlog resumes next tick", kPurgeBatchCap, total);
}

}  // namespace tarvok
