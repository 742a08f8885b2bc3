/*
 * Turns enqueue requests into stored Pending jobs on Redis. Each path builds the jobs in memory,
 * checks their dependencies and collects the same document and index writes through
 * append_job_writes, so the paths differ in how those writes are committed. Plain jobs go in one
 * MULTI/EXEC, unique ones in a transaction under WATCH of their pointer keys, debounced ones in a
 * Lua script that either inserts a job or hands back one to slide. Dead letters of shed jobs join
 * the batch's own transaction. Wakes are published after the data is stored, so a woken worker can
 * find the job.
 */
#include "storage/redis/enqueue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "redis_client/script.hpp"
#include "storage/redis/archive_index.hpp"
#include "storage/redis/backlog.hpp"
#include "storage/redis/dead_letters.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/push.hpp"
#include "storage/redis/records.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

// One text serves every refusal, so a dependency in another namespace reads the same as a missing
// one.
constexpr std::string_view kRefusedDependency = "dependency not found or already dead/cancelled";

// The dependency ids travel beside the job because append_job_writes stores them as sets of their
// own, apart from the job document.
struct NewJob {
  Job job;
  std::vector<std::string> depends_on;
};

NewJob build_job(EnqueueRequest request) {
  // Copied before the request is moved into new_job_from_request on the next line; reading the
  // list after that move would find an unspecified value.
  std::vector<std::string> depends_on = request.depends_on;
  return NewJob{new_job_from_request(std::move(request)), std::move(depends_on)};
}

std::vector<NewJob> build_jobs(std::vector<EnqueueRequest> requests) {
  std::vector<NewJob> items;
  items.reserve(requests.size());
  // Keeps the order of the requests, which the batch calls rely on to answer in request order.
  for (EnqueueRequest& request : requests) items.push_back(build_job(std::move(request)));
  return items;
}

// Inside a watched plan: the live (Pending or Running) job the unique pointer names, with the
// pointer and that job's document WATCHed; nullopt when none (a stale pointer gets overwritten).
Result<std::optional<Job>> watched_unique_holder(const RedisBackend& backend, RedisConnection& conn,
                                                 const std::string& pointer_key) {
  // WATCH has to come before the GET: a pointer changed after the read then makes EXEC fail, where
  // the reverse order would leave a gap in which the change goes unnoticed.
  TRY(redis_watch(conn, {pointer_key}));
  auto pointer = TRY(conn.run_command(RedisCommand{"GET", pointer_key}));
  const std::string* holder_id = pointer.as_text();
  if (holder_id == nullptr) return std::optional<Job>();
  // The pointer alone is not enough to watch, because the holder's status can change while the
  // pointer still names it.
  TRY(redis_watch(conn, {redis_key(backend, {"job", *holder_id})}));
  auto live = TRY(redis_load_job_doc(backend, conn, *holder_id));
  // A holder that is gone or in another state does not block the key. Both watches stay in force,
  // so the caller overwrites the stale pointer only if nothing moved in between.
  if (live && (live->status == JobStatus::Pending || live->status == JobStatus::Running)) return live;
  return std::optional<Job>();
}

// The quota gate's dead letters, built (and a shed job without a reason refused) before anything
// is sent.
Result<RedisPipeline> shed_commands(const RedisBackend& backend, const std::vector<Job>& shed,
                                    const std::string& metadata) {
  RedisPipeline dead_letters;
  // The clock is read once, so all shed jobs of one call share the same failed_at.
  TRY(shed_dead_letter_commands(backend, dead_letters, shed, metadata, now_ms()));
  return dead_letters;
}

