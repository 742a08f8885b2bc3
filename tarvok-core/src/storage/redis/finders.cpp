/*
 * Sweeps the Running and Pending jobs for those that ran past their timeout, whose claim names an
 * owner no longer live, or whose expiry passed while they waited. Each sweep reads the ids of one
 * status set, then loads the documents one by one without a lock, so a job can change while the
 * sweep is under way. The first two only report what they find and leave acting on it to the
 * caller. The expiry sweep closes the jobs itself and hands them to a callback in batches.
 */
#include "storage/redis/finders.hpp"

#include <charconv>
#include <iterator>
#include <unordered_set>

#include "storage/redis/closing.hpp"
#include "storage/redis/replies.hpp"

namespace tarvok {

namespace {

// A threshold, not a cap: a closed job is added together with its dependents, so a reported batch
// can be larger.
constexpr std::size_t kExpiryBatch = 500;

// Takes the whole set in one reply, in no particular order. It is a snapshot: an id may have left
// the status by the time its document is loaded.
Result<std::vector<std::string>> members_in_status(const RedisBackend& backend, RedisConnection& conn,
                                                   JobStatus status) {
  const std::string key = redis_key(backend, {"jobs:status", std::to_string(job_status_code(status))});
  return redis_reply_texts(TRY(conn.run_command(RedisCommand{"SMEMBERS", key})), "SMEMBERS");
}

// Without a namespace every job passes. With one the match is exact, so a job that has no
// namespace does not match even an empty name.
bool finder_in_namespace(const Job& job, const std::optional<std::string>& ns) {
  return !ns || job.namespace_ == ns;
}

// The comparison is strict: started at 1000 with a timeout of 500, a job is still in time at 1500
// and late at 1501. No start time or a timeout of zero or less means no deadline, and a sum that
// overflows counts as one never reached.
bool runs_past_its_deadline(const Job& job, std::int64_t now) {
  if (!job.started_at || job.timeout_ms <= 0) return false;
  std::int64_t deadline = 0;
  if (__builtin_add_overflow(*job.started_at, job.timeout_ms, &deadline)) return false;
  return deadline < now;
}

// Absent is a normal answer, but a present marker has to be a number to its last character: "12x"
// or an empty text is an error, not a missing marker.
Result<std::optional<std::int64_t>> settle_deadline_of(const RedisReply& value) {
  if (value.is_nil()) return std::optional<std::int64_t>();
  const std::string* text = value.as_text();
  std::int64_t deadline = 0;
  if (text == nullptr ||
      std::from_chars(text->data(), text->data() + text->size(), deadline).ptr != text->data() + text->size() ||
      text->empty()) {
    return std::unexpected(core_error::Redis{"a claim settle deadline is not an integer"});
  }
  return std::optional<std::int64_t>(deadline);
}

}  // namespace

Result<std::vector<std::pair<Job, bool>>> redis_find_timed_out_jobs(const RedisBackend& backend, std::int64_t now,
                                                                    const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::vector<Job> timed_out;
  for (const std::string& id : TRY(members_in_status(backend, conn, JobStatus::Running))) {
    auto job = TRY(redis_load_job_doc(backend, conn, id));
    if (!job || !finder_in_namespace(*job, ns) || !runs_past_its_deadline(*job, now)) continue;
    // The returned jobs carry no payload, which keeps a large result small; they must not be
    // stored back as complete documents.
    job->payload.clear();
    timed_out.push_back(std::move(*job));
  }
  std::vector<std::pair<Job, bool>> found;
  if (timed_out.empty()) return found;
  RedisCommand mget{"MGET"};
  // Markers are requested in the order of timed_out, so the reply at i belongs to job i; the size
  // check below protects that pairing.
  for (const Job& job : timed_out) mget.arg(redis_key(backend, {"claim_settle", job.id}));
  auto markers = TRY(conn.run_command(mget));
  if (markers.kind != RedisReplyKind::Array || markers.elements.size() != timed_out.size()) {
    return std::unexpected(core_error::Redis{"MGET answered an unexpected reply"});
  }
  for (std::size_t i = 0; i < timed_out.size(); ++i) {
    const auto deadline = TRY(settle_deadline_of(markers.elements[i]));
    // A marker still in the future postpones the job. At now = 2000 a marker of 2500 skips it,
    // while one of 2000 returns it with true, meaning its settle time has run out; false means
    // there was no marker.
    if (deadline && now < *deadline) continue;
    found.emplace_back(std::move(timed_out[i]), deadline.has_value());
  }
  return found;
}

Result<std::vector<std::pair<Job, std::string>>> redis_find_orphaned_jobs(const RedisBackend& backend,
                                                                          const std::vector<std::string>& live_owners,
                                                                          const std::optional<std::string>& ns) {
  std::vector<std::pair<Job, std::string>> found;
  // With no live owners given, every claimed Running job would count as orphaned, so an empty list
  // finds nothing.
  if (live_owners.empty()) return found;
  const std::unordered_set<std::string> live(live_owners.begin(), live_owners.end());
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  for (const std::string& id : TRY(members_in_status(backend, conn, JobStatus::Running))) {
    auto claim = TRY(conn.run_command(RedisCommand{"GET", redis_key(backend, {"exec_claim", id})}));
    const std::string* text = claim.as_text();
    // Without a claim there is no owner to call dead, so such a job is not reported here.
    if (text == nullptr) continue;
    // The claim is "<owner>:<claimed at>.<epoch>"; an owner may itself hold ':'.
    std::string owner = text->substr(0, std::min(text->rfind(':'), text->size()));
    // The owner is the text before the last ':', or the whole claim when it has none. Live owners
    // are ruled out before the document is loaded, which saves a read for each healthy job.
    if (live.contains(owner)) continue;
    auto job = TRY(redis_load_job_doc(backend, conn, id));
    // The job may have finished since the status set was read, so its own document decides whether
    // it is still Running.
    if (!job || !finder_in_namespace(*job, ns) || job->status != JobStatus::Running) continue;
    found.emplace_back(std::move(*job), std::move(owner));
  }
  return found;
}

Result<std::int64_t> redis_expire_pending_jobs(const RedisBackend& backend, std::int64_t now,
                                               const ExpiredJobsCallback& report) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::int64_t expired = 0;
  std::vector<Job> batch;
  for (const std::string& id : TRY(members_in_status(backend, conn, JobStatus::Pending))) {
    auto job = TRY(redis_load_job_doc(backend, conn, id));
    // An expiry equal to now has not passed yet; a job without one waits indefinitely.
    if (!job || !job->expires_at || *job->expires_at >= now) continue;
    auto closed = TRY(redis_close_pending_job(backend, conn, id, kExpired, now));
    // An empty result means this call closed nothing, so the job is neither counted nor reported.
    if (closed.empty()) continue;
    // Counts the expired jobs themselves; dependents closed along with them reach the callback but
    // not this number.
    ++expired;
    if (!report) continue;
    std::move(closed.begin(), closed.end(), std::back_inserter(batch));  // the job, then its dependents
    // The exchange hands the full batch over and leaves an empty one to fill again.
    if (batch.size() >= kExpiryBatch) report(std::exchange(batch, {}));
  }
  // Reports the remainder below the threshold, and makes no call when nothing is left.
  if (report && !batch.empty()) report(std::move(batch));
  return expired;
}

}  // namespace tarvok
