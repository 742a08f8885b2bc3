/*
 * Turns an answered dashboard request into audit records and hands them to the running recorder.
 * The path is trimmed and matched against a fixed route table; a request that matches no route
 * yields nothing. A match supplies the pattern for the operation text and the captured parameters,
 * and each parameter becomes a record of its own, with a target kind derived from its name. The
 * shared state is the audit slot, which stays locked from the check for a recorder until the
 * records are submitted.
 */
#include "audit/dashboard.hpp"

#include <array>

#include <fmt/format.h>

#include "audit/recorder.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

struct DashboardRoute {
  std::string_view method;
  std::string_view pattern;
};

// The first match wins, so where two patterns could take the same path their order decides. The
// count is part of the type: a longer list does not compile until it is raised, while a shorter
// one compiles and leaves blank entries at the end. The entries view string literals, which lets a
// match keep views of them.
constexpr std::array<DashboardRoute, 30> kDashboardRoutes{{
    {"POST", "/api/auth/setup"},
    {"POST", "/api/auth/login"},
    {"POST", "/api/auth/logout"},
    {"POST", "/api/auth/change-password"},
    {"POST", "/api/jobs/{job_id}/cancel"},
    {"POST", "/api/jobs/{job_id}/replay"},
    {"POST", "/api/dead-letters/purge"},
    {"DELETE", "/api/dead-letters/{dead_id}"},
    {"POST", "/api/dead-letters/{dead_id}/retry"},
    {"POST", "/api/queues/{queue}/pause"},
    {"POST", "/api/queues/{queue}/resume"},
    {"PUT", "/api/settings/{*key}"},
    {"DELETE", "/api/settings/{*key}"},
    {"DELETE", "/api/topics/{topic}/subscriptions/{name}"},
    {"POST", "/api/topics/{topic}/subscriptions/{name}/pause"},
    {"POST", "/api/topics/{topic}/subscriptions/{name}/resume"},
    {"PUT", "/api/tasks/{task_name}/override"},
    {"DELETE", "/api/tasks/{task_name}/override"},
    {"PUT", "/api/queues/{queue_name}/override"},
    {"DELETE", "/api/queues/{queue_name}/override"},
    {"DELETE", "/api/tasks/{task_name}/middleware"},
    {"PUT", "/api/tasks/{task_name}/middleware/{middleware_name}"},
    {"POST", "/api/grpc-tokens"},
    {"DELETE", "/api/grpc-tokens/{id}"},
    {"POST", "/api/webhooks"},
    {"PUT", "/api/webhooks/{id}"},
    {"DELETE", "/api/webhooks/{id}"},
    {"POST", "/api/webhooks/{id}/test"},
    {"POST", "/api/webhooks/{id}/rotate-secret"},
    {"POST", "/api/webhooks/{id}/deliveries/{delivery_id}/replay"},
}};

// Splits on every slash and keeps empty pieces, so "/api/jobs" gives "", "api" and "jobs", and an
// empty text gives one empty segment. The segments are views into `text`, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(text.substr(start));
      return segments;
    }
    segments.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The size test also keeps front() and back() off an empty segment, which the leading slash of a
// pattern produces.
bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Literal segments must agree exactly, case included. Values are captured as they stand in the
// path, with no percent-decoding.
std::optional<std::vector<std::pair<std::string, std::string>>> match_pattern(std::string_view pattern,
                                                                              std::string_view path) {
  const auto want = split_segments(pattern);
  const auto have = split_segments(path);
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t i = 0;
  for (; i < want.size(); ++i) {
    const std::string_view segment = want[i];
    if (i >= have.size()) return std::nullopt;
    if (!is_parameter(segment)) {
      if (segment != have[i]) return std::nullopt;
      continue;
    }
    std::string_view name = segment.substr(1, segment.size() - 2);
    // An empty segment cannot fill a parameter: "/api/jobs//cancel" does not match
    // "/api/jobs/{job_id}/cancel".
    if (have[i].empty()) return std::nullopt;
    if (!name.empty() && name.front() == '*') {
      // The rest of the path, from this segment on, joined again as it came.
      const std::size_t offset = static_cast<std::size_t>(have[i].data() - path.data());
      // have[i] is a view into `path`, so the pointer difference is its offset: for
      // "/api/settings/a/b" it is 14 and the value becomes "a/b". The name is stored without its
      // star, and the length check below is skipped because the rest is already consumed.
      params.emplace_back(std::string(name.substr(1)), std::string(path.substr(offset)));
      return params;
    }
    params.emplace_back(std::string(name), std::string(have[i]));
  }
  // Leftover segments mean the path is longer than the pattern: "/api/webhooks/7/extra" has five,
  // and "/api/webhooks/{id}" takes four.
  if (i != have.size()) return std::nullopt;
  return params;
}

// The segment right after "/api/" of a pattern; empty when it does not start so.
std::string_view collection_of(std::string_view pattern) {
  constexpr std::string_view kApi = "/api/";
  if (!pattern.starts_with(kApi)) return {};
  const std::string_view rest = pattern.substr(kApi.size());
  // With no further slash, find gives npos and the whole rest is kept, so "/api/webhooks" yields
  // "webhooks".
  return rest.substr(0, rest.find('/'));
}

}  // namespace

