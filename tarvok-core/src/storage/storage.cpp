/*
 * Carries out storage operations on whichever of the SQLite, Redis and Postgres backends the
 * object was built with: dispatch picks the lambda for the backend held. The two SQL backends
 * mostly share templates, reached through SqliteSide and PgSide, while Redis has functions of its
 * own. On SQLite the work goes on after a write succeeds: enqueues wake this process's schedulers,
 * and completions dispatch dependent jobs. TRY leaves early on an error, so that later step never
 * runs for a write that failed. The backend is shared and const, and changing state such as the
 * quota cache is reached through pointers in it.
 */
#include "storage/storage.hpp"
#include "storage/postgres/claim.hpp"
#include "storage/postgres/fence.hpp"

#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "storage/contract.hpp"
#include "storage/postgres/enqueue.hpp"
#include "storage/postgres/settlement.hpp"
#include "storage/postgres/side.hpp"
#include "storage/postgres/sql_side.hpp"
#include "storage/redis/completion.hpp"
#include "storage/redis/dead_letters.hpp"
#include "storage/redis/enqueue.hpp"
#include "storage/redis/exec_claims.hpp"
#include "storage/redis/listings.hpp"
#include "storage/redis/push.hpp"
#include "storage/redis/retention.hpp"
#include "storage/redis/small_stores.hpp"
#include "storage/redis/stats.hpp"
#include "storage/redis/subscriptions.hpp"
#include "storage/redis/topics.hpp"
#include "storage/redis/workers.hpp"
#include "storage/sql_common/admin_ops.hpp"
#include "storage/sql_common/claim_ops.hpp"
#include "storage/sql_common/coordination.hpp"
#include "storage/sql_common/enqueue.hpp"
#include "storage/sql_common/job_reads.hpp"
#include "storage/sql_common/retention_ops.hpp"
#include "storage/sql_common/settlement.hpp"
#include "storage/sql_common/shed.hpp"
#include "storage/sql_common/topic_store.hpp"
#include "storage/sqlite/claim.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/tokens.hpp"
#include "storage/sqlite/workers.hpp"
#include "storage/storage_dispatch.hpp"
#include "util/clock.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

using storage_detail::dispatch;
using storage_detail::retried_once_on_unique_violation;

namespace {

// The dead-letter metadata of every job a namespace quota sheds.
constexpr std::string_view kQuotaShedMetadata = R"({"shed":"quota"})";

// Wakes this process's schedulers for a job due at `due`: a future time is recorded, a due job
// sets the flag; either way one waiting run loop is notified (the notification is kept when none
// waits).
void sqlite_wake_at(const SqliteStorage& s, std::int64_t due) {
  // The clock is read here rather than passed in, and a job due exactly now counts as due. With
  // the clock at 1000, a due of 1000 sets the flag and a due of 1001 is offered as a future time.
  if (now_ms() < due) {
    s.wake_state->offer(due);
  } else {
    // The flag is written under mu because other threads use the same wake state. The guard ends
    // with this block, so the notification below is sent with the lock already free and the woken
    // thread does not run into it.
    std::lock_guard lock(s.wake_state->mu);
    s.wake_state->woken = true;
  }
  // Comes after the state has changed: a loop woken earlier could look, find nothing new and go
  // back to waiting.
  s.wake_signal->notify_one();
}

// One wake per distinct (namespace, queue) of the due jobs and per distinct (queue, namespace,
// time) of the future ones, so a large batch costs a handful of notifications.
template <class T, class JobOf>
void sqlite_wake_after_batch(const SqliteStorage& s, const std::vector<T>& items, JobOf&& job_of) {
  if (items.empty()) return;
  // One reading of the clock sorts the whole batch, so two jobs with the same time cannot land on
  // different sides. With m at 1000, jobs of one queue and namespace at 900, 1000, 1500 and 1500
  // leave one due key and one future key: two wakes for four jobs.
  const std::int64_t m = now_ms();
  // Keys view the jobs' own strings: a batch of one queue would otherwise copy two strings per job
  // into a set node only to find the key already there.
  using Namespace = std::optional<std::string_view>;
  // Time is no part of this key, as due jobs all get the same wake. The future key includes it,
  // because a different time has to be offered separately.
  std::set<std::pair<Namespace, std::string_view>> due;
  std::set<std::tuple<std::string_view, Namespace, std::int64_t>> future;
  for (const T& item : items) {
    // Must be a reference into items, since the sets keep views of its strings until the function
    // ends. A job_of that returned a Job by value would leave those views dangling after this pass
    // of the loop.
    const Job& job = job_of(item);
    // A job without a namespace keeps a key apart from a job whose namespace is an empty string:
    // nullopt equals no string_view, not even an empty one.
    const Namespace ns = job.namespace_ ? Namespace(*job.namespace_) : std::nullopt;
    if (job.scheduled_at <= m) {
      due.emplace(ns, job.queue);
    } else {
      // If this time passes before the wakes below are sent, nothing is lost: sqlite_wake_at reads
      // the clock again and then treats the job as due.
      future.emplace(job.queue, ns, job.scheduled_at);
    }
  }
  // Just the number of keys matters here. Each call notifies one waiting loop, so two due queues
  // can rouse two loops, while the flag they set is the same.
  for (std::size_t i = 0; i < due.size(); ++i) sqlite_wake_at(s, m);
  // The set is ordered by queue, then namespace, then time, so the times offered are not in
  // ascending order across queues.
  for (const auto& key : future) sqlite_wake_at(s, std::get<2>(key));
}

// These two accessors let one batch function serve plain and unique enqueues. Both return
// references into the item, which the string views in sqlite_wake_after_batch depend on.
const Job& job_itself(const Job& job) {
  return job;
}
const Job& job_of_unique(const UniqueEnqueued& u) {
  return u.job;
}

}  // namespace