// The data commands of one new job, reply-ignored.
void append_job_writes(const RedisBackend& backend, RedisPipeline& pipeline, const NewJob& item) {
  // Only appends commands: the caller decides how they become atomic. The unique pointer is not
  // among them, so a path that holds unique keys must add its SET to the same transaction.
  const Job& job = item.job;
  const std::string& id = job.id;
  pipeline.add_ignored(RedisCommand{"SET", redis_key(backend, {"job", id}), encode_job_json(job)});
  // The debounced insert counts a queue's pending jobs by intersecting this set with
  // jobs:by_queue, so both memberships must be written together for the cap to hold.
  pipeline.add_ignored(RedisCommand{"SADD", redis_key(backend, {"jobs:status:0"}), id});
  // A slide later rewrites this member's score with the same pending_score, which moves the job
  // within the index instead of adding it twice.
  pipeline.add_ignored(RedisCommand{"ZADD", redis_key(backend, {"queue", job.queue, "pending"})}
                           .arg(pending_score(job.priority, job.scheduled_at))
                           .arg(id));
  pipeline.add_ignored(RedisCommand{"SADD", redis_key(backend, {"jobs:by_queue", job.queue}), id});
  pipeline.add_ignored(RedisCommand{"SADD", queue_names_key(backend), job.queue});
  pipeline.add_ignored(RedisCommand{"SADD", redis_key(backend, {"jobs:by_task", job.task_name}), id});
  pipeline.add_ignored(RedisCommand{"SADD", namespace_index_key(backend.key_prefix, job.namespace_), id});
  // The score is the negated creation time, so an ascending range lists the newest first: created
  // at 1000 gives -1000, ahead of -500 for a job created at 500. The saturating subtraction keeps
  // the smallest int64 from overflowing.
  pipeline.add_ignored(
      RedisCommand{"ZADD", redis_key(backend, {"jobs:all"})}.arg(saturating_sub(0, job.created_at)).arg(id));
  // Scored by the plain creation time, unlike jobs:all, because the find script reads from rank 0
  // and wants the oldest member first.
  if (job.debounce_key) {
    pipeline.add_ignored(RedisCommand{"ZADD", debounce_index_key(backend.key_prefix, job.namespace_, *job.debounce_key)}
                             .arg(job.created_at)
                             .arg(id));
  }
  // Each edge is stored in both directions, so it can be followed from the waiting job and from
  // the one it waits for. A dependency listed twice collapses in the sets.
  for (const std::string& dep : item.depends_on) {
    pipeline.add_ignored(RedisCommand{"SADD", redis_key(backend, {"job", id, "depends_on"}), dep});
    pipeline.add_ignored(RedisCommand{"SADD", redis_key(backend, {"job", dep, "dependents"}), id});
  }
  subscription_backlog_commands(backend, pipeline, job, JobStatus::Pending);
}

void append_wake(const RedisBackend& backend, RedisPipeline& pipeline, const std::optional<std::string>& ns,
                 const std::string& queue, std::int64_t at) {
  // The message body is the time the job falls due, which may lie in the future.
  pipeline.add_ignored(RedisCommand{"PUBLISH", notify_channel_key(backend.key_prefix, ns, queue)}.arg(at));
}

// MULTI, the jobs' writes, EXEC, then the wakes: the data all or nothing, the wakes after it.
// `also`, when given, appends further data commands to the same transaction.
Result<void> store_jobs(const RedisBackend& backend, RedisConnection& conn, const std::vector<NewJob>& items,
                        const std::map<QueueChannel, std::vector<std::int64_t>>& wakes,
                        const std::function<void(RedisPipeline&)>& also = {}) {
  RedisPipeline pipeline;
  // MULTI and EXEC are added by hand so that the PUBLISH commands can follow EXEC in the same
  // pipeline while staying outside the transaction.
  pipeline.add_ignored(RedisCommand{"MULTI"});
  for (const NewJob& item : items) append_job_writes(backend, pipeline, item);
  // Must run before EXEC is appended, otherwise the extra commands would fall outside the
  // transaction.
  if (also) also(pipeline);
  pipeline.add_ignored(RedisCommand{"EXEC"});
  for (const auto& [channel, times] : wakes) {
    for (std::int64_t at : times) append_wake(backend, pipeline, channel.namespace_, channel.queue, at);
  }
  return log_wake_publish_refused(backend, pipeline, conn);
}

// The debounced enqueue reads at most this many members of a debounce index per call, and gives up
// after this many slide targets changed under it.
constexpr std::int64_t kDebounceScan = 8;
constexpr int kDebounceTries = 3;

// KEYS[1] the debounce index; ARGV[1..4] the job-key prefix, the claim-key prefix, "Pending" and
// the scan limit. Leaves in `found` the document of the oldest open member (Pending, no execution
// claim) among the first members by created_at; members whose job is gone or no longer Pending
// leave the index on the way, claimed ones are skipped.
constexpr std::string_view kDebounceFindLua = R"lua(local found
local job_prefix, claim_prefix, pending = ARGV[1], ARGV[2], ARGV[3]
for _, id in ipairs(redis.call('ZRANGE', KEYS[1], 0, tonumber(ARGV[4]) - 1)) do
  local doc = redis.call('GET', job_prefix .. id)
  if not doc or cjson.decode(doc).status ~= pending then
    redis.call('ZREM', KEYS[1], id)
  elseif redis.call('EXISTS', claim_prefix .. id) == 0 then
    found = doc
    break
  end
