// The fixture's direct job edits. They need the Redis key layout, which only the engine's own
// tests may include, so they live apart from the rest of the fixture that other test binaries share.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/redis/keys.hpp"
#include "support/backend_store.hpp"

namespace tarvok::testing {

namespace {

// Doubles each single quote, so it's becomes 'it''s'. A missing text is the bare word NULL, while
// an empty one stays a quoted empty string.
std::string sql_text(const std::optional<std::string>& text) {
  if (!text) return "NULL";
  std::string quoted = "'";
  for (char c : *text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// Only a missing value becomes NULL; a zero is written as 0.
template <typename T>
std::string sql_number(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string("NULL");
}

}  // namespace

void BackendStoreTest::patch_job(const std::string& job_id, const std::function<void(Job&)>& change) {
  auto stored = store().get_job(job_id, std::nullopt);
  // The lookup can fail, or succeed and find no job; both end the patch before anything is
  // written.
  ASSERT_TRUE(stored && *stored) << "no job " << job_id << " to patch";
  const Job before = **stored;
  Job after = before;
  change(after);
  // Puts the old value back into each field this function can write, so whatever still differs
  // from the stored job is a change that would be lost on SQL. A newly supported field needs a
  // line here and a column below.
  Job covered = after;
  covered.status = before.status;
  covered.priority = before.priority;
  covered.created_at = before.created_at;
  covered.scheduled_at = before.scheduled_at;
  covered.started_at = before.started_at;
  covered.retry_count = before.retry_count;
  covered.error = before.error;
  covered.timeout_ms = before.timeout_ms;
  covered.expires_at = before.expires_at;
  covered.namespace_ = before.namespace_;
  ASSERT_EQ(covered, before) << "patch_job changed a field it does not write";

  if (is_sql()) {
    std::vector<std::string> set_columns;
    // The assignment text is built either way and kept only for a changed field, so untouched
    // columns are not rewritten.
    auto column = [&](bool changed, std::string assignment) {
      if (changed) set_columns.push_back(std::move(assignment));
    };
    column(after.status != before.status, fmt::format("status = {}", job_status_code(after.status)));
    column(after.priority != before.priority, fmt::format("priority = {}", after.priority));
    column(after.created_at != before.created_at, fmt::format("created_at = {}", after.created_at));
    column(after.scheduled_at != before.scheduled_at, fmt::format("scheduled_at = {}", after.scheduled_at));
    column(after.started_at != before.started_at, "started_at = " + sql_number(after.started_at));
    column(after.retry_count != before.retry_count, fmt::format("retry_count = {}", after.retry_count));
    column(after.error != before.error, "error = " + sql_text(after.error));
    column(after.timeout_ms != before.timeout_ms, fmt::format("timeout_ms = {}", after.timeout_ms));
    column(after.expires_at != before.expires_at, "expires_at = " + sql_number(after.expires_at));
    column(after.namespace_ != before.namespace_, "namespace = " + sql_text(after.namespace_));
    // An UPDATE with an empty SET list is not valid SQL.
    if (set_columns.empty()) return;
    return set(fmt::format("{}", fmt::join(set_columns, ", ")), job_id);
  }

  // Without this check the SET below would create a live document for a job that is not live.
  ASSERT_EQ(job_place(job_id), "live") << "patch_job on Redis rewrites live jobs only";
  const std::string prefix = redis_prefix();
  const auto key = [&](std::initializer_list<std::string_view> parts) { return redis_key(prefix, parts); };
  const auto status_set = [&](JobStatus status) {
    return key({"jobs:status", std::to_string(job_status_code(status))});
  };
  // The document is replaced whole, but the sets that index it do not follow by themselves; the
  // commands after it bring them into line.
  redis({"SET", key({"job", job_id}), encode_job_json(after)});
  if (after.status != before.status) redis({"SMOVE", status_set(before.status), status_set(after.status), job_id});
  // Runs even when the status did not change, because priority and scheduled time both feed the
  // score; ZADD on a queued id just updates it. For a job in another state, removing an id that is
  // not queued does nothing.
  if (after.status == JobStatus::Pending) {
    redis({"ZADD", key({"queue", after.queue, "pending"}),
           std::to_string(pending_score(after.priority, after.scheduled_at)), job_id});
  } else {
    redis({"ZREM", key({"queue", after.queue, "pending"}), job_id});
  }
  // Jobs without a namespace have an index key too, so moving to or from none takes the same two
  // steps.
  if (after.namespace_ != before.namespace_) {
    redis({"SREM", namespace_index_key(prefix, before.namespace_), job_id});
    redis({"SADD", namespace_index_key(prefix, after.namespace_), job_id});
  }
}

void BackendStoreTest::run_attempt(const std::string& job_id, std::int32_t attempt, const std::string& owner,
                                   std::optional<std::int64_t> epoch) {
  patch_job(job_id, [&](Job& job) {
    job.status = JobStatus::Running;
    job.retry_count = attempt;
    job.started_at = 1;
  });
  // Uses the default claim time 1, matching started_at, and clears any earlier settle deadline.
  // Attempt 2 by w1 with epoch 3 leaves retry_count 2 and a claim that claim_of reads as "w1.3".
  put_claim(job_id, owner, epoch);
}

}  // namespace tarvok::testing