// The backend is moved into a shared pointer, so copies of backend_ refer to one backend, with one
// quota cache and one wake state, instead of duplicating them.
Storage::Storage(SqliteStorage backend) : backend_(std::make_shared<const SqliteStorage>(std::move(backend))) {}
Storage::Storage(RedisBackend backend) : backend_(std::make_shared<const RedisBackend>(std::move(backend))) {}
Storage::Storage(PostgresStorage backend) : backend_(std::make_shared<const PostgresStorage>(std::move(backend))) {}

// The return types written on the lambdas are needed: without them each would deduce QuotaCache by
// value, and callers would not reach the backend's own cache. The cache can be changed through a
// const Storage because the backend holds it by pointer.
QuotaCache& Storage::quota_cache() const {
  return dispatch(
      backend_, [](const SqliteStorage& s) -> QuotaCache& { return *s.quota_cache; },
      [](const RedisBackend& r) -> QuotaCache& { return *r.quota_cache; },
      [](const PostgresStorage& s) -> QuotaCache& { return *s.quota_cache; });
}

// The backend is migrated first and its contract floor checked second. When the check fails, the
// caller gets that error in place of the report, but the migration already done is not undone
// here.
Result<MigrationReport> Storage::migrate() const {
  MigrationReport report = TRY(dispatch(
      backend_, [](const SqliteStorage& s) { return sqlite_migrate(s); },
      [](const RedisBackend&) -> Result<MigrationReport> {
        // Redis has no schema to bring up to date, so no call is made to it. The flag lets a
        // caller tell this from a SQL migration that found nothing to do; the rest of the report
        // keeps its defaults.
        MigrationReport schemaless;
        schemaless.schemaless = true;
        return schemaless;
      },
      [](const PostgresStorage& s) { return pg_migrate(s); }));
  TRY(check_storage_contract());
  return report;
}

// Can fail in two ways that callers see alike: the floor could not be read or parsed, or it was
// read and check_contract_floor refused it.
Result<void> Storage::check_storage_contract() const {
  return check_contract_floor(TRY(read_contract_floor(*this)));
}

// Goes through get_setting, so it works the same on all three backends. A setting that was never
// written is not an error at this point: the empty optional is handed to parse_contract_floor,
// which decides what it means.
Result<std::uint32_t> read_contract_floor(const Storage& storage) {
  return parse_contract_floor(TRY(storage.get_setting(std::string(kContractFloorKey))));
}

// ---- Ungated enqueues ------------------------------------------------------------------------

Result<Job> Storage::enqueue_ungated(EnqueueRequest request) const {
  // The three lambdas all capture request by reference and move from it, which is sound because
  // just the one for the held backend runs.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) -> Result<Job> {
        Job job = TRY(enqueue_ops::enqueue(SqliteSide{s}, std::move(request)));
        // Must follow the insert: a scheduler woken before it could look, find no job and go back
        // to waiting. The time is read from the returned job, as request has been moved from by
        // now.
        sqlite_wake_at(s, job.scheduled_at);
        return job;
      },
      [&](const RedisBackend& r) { return redis_enqueue(r, std::move(request)); },
      [&](const PostgresStorage& s) { return enqueue_ops::enqueue(PgSide{s}, std::move(request)); });
}