end
)lua";

// After the find: KEYS[2] the queue's jobs, KEYS[3] jobs:status:0; ARGV[5] the cap or -1, then the
// new job's writes (their number, then per command its argument count and arguments). A candidate
// that appeared meanwhile is returned instead; a full queue returns {count} with nothing written.
// The cap counts and the insert writes in one script, so concurrent inserts never overrun it.
constexpr std::string_view kDebounceInsertLua = R"lua(if found then return found end
local cap = tonumber(ARGV[5])
if cap >= 0 then
  local count = redis.call('SINTERCARD', 2, KEYS[2], KEYS[3])
  if count + 1 > cap then return {count} end
end
local at = 7
for _ = 1, tonumber(ARGV[6]) do
  local argc = tonumber(ARGV[at])
  redis.call(unpack(ARGV, at + 1, at + argc))
  at = at + argc + 1
end
return nil
)lua";

// KEYS: job:<id>, its queue's pending index, exec_claim:<id>; ARGV: the document as read, the slid
// document, its pending score, the id. 1 when it slid; 0, with nothing written, when the document
// changed or the job was claimed since it was read.
constexpr std::string_view kDebounceSlideLua = R"lua(if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
if redis.call('EXISTS', KEYS[3]) == 1 then return 0 end
redis.call('SET', KEYS[1], ARGV[2])
redis.call('ZADD', KEYS[2], ARGV[3], ARGV[4])
return 1
)lua";

// The shared find chunk only sets the local `found`, so a return has to be added to make it a
// whole script. It answers the document, or nil when no member is open. The static is built once,
// on first use.
const RedisScript& debounce_find_script() {
  static const RedisScript script(std::string(kDebounceFindLua) + "return found\n");
  return script;
}

// Runs the find again inside the insert, because another enqueue may have stored a candidate since
// the first look. Redis runs a script without interleaving others, so two enqueues on one empty
// index cannot both insert: the second gets the first one's document back.
const RedisScript& debounce_insert_script() {
  static const RedisScript script(std::string(kDebounceFindLua) + std::string(kDebounceInsertLua));
  return script;
}

const RedisScript& debounce_slide_script() {
  static const RedisScript script{std::string(kDebounceSlideLua)};
  return script;
}

// The pipeline's commands as script arguments: their number, then each one's argument count and
// arguments.
void append_script_commands(std::vector<std::string>& args, const RedisPipeline& commands) {
  // The layout must match the loop in kDebounceInsertLua, where ARGV[6] is the number of commands
  // and ARGV[7] the first argument count. For a single SADD key id the arguments are "1", "3",
  // "SADD", key, id: the script calls ARGV[8..10] and moves on to 7 + 3 + 1 = 11.
  args.push_back(fmt::format("{}", commands.size()));
  for (const RedisPipeline::Entry& entry : commands.entries()) {
    // The count includes the command's name, since the script hands the whole slice to redis.call.
    args.push_back(fmt::format("{}", entry.command.args.size()));
    args.insert(args.end(), entry.command.args.begin(), entry.command.args.end());
  }
}

// A reply as an error text shows it.
std::string shown_reply(const RedisReply& reply) {
  switch (reply.kind) {
    case RedisReplyKind::Integer:
      return fmt::format("{}", reply.integer);
    case RedisReplyKind::Array:
    case RedisReplyKind::Map: {
      std::string out = "[";
      for (const RedisReply& element : reply.elements) {
        // Anything longer than the opening bracket means an element is already there, so an
        // integer 3 followed by nil shows as "[3, nil]".
        if (out.size() > 1) out += ", ";
        out += shown_reply(element);
      }
      return out + "]";
    }
    case RedisReplyKind::Nil:
      return "nil";
    case RedisReplyKind::Status:
    case RedisReplyKind::Error:
    case RedisReplyKind::Bulk:
      return reply.text;
  }
  // Reached only for a kind outside the enumerators above; it keeps a return on every path.
  return reply.text;
}