std::string_view dashboard_path_for_audit(std::string_view path) {
  // The query must go before the slash is looked at, so that "/api/webhooks/?x=1" ends as
  // "/api/webhooks".
  path = path.substr(0, path.find_first_of("?#"));
  // A lone "/" is kept. "/api/webhooks//" still ends in a slash after this, and its empty last
  // segment then matches no route.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::optional<DashboardRouteMatch> match_dashboard_route(std::string_view method, std::string_view path) {
  for (const DashboardRoute& route : kDashboardRoutes) {
    if (!equals_ignoring_ascii_case(method, route.method)) continue;
    if (auto params = match_pattern(route.pattern, path)) {
      // Pattern and method are taken from the table, not from the request, so the views stay valid
      // after the caller's path is gone and "post" is reported as "POST". The parameters are owned
      // copies.
      return DashboardRouteMatch{route.pattern, route.method, std::move(*params)};
    }
  }
  return std::nullopt;
}

// The collection settles names that mean different things on different routes: "id" is a webhook
// under "webhooks" but a token under "grpc-tokens". A catch-all arrives as plain "key" because
// match_pattern has dropped its star.
std::string audit_target_for_route(std::string_view pattern, std::string_view parameter) {
  const std::string_view collection = collection_of(pattern);
  if (parameter == "id" && collection == "webhooks") return "webhook";
  if (parameter == "id" && collection == "grpc-tokens") return "token";
  if (parameter == "key" && collection == "settings") return "setting";
  if (parameter == "name" && collection == "topics") return "subscription";
  if (parameter == "delivery_id" && collection == "webhooks") return "webhook_delivery";
  if (parameter == "queue" || parameter == "queue_name") return "queue";
  if (parameter == "topic") return "topic";
  if (parameter == "job_id") return "job";
  if (parameter == "run_id") return "workflow_run";
  if (parameter == "dead_id") return "dead_letter";
  if (parameter == "task_name") return "task";
  if (parameter == "middleware_name") return "middleware";
  return std::string(parameter);
}

// Single codes are named first and the ranges take what is left: 404 is NOT_FOUND, 422 falls to
// FAILED_PRECONDITION, 502 to INTERNAL and 302 to UNKNOWN.
std::string_view audit_outcome_for_status(std::uint16_t status) {
  if (status >= 200 && status <= 299) return "OK";
  switch (status) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ABORTED";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 499:
      return "CANCELLED";
    case 501:
      return "UNIMPLEMENTED";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    default:
      break;
  }
  if (status >= 400 && status <= 499) return "FAILED_PRECONDITION";
  if (status >= 500 && status <= 599) return "INTERNAL";
  return "UNKNOWN";
}

// Presence decides the kind, not content: a username that is set but empty still counts as "user".
AuditPrincipal dashboard_principal(const std::optional<std::string>& username) {
  if (username) return AuditPrincipal{"user", *username, *username};
  return AuditPrincipal{"anonymous", "", "anonymous"};
}

std::vector<AuditRecord> audit_record_for_request(const std::string& namespace_name, const AuditPrincipal& principal,
                                                  std::string_view method, std::string_view path,
                                                  std::uint16_t status) {
  auto route = match_dashboard_route(method, dashboard_path_for_audit(path));
  if (!route) return {};
  AuditRecord base;
  base.namespace_ = namespace_name;
  base.at_ms = now_ms();
  base.principal_kind = principal.kind;
  base.token_id = principal.token_id;
  base.principal = principal.name;
  // The operation carries the pattern rather than the concrete path, so cancelling two different
  // jobs gives the same text; the ids go into `target`.
  base.operation = fmt::format("dashboard {} {}", route->method, route->pattern);
  base.outcome = std::string(audit_outcome_for_status(status));
  base.access = "write";
  std::vector<AuditRecord> records;
  if (route->params.empty()) {
    base.id = new_uuid_v7();
    records.push_back(std::move(base));
    return records;
  }
  // `base` is copied because later parameters still need it. A PUT to "/api/tasks/t/middleware/m"
  // gives two records, kind "task" with target "t" and kind "middleware" with target "m".
  for (auto& [name, value] : route->params) {
    AuditRecord record = base;
    record.id = new_uuid_v7();
    record.target_kind = audit_target_for_route(route->pattern, name);
    record.target = std::move(value);
    records.push_back(std::move(record));
  }
  return records;
}

void AuditRecorder::record_dashboard_action(AuditSlot& slot, std::string_view method, std::string_view path,
                                            std::uint16_t status, const std::optional<std::string>& username) {
  // `close` empties the slot under this same mutex, so the recorder found here cannot be shut down
  // by it before the records are submitted.
  std::lock_guard lock(slot.mu);
  if (!slot.held) return;
  auto records = audit_record_for_request(slot.held->first, dashboard_principal(username), method, path, status);
  if (records.empty()) return;
  slot.held->second->submit(std::move(records));
}

}  // namespace tarvok