Result<std::vector<Job>> Storage::enqueue_batch_ungated(std::vector<EnqueueRequest> requests) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) -> Result<std::vector<Job>> {
        auto jobs = TRY(enqueue_ops::enqueue_batch(SqliteSide{s}, std::move(requests)));
        // Runs once for the whole batch, after all of it has been stored. An empty result sends no
        // notification.
        sqlite_wake_after_batch(s, jobs, job_itself);
        return jobs;
      },
      [&](const RedisBackend& r) { return redis_enqueue_batch(r, std::move(requests)); },
      [&](const PostgresStorage& s) { return enqueue_ops::enqueue_batch(PgSide{s}, std::move(requests)); });
}

Result<UniqueEnqueued> Storage::enqueue_unique_ungated(EnqueueRequest request) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) -> Result<UniqueEnqueued> {
        // An existing job wakes too: it may be due and waiting for a scheduler.
        UniqueEnqueued out = TRY(enqueue_ops::enqueue_unique(SqliteSide{s}, std::move(request)));
        // Uses the time of the job that came back. For a job that already existed, this can differ
        // from the time in the request.
        sqlite_wake_at(s, out.job.scheduled_at);
        return out;
      },
      [&](const RedisBackend& r) { return redis_enqueue_unique(r, std::move(request)); },
      [&](const PostgresStorage& s) { return enqueue_ops::enqueue_unique(PgSide{s}, std::move(request)); });
}

Result<std::vector<UniqueEnqueued>> Storage::enqueue_unique_batch_ungated(std::vector<EnqueueRequest> requests) const {
  // The Redis branch calls the function that also serves enqueue_unique_batch_with_shed_ungated,
  // here with nothing shed. A change to that function therefore affects both paths.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) -> Result<std::vector<UniqueEnqueued>> {
        auto out = TRY(enqueue_ops::enqueue_unique_batch(SqliteSide{s}, std::move(requests)));
        // Several requests that resolve to the same existing job give equal keys and so add a
        // single wake.
        sqlite_wake_after_batch(s, out, job_of_unique);
        return out;
      },
      [&](const RedisBackend& r) { return redis_enqueue_unique_batch(r, std::move(requests), {}, {}); },
      [&](const PostgresStorage& s) { return enqueue_ops::enqueue_unique_batch(PgSide{s}, std::move(requests)); });
}

Result<Job> Storage::enqueue_debounced_ungated(EnqueueRequest request, const DebounceOptions& options) const {
  // Redis is handed the now_ms function itself, not a reading of it, so the time is taken inside
  // redis_enqueue_debounced when it is needed.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) -> Result<Job> {
        Job job = TRY(enqueue_ops::enqueue_debounced(SqliteSide{s}, std::move(request), options));
        sqlite_wake_at(s, job.scheduled_at);
        return job;
      },
      [&](const RedisBackend& r) { return redis_enqueue_debounced(r, std::move(request), options, now_ms); },
      [&](const PostgresStorage& s) { return enqueue_ops::enqueue_debounced(PgSide{s}, std::move(request), options); });
}

Result<std::vector<Job>> Storage::enqueue_batch_with_shed_ungated(std::vector<EnqueueRequest> admitted,
                                                                  const std::vector<Job>& shed) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) -> Result<std::vector<Job>> {
        // Admitted and shed jobs go down in one call instead of an enqueue followed by
        // record_shed_jobs. The caller gets one outcome for both, and an error on either side
        // skips the wake.
        auto jobs = TRY(shed_enqueue::enqueue_batch_with_shed(SqliteSide{s}, std::move(admitted), shed,
                                                              std::string(kQuotaShedMetadata)));
        sqlite_wake_after_batch(s, jobs, job_itself);
        return jobs;
      },
      [&](const RedisBackend& r) {
        return redis_enqueue_batch_with_shed(r, std::move(admitted), shed, std::string(kQuotaShedMetadata));
      },
      [&](const PostgresStorage& s) {
        return shed_enqueue::enqueue_batch_with_shed(PgSide{s}, std::move(admitted), shed,
                                                     std::string(kQuotaShedMetadata));
      });
}