bool dependency_accepted(const Job& dep, const std::optional<std::string>& ns, bool archived) {
  // Namespaces must match exactly: a job without one can depend only on jobs without one.
  if (dep.namespace_ != ns) return false;
  // An archived job will not run again, so only a Complete one can satisfy a dependent. A live one
  // may still complete, so it is refused only when Dead or Cancelled.
  if (archived) return dep.status == JobStatus::Complete;
  return dep.status != JobStatus::Dead && dep.status != JobStatus::Cancelled;
}

}  // namespace

// Accepts the list only if every id passes and stops at the first that does not; an empty list
// passes without a read. `batch` names jobs about to be stored in the same commit, and null means
// there are none.
Result<void> redis_check_dependency(const RedisBackend& backend, RedisConnection& conn,
                                    const std::vector<std::string>& dependency_ids,
                                    const std::optional<std::string>& ns, const BatchNamespaces* batch) {
  const auto refuse = [] {
    return std::unexpected(CoreError(core_error::DependencyNotFound{std::string(kRefusedDependency)}));
  };
  for (const std::string& dep : dependency_ids) {
    if (batch != nullptr) {
      // Jobs of the same batch are not in Redis yet, so they are looked up here first. Only the
      // namespace needs checking, as they are all stored as Pending. Their order in the batch does
      // not matter.
      if (auto in_batch = batch->find(dep); in_batch != batch->end()) {
        if (in_batch->second != ns) return refuse();
        continue;
      }
    }
    if (auto live = TRY(redis_load_job_doc(backend, conn, dep))) {
      if (!dependency_accepted(*live, ns, false)) return refuse();
      continue;
    }
    // The archive is read only when no live document exists, so a live job is judged by its
    // current status.
    auto archived = TRY(redis_load_archived_job(backend, conn, dep));
    if (!archived || !dependency_accepted(*archived, ns, true)) return refuse();
  }
  return {};
}

Result<Job> redis_enqueue(const RedisBackend& backend, EnqueueRequest request) {
  std::vector<NewJob> items;
  items.push_back(build_job(std::move(request)));
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // Refers into `items`, which must not grow or give up its element while `job` is in use; the job
  // is moved out only in the final return.
  const Job& job = items.front().job;
  TRY(redis_check_dependency(backend, conn, items.front().depends_on, job.namespace_, nullptr));
  std::map<QueueChannel, std::vector<std::int64_t>> wakes;
  wakes[QueueChannel{job.namespace_, job.queue}].push_back(job.scheduled_at);
  TRY(store_jobs(backend, conn, items, wakes));
  return std::move(items.front().job);
}

Result<UniqueEnqueued> redis_enqueue_unique(const RedisBackend& backend, EnqueueRequest request) {
  // Without a key there is nothing to be unique about, so the plain path stores the job and the
  // answer is marked as not a duplicate.
  if (!request.unique_key) return UniqueEnqueued{TRY(redis_enqueue(backend, std::move(request))), false};
  std::vector<NewJob> items;
  items.push_back(build_job(std::move(request)));
  const Job& job = items.front().job;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // Checked before the key is looked up, so a refused dependency fails the call even when a live
  // job holds the key. The batch form differs: it checks only the jobs it is going to store.
  TRY(redis_check_dependency(backend, conn, items.front().depends_on, job.namespace_, nullptr));
  const std::string pointer_key = unique_index_key(backend.key_prefix, job.namespace_, *job.unique_key);
  // Lives outside the plan because the answer needs it after the commit call has returned.
  std::optional<Job> holder;
  const bool stored = TRY(redis_commit_watched(conn, "unique key", [&]() -> Result<std::optional<RedisPipeline>> {
    holder = TRY(watched_unique_holder(backend, conn, pointer_key));
    // No pipeline means nothing to commit, and `stored` comes back false.
    if (holder) return std::nullopt;
    RedisPipeline tx = RedisPipeline::transaction();
    append_job_writes(backend, tx, items.front());
    // Written in the same transaction as the job, so the pointer never names a job that was not
    // stored.
    tx.add_ignored(RedisCommand{"SET", pointer_key, job.id});
    return std::optional<RedisPipeline>(std::move(tx));
  }));
  // The dereference holds because the plan declines to commit only after it has set `holder`.
  if (!stored) return UniqueEnqueued{std::move(*holder), true};
  // Given back before the wake, which is published through the backend and not through this
  // connection.
  release_redis_connection(conn);
  publish_wake_notify(backend, job.namespace_, job.queue, job.scheduled_at);
  return UniqueEnqueued{std::move(items.front().job), false};
}

