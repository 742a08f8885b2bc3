#include "audit/dashboard.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/clock.hpp"

namespace tarvok {
namespace {

// ---- which requests are audited, and what they acted on -------------------------------------

struct RouteCase {
  std::string method;
  std::string path;
  std::string operation;                                     // "" when nothing is recorded
  std::vector<std::pair<std::string, std::string>> targets;  // (kind, target), in record order
};

void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << c.method << " " << c.path;
}

class DashboardRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(DashboardRoutes, RecordsWhatTheRouteActedOn) {
  const RouteCase& c = GetParam();
  const auto records = audit_record_for_request("ns", dashboard_principal(std::string("alice")), c.method, c.path, 200);
  if (c.operation.empty()) {
    EXPECT_TRUE(records.empty()) << records.size();
    return;
  }
  const std::size_t expected = c.targets.empty() ? 1 : c.targets.size();
  ASSERT_EQ(records.size(), expected);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const AuditRecord& r = records[i];
    EXPECT_EQ(r.operation, c.operation);
    EXPECT_EQ(r.at_ms, records[0].at_ms);
    EXPECT_EQ(r.access, "write");
    EXPECT_EQ(r.namespace_, "ns");
    EXPECT_EQ(r.id.size(), 36u);
    ids.insert(r.id);
    if (c.targets.empty()) {
      EXPECT_EQ(r.target_kind, std::nullopt);
      EXPECT_EQ(r.target, std::nullopt);
    } else {
      EXPECT_EQ(r.target_kind, c.targets[i].first);
      EXPECT_EQ(r.target, c.targets[i].second);
    }
  }
  EXPECT_EQ(ids.size(), records.size()) << "every record has its own id";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DashboardRoutes,
    ::testing::Values(
        RouteCase{"GET", "/api/jobs", "", {}}, RouteCase{"GET", "/api/jobs/abc/cancel", "", {}},
        RouteCase{"POST", "/api/unknown", "", {}},
        RouteCase{"post", "/api/jobs/abc/cancel", "dashboard POST /api/jobs/{job_id}/cancel", {{"job", "abc"}}},
        RouteCase{"POST", "/api/jobs/abc/cancel/", "dashboard POST /api/jobs/{job_id}/cancel", {{"job", "abc"}}},
        RouteCase{"POST", "/api/jobs//cancel", "", {}}, RouteCase{"POST", "/api/jobs/abc/cancel/x", "", {}},
        RouteCase{"DELETE",
                  "/api/topics/t1/subscriptions/s1",
                  "dashboard DELETE /api/topics/{topic}/subscriptions/{name}",
                  {{"topic", "t1"}, {"subscription", "s1"}}},
        RouteCase{"PUT", "/api/settings/a/b", "dashboard PUT /api/settings/{*key}", {{"setting", "a/b"}}},
        RouteCase{"PUT", "/api/settings/", "", {}}, RouteCase{"PUT", "/api/settings", "", {}},
        RouteCase{"DELETE", "/api/settings/k", "dashboard DELETE /api/settings/{*key}", {{"setting", "k"}}},
        RouteCase{"POST",
                  "/api/webhooks/w1/deliveries/d1/replay",
                  "dashboard POST /api/webhooks/{id}/deliveries/{delivery_id}/replay",
                  {{"webhook", "w1"}, {"webhook_delivery", "d1"}}},
        RouteCase{"DELETE", "/api/grpc-tokens/t9", "dashboard DELETE /api/grpc-tokens/{id}", {{"token", "t9"}}},
        RouteCase{"POST", "/api/webhooks", "dashboard POST /api/webhooks", {}},
        RouteCase{"POST", "/api/auth/login", "dashboard POST /api/auth/login", {}},
        RouteCase{"DELETE",
                  "/api/dead-letters/d-1",
                  "dashboard DELETE /api/dead-letters/{dead_id}",
                  {{"dead_letter", "d-1"}}},
        RouteCase{
            "PUT", "/api/queues/q1/override", "dashboard PUT /api/queues/{queue_name}/override", {{"queue", "q1"}}},
        RouteCase{"PUT",
                  "/api/tasks/send/middleware/retry",
                  "dashboard PUT /api/tasks/{task_name}/middleware/{middleware_name}",
                  {{"task", "send"}, {"middleware", "retry"}}},
        // The query and the fragment never reach the record, and no longer hide the route.
        RouteCase{"POST", "/api/auth/login?password=hunter2", "dashboard POST /api/auth/login", {}},
        RouteCase{"POST",
                  "/api/jobs/abc/cancel?token=s3cret#frag",
                  "dashboard POST /api/jobs/{job_id}/cancel",
                  {{"job", "abc"}}},
        RouteCase{"PUT", "/api/settings/a%2Fb#x", "dashboard PUT /api/settings/{*key}", {{"setting", "a%2Fb"}}},
        RouteCase{"POST", "/API/jobs/abc/cancel", "", {}}));

