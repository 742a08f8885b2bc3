#include "storage/sqlite/workers.hpp"

#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sqlite/backend_constants.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {
using sqlite_backend::kDialect;
}  // namespace

Result<std::vector<std::string>> sqlite_reap_stale_workers(const SqliteStorage& storage) {
  return sqlite_reap_stale_workers_at(storage, now_ms());
}

Result<std::vector<std::string>> sqlite_reap_stale_workers_at(const SqliteStorage& storage, std::int64_t now) {
  const std::int64_t cutoff = saturating_sub(now, sql::kWorkerLivenessMs);
  // Read and delete under the write lock, so the ids reported are exactly the rows removed: a
  // heartbeat cannot land between the two statements.
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<std::vector<std::string>> {
    std::vector<std::string> stale = TRY(sqlite_query_texts(conn, sql::select_stale_worker_ids(kDialect, cutoff)));
    for (const auto& chunk : chunk_ids(stale)) {
      TRY(sql::sqlite_execute(conn, sql::delete_workers_stale(kDialect, chunk, cutoff)));
    }
    return stale;
  });
}

}  // namespace tarvok