// Answers one element per request, in request order: the new job, or the holder of its key marked
// as a duplicate. The new jobs and the shed dead letters commit together or not at all.
Result<std::vector<UniqueEnqueued>> redis_enqueue_unique_batch(const RedisBackend& backend,
                                                               std::vector<EnqueueRequest> requests,
                                                               const std::vector<Job>& shed,
                                                               const std::string& metadata) {
  const std::vector<NewJob> built = build_jobs(std::move(requests));
  std::vector<UniqueEnqueued> out;
  if (built.empty() && shed.empty()) return out;
  // Built before a connection is taken, so a shed job without a reason fails the call before Redis
  // is touched.
  const RedisPipeline dead_letters = TRY(shed_commands(backend, shed, metadata));
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::vector<NewJob> stored;
  TRY(redis_commit_watched(conn, "unique keys", [&]() -> Result<std::optional<RedisPipeline>> {
    // The plan may run again when a watched key changes, so results of an earlier run must be
    // dropped or requests would be answered twice.
    out.clear();
    stored.clear();
    // The holder of each key, live in Redis or stored earlier in this batch, by pointer key.
    std::map<std::string, Job, std::less<>> holders;
    for (const NewJob& item : built) {
      const Job& job = item.job;
      if (job.unique_key) {
        const std::string pointer_key = unique_index_key(backend.key_prefix, job.namespace_, *job.unique_key);
        // For two requests with the same free key, the first is stored and remembered here, and
        // the second is answered with the first one's job and true. Redis could not tell, as the
        // first is not written yet.
        if (auto held = holders.find(pointer_key); held != holders.end()) {
          out.push_back(UniqueEnqueued{held->second, true});
          continue;
        }
        if (auto live = TRY(watched_unique_holder(backend, conn, pointer_key))) {
          // Remembered so that later requests with this key skip the reads; the copy must be made
          // before `live` is moved from on the next line.
          holders.emplace(pointer_key, *live);
          out.push_back(UniqueEnqueued{std::move(*live), true});
          continue;
        }
        holders.emplace(pointer_key, job);
      }
      stored.push_back(item);
      out.push_back(UniqueEnqueued{job, false});
    }
    BatchNamespaces batch;
    // Holds only the jobs that will be stored. A dependency on a request dropped as a duplicate is
    // therefore looked for in Redis like any other id.
    for (const NewJob& item : stored) batch.emplace(item.job.id, item.job.namespace_);
    for (const NewJob& item : stored) {
      // A refusal leaves the plan with an error before the transaction is handed over, so neither
      // the other jobs nor the dead letters are written.
      TRY(redis_check_dependency(backend, conn, item.depends_on, item.job.namespace_, &batch));
    }
    RedisPipeline tx = RedisPipeline::transaction();
    for (const NewJob& item : stored) {
      append_job_writes(backend, tx, item);
      if (item.job.unique_key) {
        tx.add_ignored(RedisCommand{
            "SET", unique_index_key(backend.key_prefix, item.job.namespace_, *item.job.unique_key), item.job.id});
      }
    }
    for (const auto& entry : dead_letters.entries()) tx.add_ignored(entry.command);
    // Happens when every request was a duplicate and nothing was shed.
    if (tx.empty()) return std::nullopt;
    return std::optional<RedisPipeline>(std::move(tx));
  }));
  release_redis_connection(conn);
  // Wakes cover only the jobs stored by this call; duplicates need none from here.
  std::vector<Job> fresh;
  for (const NewJob& item : stored) fresh.push_back(item.job);
  for (const auto& [channel, times] : earliest_schedule_by_queue(fresh, now_ms())) {
    for (std::int64_t at : times) publish_wake_notify(backend, channel.namespace_, channel.queue, at);
  }
  return out;
}