TEST(DashboardRoutes, TargetKindsFollowNameAndCollection) {
  struct Case {
    std::string pattern, parameter, kind;
  };
  const std::vector<Case> cases = {
      {"/api/webhooks/{id}", "id", "webhook"},
      {"/api/grpc-tokens/{id}", "id", "token"},
      {"/api/other/{id}", "id", "id"},
      {"/api/settings/{*key}", "key", "setting"},
      {"/api/other/{key}", "key", "key"},
      {"/api/topics/{topic}/subscriptions/{name}", "name", "subscription"},
      {"/api/queues/{name}", "name", "name"},
      {"/api/x/{run_id}", "run_id", "workflow_run"},
      {"/api/webhooks/{id}/deliveries/{delivery_id}", "delivery_id", "webhook_delivery"},
      {"/api/other/{delivery_id}", "delivery_id", "delivery_id"},
      {"/elsewhere/{queue}", "queue", "queue"},
      {"/elsewhere/{id}", "id", "id"},
  };
  for (const Case& c : cases) EXPECT_EQ(audit_target_for_route(c.pattern, c.parameter), c.kind) << c.pattern;
}

TEST(DashboardRoutes, OutcomeNamesOfStatuses) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {200, "OK"},
      {204, "OK"},
      {299, "OK"},
      {400, "INVALID_ARGUMENT"},
      {401, "UNAUTHENTICATED"},
      {403, "PERMISSION_DENIED"},
      {404, "NOT_FOUND"},
      {409, "ABORTED"},
      {418, "FAILED_PRECONDITION"},
      {429, "RESOURCE_EXHAUSTED"},
      {499, "CANCELLED"},
      {500, "INTERNAL"},
      {501, "UNIMPLEMENTED"},
      {502, "INTERNAL"},
      {503, "UNAVAILABLE"},
      {504, "DEADLINE_EXCEEDED"},
      {599, "INTERNAL"},
      {100, "UNKNOWN"},
      {302, "UNKNOWN"},
      {600, "UNKNOWN"},
      {65535, "UNKNOWN"},
  };
  for (const auto& [status, name] : cases) EXPECT_EQ(audit_outcome_for_status(status), name) << status;
}

TEST(DashboardRoutes, PrincipalOfAUserAndOfNobody) {
  const auto user =
      audit_record_for_request("n", dashboard_principal(std::string("bob")), "POST", "/api/auth/logout", 401);
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].principal_kind, "user");
  EXPECT_EQ(user[0].token_id, "bob");
  EXPECT_EQ(user[0].principal, "bob");
  EXPECT_EQ(user[0].outcome, "UNAUTHENTICATED");

  const std::int64_t before = now_ms();
  const auto nobody = audit_record_for_request("n", dashboard_principal(std::nullopt), "POST", "/api/auth/setup", 200);
  ASSERT_EQ(nobody.size(), 1u);
  EXPECT_EQ(nobody[0].principal_kind, "anonymous");
  EXPECT_EQ(nobody[0].token_id, "");
  EXPECT_EQ(nobody[0].principal, "anonymous");
  EXPECT_GE(nobody[0].at_ms, before);
  EXPECT_LE(nobody[0].at_ms, now_ms());
}

}  // namespace
}  // namespace tarvok
