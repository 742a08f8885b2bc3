/*
 * Passes both audit operations on to the shared admin and retention code, wrapping the storage in
 * a fresh SqliteSide for each call and returning that code's result or error unchanged.
 */
#include "storage/sqlite/audit.hpp"

#include "storage/sql_common/admin_ops.hpp"
#include "storage/sql_common/retention_ops.hpp"
#include "storage/sqlite/sql_side.hpp"

namespace tarvok {

Result<void> sqlite_append_audit_records(const SqliteStorage& storage, const std::vector<AuditRecord>& records) {
  return admin::append_audit_records(SqliteSide{storage}, records);
}

Result<std::uint64_t> sqlite_purge_audit_log(const SqliteStorage& storage, const std::string& namespace_name,
                                             const AuditCutoffs& cutoffs) {
  return retention::purge_audit_log(SqliteSide{storage}, namespace_name, cutoffs);
}

}  // namespace tarvok