// Answers the new job, or the already stored one after sliding it; in that case the job built from
// this request is discarded. Each round looks for an open member, tries to insert if there is
// none, and otherwise tries to slide the one found.
Result<Job> redis_enqueue_debounced(const RedisBackend& backend, EnqueueRequest request, const DebounceOptions& options,
                                    const std::function<std::int64_t()>& clock) {
  // Has to run before the request is moved into build_job.
  const std::string debounce_key = TRY(validate_debounce_options(request, options));
  std::vector<NewJob> items;
  items.push_back(build_job(std::move(request)));
  Job& job = items.front().job;
  // One clock reading gives both times, so the new job is due exactly one window after its
  // creation unless the addition saturates.
  const std::int64_t now = clock();
  job.created_at = now;
  job.scheduled_at = saturating_add(now, options.window_ms);
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string index = debounce_index_key(backend.key_prefix, job.namespace_, debounce_key);
  // The empty last parts yield key prefixes to which the script appends each id. The order must
  // match ARGV[1..4], and the insert script takes the same four before its own. With a scan limit
  // of 8, a run that finds the first eight members all claimed reports no candidate and does not
  // look at a ninth.
  const std::vector<std::string> find_args{redis_key(backend, {"job", ""}), redis_key(backend, {"exec_claim", ""}),
                                           "Pending", fmt::format("{}", kDebounceScan)};
  for (int attempt = 1; attempt <= kDebounceTries; ++attempt) {
    auto found = TRY(conn.run_script(debounce_find_script(), {index}, find_args));
    if (found.as_text() == nullptr) {
      // Nothing to slide: only a new job needs its dependencies.
      TRY(redis_check_dependency(backend, conn, items.front().depends_on, job.namespace_, nullptr));
      std::vector<std::string> args = find_args;
      // -1 stands for no cap. With a cap of 5 and 5 pending jobs in the queue, 5 + 1 > 5 and the
      // script answers {5}; with 4 pending it inserts. A cap of 0 refuses every insert.
      args.push_back(fmt::format("{}", options.max_pending.value_or(-1)));
      RedisPipeline writes;
      append_job_writes(backend, writes, items.front());
      append_script_commands(args, writes);
      found = TRY(conn.run_script(
          debounce_insert_script(),
          {index, redis_key(backend, {"jobs:by_queue", job.queue}), redis_key(backend, {"jobs:status:0"})},
          std::move(args)));
      // Nil is the script's answer after writing the job.
      if (found.is_nil()) {
        release_redis_connection(conn);
        publish_wake_notify(backend, job.namespace_, job.queue, job.scheduled_at);
        return std::move(job);
      }
      // A one-element integer array is the refusal by the cap and carries the pending count; any
      // other array is reported as unreadable.
      if (found.kind == RedisReplyKind::Array) {
        if (found.elements.size() == 1 && found.elements.front().as_integer()) {
          return std::unexpected(
              core_error::QueueFull{job.queue, *found.elements.front().as_integer(), options.max_pending.value_or(0)});
        }
        return std::unexpected(
            core_error::StepUnavailable{fmt::format("unreadable debounced cap refusal: {}", shown_reply(found))});
      }
      // Text at this point is a candidate that appeared between the two scripts, and it falls
      // through to the slide below.
      if (found.as_text() == nullptr) {
        return std::unexpected(
            core_error::StepUnavailable{fmt::format("unreadable debounced insert reply: {}", shown_reply(found))});
      }
    }
    // A candidate: slide it, unless it changed or was claimed since it was read.
    const std::string& read = found.text;
    Job slid = TRY(decode_job(read));
    // The limit counts from the stored job's creation, so repeated calls cannot postpone it
    // forever. Created at 1000 with a maximum wait of 5000 and a window of 2000, a call at 4500
    // asks for 6500 and gets 6000.
    slid.scheduled_at = std::min(saturating_add(slid.created_at, options.max_wait_ms), job.scheduled_at);
    // Only the payload is taken from the new request; the stored job keeps its id, priority and
    // other fields.
    if (options.replace_payload) slid.payload = job.payload;
    auto moved = TRY(conn.run_script(
        debounce_slide_script(),
        {redis_key(backend, {"job", slid.id}), redis_key(backend, {"queue", slid.queue, "pending"}),
         redis_key(backend, {"exec_claim", slid.id})},
        {read, encode_job_json(slid), fmt::format("{}", pending_score(slid.priority, slid.scheduled_at)), slid.id}));
    // Any other answer means the slide wrote nothing, so the next round starts again from the
    // index.
    if (moved.as_integer().value_or(0) == 1) {
      release_redis_connection(conn);
      publish_wake_notify(backend, slid.namespace_, slid.queue, slid.scheduled_at);
      return slid;
    }
  }
  // Reached without storing the new job, since a successful insert or slide returns from inside
  // the loop.
  return std::unexpected(core_error::StepUnavailable{
      fmt::format("debounced enqueue for {} lost its slide target {} times", debounce_key, kDebounceTries)});
}

