#pragma once
// Audit records on Redis: one JSON document per record (audit:rec:<id>) and sorted-set indexes
// scored by at_ms: every record of a namespace, by credential, by target, and the read accesses.
// Outside names enter index keys as length-prefixed segments ("<bytes>:<text>"; an anonymous token
// is "0:"), so two different (namespace, token) or (kind, target) pairs never share a key.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/audit_record.hpp"
#include "job/core_error.hpp"
#include "redis_client/connection.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

inline constexpr std::size_t kRedisAuditPurgePass = 500;

// The index keys of one record: "all", then "token", then "target" (only with both target_kind
// and target), then "read" (only for access "read").
std::vector<std::string> redis_audit_index_keys(std::string_view prefix, const AuditRecord& record);
std::string redis_audit_index_key(std::string_view prefix, std::string_view index, std::string_view namespace_name);
std::string redis_audit_record_key(std::string_view prefix, std::string_view id);

// Every record's JSON is encoded before anything is sent; then one script per record in one plain
// pipeline stores the document only when its id is new and, only then, adds it to its indexes. A
// repeated id changes nothing, its old scores included.
Result<void> redis_append_audit_records(const RedisBackend& backend, const std::vector<AuditRecord>& records);

// Removes the namespace's records older than the cutoffs (exclusive) through the "all" index, then
// the "read" index; the records taken from both.
Result<std::uint64_t> redis_purge_audit_log(const RedisBackend& backend, const std::string& namespace_name,
                                            const AuditCutoffs& cutoffs);

// Passes of 500 ids below `cutoff` from one index: each id's document is read to find its token and
// target indexes, then document and every index entry go in one plain pipeline. An unreadable
// document is warned about and its token and target entries stay. The ids taken.
Result<std::uint64_t> redis_purge_audit_index(const RedisBackend& backend, RedisConnection& conn,
                                              std::string_view namespace_name, const std::string& index_key,
                                              std::int64_t cutoff);

}  // namespace tarvok
