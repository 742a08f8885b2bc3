#pragma once
// Which dashboard requests are audited, and their records: the state-changing routes, what each
// request acted on (from the route's parameters) and the outcome named from the HTTP status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/audit_record.hpp"

namespace tarvok {

struct DashboardRouteMatch {
  std::string_view pattern;                                 // the route table's text, e.g. "/api/jobs/{job_id}/cancel"
  std::string_view method;                                  // the route's method, upper case
  std::vector<std::pair<std::string, std::string>> params;  // (name, value) in pattern order
};

// The path as it is matched and stored: without its query ("?..."), its fragment ("#...") and then
// one trailing slash, so no query-string secret reaches the audit log.
std::string_view dashboard_path_for_audit(std::string_view path);

// The first route (of the thirty, in order) whose method equals `method` ignoring ASCII case and
// whose pattern matches the path segment by segment: "{name}" takes one non-empty segment,
// "{*name}" the rest of the path from a non-empty segment on. The path is taken as given here.
std::optional<DashboardRouteMatch> match_dashboard_route(std::string_view method, std::string_view path);

// The target kind of a route parameter, from its name and the route's collection (the segment
// right after "/api/"); an unlisted name gives the name itself.
std::string audit_target_for_route(std::string_view pattern, std::string_view parameter);

// "OK", "NOT_FOUND", ... for an HTTP status.
std::string_view audit_outcome_for_status(std::uint16_t status);

struct AuditPrincipal {
  std::string kind;      // "user" or "anonymous"
  std::string token_id;  // the user name; empty for anonymous
  std::string name;      // the user name; "anonymous" for anonymous
};

AuditPrincipal dashboard_principal(const std::optional<std::string>& username);

// The records of one request: none when it is not audited; else one per captured parameter (or one
// without target), each with its own id and the same at_ms.
std::vector<AuditRecord> audit_record_for_request(const std::string& namespace_name, const AuditPrincipal& principal,
                                                  std::string_view method, std::string_view path, std::uint16_t status);

}  // namespace tarvok