Result<std::vector<Job>> redis_enqueue_batch(const RedisBackend& backend, std::vector<EnqueueRequest> requests) {
  return redis_enqueue_batch_with_shed(backend, std::move(requests), {}, {});
}

Result<std::vector<Job>> redis_enqueue_batch_with_shed(const RedisBackend& backend,
                                                       std::vector<EnqueueRequest> requests,
                                                       const std::vector<Job>& shed, const std::string& metadata) {
  const std::vector<NewJob> items = build_jobs(std::move(requests));
  std::vector<Job> jobs;
  // With both lists empty no connection is taken.
  if (items.empty() && shed.empty()) return jobs;
  const RedisPipeline dead_letters = TRY(shed_commands(backend, shed, metadata));
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  BatchNamespaces batch;
  // Every id of the batch is known before the first check, so a job may depend on one that comes
  // later in the list.
  for (const NewJob& item : items) batch.emplace(item.job.id, item.job.namespace_);
  for (const NewJob& item : items) {
    TRY(redis_check_dependency(backend, conn, item.depends_on, item.job.namespace_, &batch));
  }
  jobs.reserve(items.size());
  for (const NewJob& item : items) jobs.push_back(item.job);
  const auto held = std::any_of(items.begin(), items.end(), [](const NewJob& item) { return item.job.unique_key; });
  // Without unique keys no pointer has to be watched, so one pipeline carries the transaction and
  // its wakes.
  if (!held) {
    TRY(store_jobs(backend, conn, items, earliest_schedule_by_queue(jobs, now_ms()), [&](RedisPipeline& pipeline) {
      for (const auto& entry : dead_letters.entries()) pipeline.add_ignored(entry.command);
    }));
    return jobs;
  }
  // The batch's unique keys are held from the same commit on: a key a live job holds, or one that
  // repeats in the batch, fails the whole batch with nothing stored.
  std::vector<std::string> pointers;
  for (const NewJob& item : items) {
    if (!item.job.unique_key) continue;
    std::string pointer = unique_index_key(backend.key_prefix, item.job.namespace_, *item.job.unique_key);
    // Compares whole pointer keys, which are built from the namespace as well as the unique key.
    if (std::find(pointers.begin(), pointers.end(), pointer) != pointers.end()) {
      return std::unexpected(
          core_error::Storage{fmt::format("unique key '{}' appears more than once in the batch", *item.job.unique_key),
                              StorageErrorKind::UniqueViolation});
    }
    pointers.push_back(std::move(pointer));
  }
  TRY(redis_commit_watched(conn, "unique keys", [&]() -> Result<std::optional<RedisPipeline>> {
    // Built anew on each run of the plan, so a repeated attempt does not carry the commands of the
    // one before.
    RedisPipeline tx = RedisPipeline::transaction();
    std::size_t at = 0;
    for (const NewJob& item : items) {
      append_job_writes(backend, tx, item);
      if (!item.job.unique_key) continue;
      // `pointers` has entries only for jobs with a unique key, in item order, so `at` advances
      // only past those. For keyed, unkeyed, keyed items the third uses pointers[1].
      const std::string& pointer = pointers[at++];
      // Unlike redis_enqueue_unique_batch, a live holder is an error here and not an answer;
      // returning it drops the pipeline, dead letters included.
      if (auto holder = TRY(watched_unique_holder(backend, conn, pointer))) {
        return std::unexpected(
            core_error::Storage{fmt::format("unique key '{}' is held by job {}", *item.job.unique_key, holder->id),
                                StorageErrorKind::UniqueViolation});
      }
      tx.add_ignored(RedisCommand{"SET", pointer, item.job.id});
    }
    for (const auto& entry : dead_letters.entries()) tx.add_ignored(entry.command);
    return std::optional<RedisPipeline>(std::move(tx));
  }));
  release_redis_connection(conn);
  for (const auto& [channel, times] : earliest_schedule_by_queue(jobs, now_ms())) {
    for (std::int64_t at : times) publish_wake_notify(backend, channel.namespace_, channel.queue, at);
  }
  return jobs;
}

}  // namespace tarvok
