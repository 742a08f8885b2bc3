#pragma once
// AuditRecord: one entry of the audit log of administrative actions, with its JSON document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_error.hpp"

namespace tarvok {

struct AuditRecord {
  std::string id;
  std::string namespace_;  // "namespace"
  std::int64_t at_ms = 0;
  std::string principal_kind = "token";  // default of a missing key, as in the SQL column
  std::string token_id;
  std::string principal;  // "anonymous" for a dashboard action without a user
  std::string operation;  // for a dashboard request "dashboard " + METHOD + " " + path
  std::optional<std::string> target_kind;
  std::optional<std::string> target;
  std::string outcome;
  std::string access = "write";  // "read" or "write"; default of a missing key

  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

std::string encode_audit_record_json(const AuditRecord& r);
json::JsonResult<AuditRecord> decode_audit_record(std::string_view text);

}  // namespace tarvok
