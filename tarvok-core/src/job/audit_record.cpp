#include "job/audit_record.hpp"

#include "json/record.hpp"

namespace tarvok {

namespace {

using json::field;
using json::Presence;

// The array form may stop before `principal_kind` (then the next required value is missing) and
// may leave off `access`.
constexpr auto kAuditRecord = json::record<AuditRecord>(
    "AuditRecord", field("id", &AuditRecord::id), field("namespace", &AuditRecord::namespace_),
    field("at_ms", &AuditRecord::at_ms), field("principal_kind", &AuditRecord::principal_kind, Presence::Defaulted),
    field("token_id", &AuditRecord::token_id), field("principal", &AuditRecord::principal),
    field("operation", &AuditRecord::operation), field("target_kind", &AuditRecord::target_kind),
    field("target", &AuditRecord::target), field("outcome", &AuditRecord::outcome),
    field("access", &AuditRecord::access, Presence::Defaulted));

static_assert(decltype(kAuditRecord)::kSize == 11);

}  // namespace

std::string encode_audit_record_json(const AuditRecord& r) {
  return json::encode_record(kAuditRecord, r);
}

json::JsonResult<AuditRecord> decode_audit_record(std::string_view text) {
  return json::decode_record(kAuditRecord, text);
}

}  // namespace tarvok