Result<std::vector<UniqueEnqueued>> Storage::enqueue_unique_batch_with_shed_ungated(
    std::vector<EnqueueRequest> admitted, const std::vector<Job>& shed) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) -> Result<std::vector<UniqueEnqueued>> {
        auto out = TRY(shed_enqueue::enqueue_unique_batch_with_shed(SqliteSide{s}, std::move(admitted), shed,
                                                                    std::string(kQuotaShedMetadata)));
        // The shed list plays no part in the wake; the returned entries alone decide which queues
        // and times are signalled.
        sqlite_wake_after_batch(s, out, job_of_unique);
        return out;
      },
      [&](const RedisBackend& r) {
        return redis_enqueue_unique_batch(r, std::move(admitted), shed, std::string(kQuotaShedMetadata));
      },
      [&](const PostgresStorage& s) {
        return shed_enqueue::enqueue_unique_batch_with_shed(PgSide{s}, std::move(admitted), shed,
                                                            std::string(kQuotaShedMetadata));
      });
}

// For when there are shed jobs to record and none to enqueue. They are stored as dead letters,
// which no scheduler picks up to run, so the SQLite branch sends no wake. The metadata is the same
// as in the two batch calls above, so shed jobs look alike whichever path recorded them.
Result<void> Storage::record_shed_jobs(const std::vector<Job>& shed) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return settlement::record_shed_jobs(SqliteSide{s}, shed, std::string(kQuotaShedMetadata));
      },
      [&](const RedisBackend& r) { return redis_insert_dead_letters(r, shed, std::string(kQuotaShedMetadata)); },
      [&](const PostgresStorage& s) {
        return settlement::record_shed_jobs(PgSide{s}, shed, std::string(kQuotaShedMetadata));
      });
}

// ---- Settings, counts and token buckets ------------------------------------------------------

Result<std::optional<std::string>> Storage::get_setting(const std::string& key) const {
  // A missing key and a failed read stay apart: the first is a success holding an empty optional,
  // the second an error. read_contract_floor relies on this.
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::get_setting(SqliteSide{s}, key); },
      [&](const RedisBackend& r) { return redis_get_setting(r, key); },
      [&](const PostgresStorage& s) { return coordination::get_setting(PgSide{s}, key); });
}

// Keys are not filtered, so writing kContractFloorKey here changes what the next
// check_storage_contract reads.
Result<void> Storage::set_setting(const std::string& key, const std::string& value) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::set_setting(SqliteSide{s}, key, value); },
      [&](const RedisBackend& r) { return redis_set_setting(r, key, value); },
      [&](const PostgresStorage& s) { return coordination::set_setting(PgSide{s}, key, value); });
}

Result<std::int64_t> Storage::count_by_status_in_namespace(const std::optional<std::string>& namespace_name,
                                                           JobStatus status) const {
  // The SQL backends receive the status as its number and Redis as the enum. Renumbering JobStatus
  // would change which stored rows the SQL count matches.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return job_reads::count_by_status_in_namespace(SqliteSide{s}, namespace_name,
                                                       static_cast<std::int32_t>(status));
      },
      [&](const RedisBackend& r) { return redis_count_in_namespace(r, namespace_name, status); },
      [&](const PostgresStorage& s) {
        return job_reads::count_by_status_in_namespace(PgSide{s}, namespace_name, static_cast<std::int32_t>(status));
      });
}

// Being refused tokens is a successful result holding false; an error means the backend could not
// answer. Redis is given this process's clock for the refill, while the SQL calls take no time
// argument.
Result<bool> Storage::take_rate_tokens(const std::string& key, std::uint32_t count, const RateSpec& rate) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return sqlite_take_rate_token(s, key, count, rate.capacity, rate.refill_per_sec); },
      [&](const RedisBackend& r) {
        return redis_take_rate_limit_tokens(r, key, count, rate.capacity, rate.refill_per_sec, now_ms());
      },
      [&](const PostgresStorage& s) { return pg_take_rate_token(s, key, count, rate.capacity, rate.refill_per_sec); });
}

// Draws on the same bucket as take_rate_tokens for an equal key, so single and multiple takes
// count against one capacity.
Result<bool> Storage::acquire_tokens(const std::string& key, const RateSpec& rate) const {
  return take_rate_tokens(key, 1, rate);
}

// ---- Circuit-breaker rows --------------------------------------------------------------------

Result<std::optional<CircuitBreakerState>> Storage::load_circuit_breaker(const std::string& task_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::load_circuit_breaker(SqliteSide{s}, task_name); },
      [&](const RedisBackend& r) { return redis_load_circuit_breaker(r, task_name); },
      [&](const PostgresStorage& s) { return coordination::load_circuit_breaker(PgSide{s}, task_name); });
}

