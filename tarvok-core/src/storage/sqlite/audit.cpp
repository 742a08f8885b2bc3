#include "storage/sqlite/audit.hpp"

#include "storage/sql/statements/history.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/purge.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok {

Result<void> sqlite_append_audit_records(const SqliteStorage& storage, const std::vector<AuditRecord>& records) {
  if (records.empty()) return {};
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<void> {
    for (const AuditRecord& record : records) {
      TRY(sql::sqlite_execute(conn, sql::insert_audit_log(SqlDialect::Sqlite, record)));
    }
    return {};
  });
}

Result<std::uint64_t> sqlite_purge_audit_log(const SqliteStorage& storage, const std::string& namespace_name,
                                             const AuditCutoffs& cutoffs) {
  const std::uint64_t every =
      TRY(sqlite_purge_audit_log_in_batches(storage, namespace_name, cutoffs.all, std::nullopt));
  const std::uint64_t reads = TRY(sqlite_purge_audit_log_in_batches(storage, namespace_name, cutoffs.read, "read"));
  return every + reads;
}

}  // namespace tarvok
