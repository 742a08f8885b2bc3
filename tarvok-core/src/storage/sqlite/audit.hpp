#pragma once
// Audit rows (audit_log) on SQLite: batches appended atomically by the audit writer, pruned by age.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "job/audit_record.hpp"
#include "job/core_error.hpp"
#include "storage/records.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// Stores the records in one BEGIN IMMEDIATE transaction, skipping any whose id is already stored;
// the first failure rolls the whole batch back. An empty list touches no connection.
Result<void> sqlite_append_audit_records(const SqliteStorage& storage, const std::vector<AuditRecord>& records);

// Deletes the namespace's records older than the cutoffs, in batches; the rows deleted.
Result<std::uint64_t> sqlite_purge_audit_log(const SqliteStorage& storage, const std::string& namespace_name,
                                             const AuditCutoffs& cutoffs);

}  // namespace tarvok