Result<void> Storage::save_circuit_breaker(const CircuitBreakerState& state) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::save_circuit_breaker(SqliteSide{s}, state); },
      [&](const RedisBackend& r) { return redis_save_circuit_breaker(r, state); },
      [&](const PostgresStorage& s) { return coordination::save_circuit_breaker(PgSide{s}, state); });
}

// ---- Topics ------------------------------------------------------------------------------------

Result<std::vector<SubEntry>> Storage::list_topic_subscriptions(const std::string& topic) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return topic_store::list_topic_subscriptions(SqliteSide{s}, topic); },
      [&](const RedisBackend& r) { return redis_subscriptions_for_topic(r, topic); },
      [&](const PostgresStorage& p) { return topic_store::list_topic_subscriptions(PgSide{p}, topic); });
}

Result<std::optional<TopicEntry>> Storage::get_topic(const std::string& topic) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return topic_store::get_topic(SqliteSide{s}, topic); },
      [&](const RedisBackend& r) { return redis_get_topic_entry(r, topic); },
      [&](const PostgresStorage& p) { return topic_store::get_topic(PgSide{p}, topic); });
}

Result<void> Storage::append_topic_message(const std::string& topic, const Bytes& payload,
                                           const std::optional<std::string>& metadata,
                                           const std::optional<std::string>& notes,
                                           const std::optional<std::int64_t>& expires_at) const {
  // The backends' append calls return a value that callers of this method do not get. Each lambda
  // drops it after TRY has passed on any error, which also gives all three the same return type.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) -> Result<void> {
        TRY(topic_store::append_topic_message(SqliteSide{s}, topic, payload, metadata, notes, expires_at));
        return {};
      },
      [&](const RedisBackend& r) -> Result<void> {
        TRY(redis_publish_topic_message(r, topic, payload, metadata, notes, expires_at, now_ms()));
        return {};
      },
      [&](const PostgresStorage& p) -> Result<void> {
        TRY(topic_store::append_topic_message(PgSide{p}, topic, payload, metadata, notes, expires_at));
        return {};
      });
}

// ---- Queues and workers ------------------------------------------------------------------------

Result<void> Storage::pause_queue(const std::string& queue, const std::optional<std::string>& namespace_name) const {
  // Redis takes the namespace before the queue, the reverse of the SQL calls. The retried lambdas
  // capture by reference and move nothing, so a second attempt sees the same arguments as the
  // first.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return retried_once_on_unique_violation(
            [&] { return coordination::pause_queue(SqliteSide{s}, queue, namespace_name); });
      },
      [&](const RedisBackend& r) { return redis_pause_queue(r, namespace_name, queue); },
      [&](const PostgresStorage& s) {
        return retried_once_on_unique_violation(
            [&] { return coordination::pause_queue(PgSide{s}, queue, namespace_name); });
      });
}

Result<void> Storage::unregister_worker(const std::string& worker_id) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::unregister_worker(SqliteSide{s}, worker_id); },
      [&](const RedisBackend& r) { return redis_unregister_worker(r, worker_id); },
      [&](const PostgresStorage& s) { return coordination::unregister_worker(PgSide{s}, worker_id); });
}

Result<void> Storage::set_worker_status(const std::string& worker_id, bool draining) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return coordination::set_worker_status(SqliteSide{s}, worker_id, draining); },
      [&](const RedisBackend& r) { return redis_set_worker_status(r, worker_id, draining); },
      [&](const PostgresStorage& s) { return coordination::set_worker_status(PgSide{s}, worker_id, draining); });
}

// ---- Settlement, listings, claims, purges ----------------------------------------------------

Result<SettleBreakers> Storage::complete_batch(const std::vector<BatchCompletion>& items,
                                               const std::optional<std::string>& namespace_name,
                                               std::span<const ClaimIdentity> identities) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) -> Result<SettleBreakers> {
        // Settlement comes first, since dependents may go ahead only once the jobs they wait for
        // are recorded as complete. If it fails, TRY returns and none are dispatched.
        SettleBreakers breakers = TRY(sqlite_complete_batch(s, items, namespace_name, identities));
        sqlite_push_dispatch_dependents(s, std::span<const BatchCompletion>(items));
        return breakers;
      },
      [&](const RedisBackend& r) { return redis_complete_batch(r, items, namespace_name, identities); },
      [&](const PostgresStorage& s) { return pg_complete_batch(s, items, namespace_name, identities); });
}

Result<void> Storage::complete_job(const std::string& job_id, const std::optional<Bytes>& result,
                                   const std::optional<std::string>& namespace_name,
                                   const std::optional<ClaimIdentity>& identity) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) -> Result<void> {
        TRY(settlement::complete_job(SqliteSide{s}, job_id, result, namespace_name, identity));
        // A span of length one over the caller's string, made without a copy, lets a single job
        // use the same dependents step as a list of ids. It is valid just for this call, as it
        // points at the argument.
        sqlite_push_dispatch_dependents(s, std::span<const std::string>(&job_id, 1));
        return {};
      },
      [&](const RedisBackend& r) { return redis_complete_job(r, job_id, result, namespace_name, identity); },
      [&](const PostgresStorage& s) {
        return settlement::complete_job(PgSide{s}, job_id, result, namespace_name, identity);
      });
}

// Pages by offset shift when rows change between calls. With a limit of 50, a new row sorted to
// the front pushes the 50th row to 51st, so the page at offset 50 repeats it.
Result<std::vector<Job>> Storage::list_jobs(const JobListFilter& filter, std::int64_t limit,
                                            std::int64_t offset) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return job_reads::list_jobs(SqliteSide{s}, filter, limit, offset); },
      [&](const RedisBackend& r) { return redis_list_jobs(r, filter, limit, offset); },
      [&](const PostgresStorage& s) { return job_reads::list_jobs(PgSide{s}, filter, limit, offset); });
}

// Continues from a cursor instead of a count of rows to skip, so rows added ahead of the cursor do
// not move the next page as they would in list_jobs.
Result<std::vector<Job>> Storage::list_jobs_after(const JobListFilter& filter, std::int64_t limit,
                                                  const std::optional<JobListCursor>& after) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return job_reads::list_jobs_after(SqliteSide{s}, filter, limit, after); },
      [&](const RedisBackend& r) { return redis_list_jobs_after(r, filter, limit, after); },
      [&](const PostgresStorage& s) { return job_reads::list_jobs_after(PgSide{s}, filter, limit, after); });
}

Result<std::vector<std::optional<std::int64_t>>> Storage::claim_executions(const std::vector<std::string>& job_ids,
                                                                           const std::string& owner) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return claims::claim_executions(SqliteSide{s}, job_ids, owner); },
      [&](const RedisBackend& r) -> Result<std::vector<std::optional<std::int64_t>>> {
        auto claimed = TRY(redis_claim_executions(r, job_ids, owner));
        std::vector<std::optional<std::int64_t>> epochs;
        epochs.reserve(claimed.size());
        // Losers keep their place as nullopt, so the result has one entry per pair, in the same
        // order. The pairs (true, 7) and (false, 3) become 7 and nullopt: the epoch of a lost
        // claim is dropped, and a won epoch of 0 would still count as won.
        for (const auto& [won, epoch] : claimed) epochs.push_back(won ? std::optional(epoch) : std::nullopt);
        return epochs;
      },
      [&](const PostgresStorage& s) { return claims::claim_executions(PgSide{s}, job_ids, owner); });
}

// The cutoff and the current time are separate inputs. A missing cutoff is passed on as missing,
// not replaced by a time, so the backend can tell the two cases apart.
Result<std::uint64_t> Storage::purge_completed_with_ttl(const std::optional<std::int64_t>& cutoff) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return retention::purge_completed_with_ttl(SqliteSide{s}, cutoff, now_ms()); },
      [&](const RedisBackend& r) { return redis_purge_completed_with_ttl(r, cutoff, now_ms()); },
      [&](const PostgresStorage& s) { return retention::purge_completed_with_ttl(PgSide{s}, cutoff, now_ms()); });
}

// Takes its inputs as purge_completed_with_ttl does, but works on dead jobs; neither purge calls
// the other, so a full clean-up needs both.
Result<std::uint64_t> Storage::purge_dead_with_ttl(const std::optional<std::int64_t>& cutoff) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return retention::purge_dead_with_ttl(SqliteSide{s}, cutoff, now_ms()); },
      [&](const RedisBackend& r) { return redis_purge_dead_with_ttl(r, cutoff, now_ms()); },
      [&](const PostgresStorage& s) { return retention::purge_dead_with_ttl(PgSide{s}, cutoff, now_ms()); });
}

}  // namespace tarvok
