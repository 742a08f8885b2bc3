/*
 * Records the steps of a running job in the hash job_steps:<id> and reads them back in order. Both
 * commit functions send one Lua script that first verifies the execution claim, then either
 * recognises a step already recorded or checks and writes a new one. A run step leaves the job
 * running, while a sleep step also rewrites the job as Pending, queues it for its wake time and
 * gives up the claim. The sleep prepares the new job document outside Redis, so its script refuses
 * to write if the document changed meanwhile, and the caller starts over from fresh reads.
 */
#include "storage/redis/steps.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "redis_client/script.hpp"
#include "step/snapshot.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/redis/exec_claims.hpp"
#include "storage/redis/keys.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"

namespace tarvok {

namespace {

// Bounds the read-and-write attempts of a sleep, so a job that keeps changing ends in an error and
// not in an endless loop.
constexpr int kSleepPasses = 3;

// Shared by both bodies: the step checks of a position not recorded yet. `limit` is the ARGV
// holding the step-count limit.
std::string new_position_checks(std::string_view limit) {
  // Relies on the locals steps and seq and on ARGV[8] being the step key, which both scripts
  // provide. Refuses a key already used at another position, a position whose predecessor is
  // missing, and one beyond the limit: seq 3 needs field 2 to exist, and with a limit of 3 it
  // fails because 3 + 1 > 3. It must run before the first write, since Redis does not undo what a
  // script wrote before returning. The doubled braces are fmt escapes for Lua tables.
  return fmt::format(R"lua(local taken = redis.call('HGET', steps, 'k:' .. ARGV[8])
if taken then return {{'key_taken', taken}} end
local n = tonumber(seq)
if n > 0 and redis.call('HEXISTS', steps, tostring(n - 1)) == 0 then return {{'gap', tostring(n)}} end
if n + 1 > tonumber({}) then return {{'too_many', tostring(n + 1)}} end
)lua",
                     limit);
}

// The expiry is capped at 2^53 - 1 ms: a wake time near the end of time would otherwise overflow
// the integer PEXPIREAT takes and delete the hash at once.
constexpr std::string_view kSetExpiry =
    R"lua(local deadline = math.max(tonumber(ARGV[4]), tonumber(redis.call('HGET', steps, '__wake')) or 0)
redis.call('PEXPIREAT', steps, string.format('%d', math.min(deadline + 604800000, 9007199254740991)))
)lua";
// The stored row's document, decoded: the text after the first newline.
constexpr std::string_view kStoredDoc = R"lua(local function stored_doc(row)
  local nl = string.find(row, '\n', 1, true)
  if not nl then return '', {} end
  local text = string.sub(row, nl + 1)
  local ok, d = pcall(cjson.decode, text)
  if not ok or type(d) ~= 'table' then d = {} end
  return text, d
end
)lua";

// KEYS: [4] job_steps:<id> after the guard's three; ARGV after the guard's six: [7] seq, [8] step
// key, [9] step document, [10] result length, [11] step-count limit, [12] total-bytes limit,
// [13] kind, [14] created_at, [15] epoch or empty.
const RedisScript& run_step_script() {
  // Built once, on first use. A stored row is judged before the limits, so repeating a recorded
  // step succeeds even when the job is at its limit: equal text is "already", another key or kind
  // "diverged", the same step with other content "diverged_result". A new result must fit the
  // running total: with 900 bytes stored and a limit of 1000, 200 more give 1100 and "too_big".
  // Totals are written with %d because Lua would turn large numbers into exponent form. Only a
  // successful write renews the expiry, to seven days past the later of now and __wake.
  static const RedisScript script(claim_guard_script(true, 15) + std::string(kStoredDoc) +
                                  "local steps = KEYS[4]\n"
                                  "local seq = ARGV[7]\n"
                                  "local stored = redis.call('HGET', steps, seq)\n"
                                  "if stored then\n"
                                  "  local text, d = stored_doc(stored)\n"
                                  "  if text == ARGV[9] then return {'already'} end\n"
                                  "  if d.step_key ~= ARGV[8] or d.kind ~= ARGV[13] then\n"
                                  "    return {'diverged', tostring(d.kind), tostring(d.step_key)}\n"
                                  "  end\n"
                                  "  return {'diverged_result', tostring(d.kind), tostring(d.step_key)}\n"
                                  "end\n" +
                                  new_position_checks("ARGV[11]") +
                                  "local grown = (tonumber(redis.call('HGET', steps, '__total')) or 0) + "
                                  "tonumber(ARGV[10])\n"
                                  "if grown > tonumber(ARGV[12]) then return {'too_big', string.format('%d', grown)} "
                                  "end\n"
                                  "redis.call('HSET', steps, seq, ARGV[14] .. '\\n' .. ARGV[9])\n"
                                  "redis.call('HSET', steps, 'k:' .. ARGV[8], seq)\n"
                                  "redis.call('HSET', steps, '__total', string.format('%d', grown))\n"
                                  "redis.call('HSETNX', steps, '__ns', job_ns)\n" +
                                  std::string(kSetExpiry) + "return {'ok'}\n");
  return script;
}

// KEYS after the guard's three: [4] job_steps:<id>, [5] the job's status set, [6] the Pending
// status set, [7] the queue's pending set, then the optional debounce index and the
// subscription's pending and running sets. ARGV after the guard's six: [7] seq, [8] step key,
// [9] step document, [10] step-count limit, [11] created_at, [12] "1" when the caller read the
// row, [13] the parked document, [14] pending score, [15] wake time, [16] the job's created_at,
// [17..19] the KEYS indexes of the optional keys or 0, [20] epoch or empty, [21] the document
// the parked one was computed from.
const RedisScript& sleep_step_script() {
  // The document comparison comes first, because the SET further down would otherwise overwrite a
  // change made since the caller's read. The script also answers "retry" when the row's presence
  // or wake time differs from what the caller saw. __wake only ever rises and is set before the
  // expiry that reads it, so the hash outlives its longest sleep. SREM precedes SADD, so the id
  // stays a member even if both status keys are the same. Deleting the claim and its time entry
  // lets go of the job in the same atomic step.
  static const RedisScript script(
      claim_guard_script(true, 20) + std::string(kStoredDoc) +
      "if jobdoc ~= ARGV[21] then return {'retry'} end\n"
      "local steps = KEYS[4]\n"
      "local seq = ARGV[7]\n"
      "local stored = redis.call('HGET', steps, seq)\n"
      "if ARGV[12] == '1' then\n"
      "  if not stored then return {'retry'} end\n"
      "  local text, d = stored_doc(stored)\n"
      "  if d.kind ~= 'sleep' or d.step_key ~= ARGV[8] then\n"
      "    return {'diverged', tostring(d.kind), tostring(d.step_key)}\n"
      "  end\n"
      // The wake time is compared as text: a Lua number cannot hold every 64-bit time.
      "  if string.match(text, '\"wake_at\":(%-?%d+)') ~= ARGV[15] then return {'retry'} end\n"
      "else\n"
      "  if stored then return {'retry'} end\n" +
      new_position_checks("ARGV[10]") +
      "  redis.call('HSET', steps, seq, ARGV[11] .. '\\n' .. ARGV[9])\n"
      "  redis.call('HSET', steps, 'k:' .. ARGV[8], seq)\n"
      "  redis.call('HSETNX', steps, '__ns', job_ns)\n"
      "  if tonumber(ARGV[15]) > (tonumber(redis.call('HGET', steps, '__wake')) or 0) then\n"
      "    redis.call('HSET', steps, '__wake', ARGV[15])\n"
      "  end\n"
      "end\n" +
      std::string(kSetExpiry) +
      "redis.call('SET', KEYS[1], ARGV[13])\n"
      "redis.call('SREM', KEYS[5], ARGV[1])\n"
      "redis.call('SADD', KEYS[6], ARGV[1])\n"
      "redis.call('ZADD', KEYS[7], ARGV[14], ARGV[1])\n"
      "redis.call('DEL', KEYS[2])\n"
      "redis.call('ZREM', KEYS[3], ARGV[1])\n"
      "if tonumber(ARGV[17]) > 0 then redis.call('ZADD', KEYS[tonumber(ARGV[17])], ARGV[16], ARGV[1]) end\n"
      "if tonumber(ARGV[18]) > 0 then redis.call('ZADD', KEYS[tonumber(ARGV[18])], ARGV[16], ARGV[1]) end\n"
      "if tonumber(ARGV[19]) > 0 then redis.call('SREM', KEYS[tonumber(ARGV[19])], ARGV[1]) end\n"
      "return {'ok'}\n");
  return script;
}

// The order is the contract with the scripts: the guard uses KEYS[1] to KEYS[3] and the step code
// reads the hash as KEYS[4]. Keys the sleep adds are appended after these, starting at KEYS[5].
std::vector<std::string> guard_keys(const RedisBackend& backend, const std::string& job_id) {
  return {redis_key(backend, {"job", job_id}), redis_key(backend, {"exec_claim", job_id}),
          redis_key(backend, {"exec_claims:by_time"}), redis_key(backend, {"job_steps", job_id})};
}

// Plain digits with an optional minus sign matter here: the sleep script compares the wake time as
// text, so padding or grouping would make equal times differ.
std::string decimal(std::int64_t value) {
  return fmt::format("{}", value);
}

// The script's list of texts; an unexpected shape reads as an empty list (StepUnavailable).
std::vector<std::string> reply_texts(const RedisReply& reply) {
  std::vector<std::string> texts;
  // Callers must test for an empty list before looking at the first element.
  if (reply.kind != RedisReplyKind::Array) return texts;
  for (const RedisReply& element : reply.elements) {
    // Elements that are neither text nor integer are skipped, not replaced by a placeholder, so
    // the texts after them move forward.
    if (element.as_text() != nullptr) {
      texts.push_back(element.text);
    } else if (auto n = element.as_integer()) {
      texts.push_back(decimal(*n));
    }
  }
  return texts;
}

// Both descriptions are plain strings, so swapping expected and found would compile and silently
// reverse the message.
CoreError divergence(const StepToCommit& step, std::string expected, std::string found) {
  return core_error::StepDivergence{step.job_id, step.seq, std::move(expected), std::move(found)};
}

// What one pass intends: the wake time to use, and whether the step is already recorded. replay
// selects the script's branch through ARGV[12] and is also the first half of the caller's result.
struct SleepPlan {
  std::int64_t wake_at = 0;
  bool replay = false;
};

// What the recorded row at the sleep's position says about the wake time.
Result<SleepPlan> plan_sleep(const RedisBackend& backend, RedisConnection& conn, const StepToCommit& step,
                             std::int64_t proposed) {
  const RedisReply row =
      TRY(conn.run_command(RedisCommand{"HGET", redis_key(backend, {"job_steps", step.job_id}), decimal(step.seq)}));
  // No row at this position means a new sleep, so the proposed time stands. Another writer may
  // still record one before the script runs; the script notices and asks for a retry.
  if (row.as_text() == nullptr) return SleepPlan{proposed, false};
  const RecordedStep recorded = TRY(decode_step_row(step.job_id, step.seq, row.text));
  // Both kind and key must match, since a job that takes another path on a rerun would otherwise
  // pick up the deadline of an unrelated step.
  if (recorded.kind != StepKind::Sleep || recorded.step_key != step.step_key) {
    return std::unexpected(divergence(step,
                                      fmt::format("a {} step '{}'", step_kind_name(recorded.kind), recorded.step_key),
                                      fmt::format("a sleep step '{}'", step.step_key)));
  }
  if (!recorded.wake_at) {
    return std::unexpected(
        divergence(step, "a sleep step with a deadline", fmt::format("'{}' with none", recorded.step_key)));
  }
  // The recorded time wins over the proposed one, so running the job again does not restart the
  // sleep. With 5000 recorded and 9000 proposed, the plan is 5000.
  return SleepPlan{*recorded.wake_at, true};
}

}  // namespace

Result<std::vector<StepSnapshot>> redis_load_job_steps(const RedisBackend& backend, const std::string& job_id,
                                                       const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const RedisReply all = TRY(conn.run_command(RedisCommand{"HGETALL", redis_key(backend, {"job_steps", job_id})}));
  std::vector<StepSnapshot> steps;
  // A job without recorded steps has no hash, and HGETALL then answers with an empty array; that
  // too ends as an empty list, not an error.
  if (all.kind != RedisReplyKind::Array) return steps;
  const auto& fields = all.elements;
  // Fields arrive in no fixed order, so the whole reply is searched for __ns before any row is
  // decoded. A different namespace, or a hash without the field, gives the same empty list as a
  // job with no steps.
  if (ns) {
    bool same = false;
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      if (fields[i].text == "__ns") same = fields[i + 1].text == *ns;
    }
    if (!same) return steps;
  }
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    // Rows share the hash with bookkeeping fields such as __total and k:<step key>. Those names
    // are not decimal numbers, so parsing fails and they are passed over.
    const auto seq = parse_signed_decimal(fields[i].text);
    // The range check makes the narrowing cast below exact; without it a larger number could wrap
    // onto a valid position.
    if (!seq || *seq < INT32_MIN || *seq > INT32_MAX) continue;
    // One row that cannot be decoded fails the whole load, so the caller does not receive a
    // history with a hole in it.
    RecordedStep step = TRY(decode_step_row(job_id, static_cast<std::int32_t>(*seq), fields[i + 1].text));
    // Has to be taken before the result is moved into the snapshot on the next statement. A step
    // without a result counts as 0.
    const std::int64_t length = step.result ? static_cast<std::int64_t>(step.result->size()) : 0;
    steps.push_back(StepSnapshot{step.seq, std::move(step.step_key), step.kind == StepKind::Sleep,
                                 std::move(step.result), length, step.wake_at, step.created_at});
  }
  // Sorted as numbers, so position 10 follows 9 and does not land between 1 and 2 as field names
  // would.
  std::sort(steps.begin(), steps.end(), [](const StepSnapshot& a, const StepSnapshot& b) { return a.seq < b.seq; });
  return steps;
}

// Returns false when the step was written now and true when the identical step was already there,
// so a caller that lost the first answer can repeat the call.
Result<bool> redis_commit_run_step(const RedisBackend& backend, const StepToCommit& step, const std::string& owner,
                                   std::int32_t attempt, std::optional<std::int64_t> epoch, const StepLimits& limits,
                                   const std::optional<std::string>& ns) {
  const StepLimits max = limits.clamped();
  const std::uint64_t length = step.result ? step.result->size() : 0;
  // Checked before a connection is taken, and only here: the script limits the total, not the
  // single step. A result of exactly the maximum size passes.
  if (length > max.max_step_bytes) {
    return std::unexpected(core_error::StepLimitExceeded{step.step_key, "step bytes", length, max.max_step_bytes});
  }
  // One reading of the clock serves as the guard's current time and the step's created_at.
  // created_at is stored in front of the document, outside the compared text, so a later repeat
  // still matches.
  const std::string now = decimal(now_ms());
  // A run step without a result and one with an empty result are the same step: one document
  // text for both, so the script's text comparison answers "already" for either.
  StepToCommit normalized = step;
  if (!normalized.result) normalized.result = Bytes{};
  const std::string doc = TRY(step_doc_json(normalized, std::nullopt));
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // The values are positional and must follow the ARGV list above the script; inserting one shifts
  // all later indexes, including the epoch index given to the guard.
  const RedisReply reply = TRY(conn.run_script(
      run_step_script(), guard_keys(backend, step.job_id),
      {step.job_id, owner, fmt::format("{}", attempt), now, std::string(job_status_name(JobStatus::Running)),
       ns.value_or(""), fmt::format("{}", step.seq), step.step_key, doc, fmt::format("{}", length),
       fmt::format("{}", max.max_steps), fmt::format("{}", max.max_total_bytes), std::string(step_kind_name(step.kind)),
       now, epoch ? decimal(*epoch) : std::string()}));
  const std::vector<std::string> texts = reply_texts(reply);
  if (!texts.empty() && texts.front() == "ok") return false;
  if (!texts.empty() && texts.front() == "already") return true;
  // Takes in every other answer, including an empty list, so an unexpected reply cannot pass for a
  // commit.
  return std::unexpected(interpret_step_commit_reply(step, max, texts));
}

Result<std::pair<bool, std::int64_t>> redis_commit_sleep_step(const RedisBackend& backend, const StepToCommit& step,
                                                              const std::string& owner, std::int32_t attempt,
                                                              std::optional<std::int64_t> epoch, std::int64_t wake_at,
                                                              const StepLimits& limits,
                                                              const std::optional<std::string>& ns,
                                                              const std::function<void()>& before_script) {
  const StepLimits max = limits.clamped();
  // Kind and result are forced on a copy, so the row is a plain sleep whatever the caller filled
  // in, and the plan, the document and the error report all describe the same step.
  StepToCommit sleep = step;
  sleep.kind = StepKind::Sleep;
  sleep.result.reset();
  // Nothing read in one pass is carried into the next: the connection, the plan, the job and the
  // keys are all obtained again.
  for (int pass = 0; pass < kSleepPasses; ++pass) {
    RedisConnection conn = TRY(checkout_redis_connection(backend));
    const SleepPlan plan = TRY(plan_sleep(backend, conn, sleep, wake_at));
    const RedisReply read = TRY(conn.run_command(RedisCommand{"GET", redis_key(backend, {"job", step.job_id})}));
    if (read.as_text() == nullptr) return std::unexpected(core_error::JobNotFound{step.job_id});
    // Keeps the exact text that was read. The script compares it byte for byte, so encoding the
    // decoded job again could differ and cause needless retries.
    const std::string original = read.text;
    Job job = TRY(decode_job(original));
    // A job in another namespace is reported exactly like one that does not exist.
    if (ns && job.namespace_ != ns) return std::unexpected(core_error::JobNotFound{step.job_id});
    // Saved before the status is overwritten, because it names the status set the id must be
    // removed from.
    const JobStatus previous = job.status;
    job.status = JobStatus::Pending;
    job.scheduled_at = plan.wake_at;
    // Results of the current attempt are cleared so that the parked document reads as a job
    // waiting for its next start.
    job.started_at.reset();
    job.completed_at.reset();
    job.error.reset();

    std::vector<std::string> keys = guard_keys(backend, step.job_id);
    keys.push_back(redis_key(backend, {"jobs:status", fmt::format("{}", job_status_code(previous))}));
    keys.push_back(redis_key(backend, {"jobs:status", fmt::format("{}", job_status_code(JobStatus::Pending))}));
    keys.push_back(redis_key(backend, {"queue", job.queue, "pending"}));
    const auto optional_key = [&keys](std::string key) {
      keys.push_back(std::move(key));
      // The size after the push is the key's one-based position, which is how Lua numbers KEYS.
      // With seven fixed keys, a debounce key becomes "8" and the subscription keys "9" and "10";
      // without debounce they are "8" and "9".
      return fmt::format("{}", keys.size());
    };
    // "0" tells the script to skip that index. It cannot clash with a real position, since Lua's
    // KEYS start at 1.
    std::string debounce_index = "0", sub_pending = "0", sub_running = "0";
    if (job.debounce_key) {
      debounce_index = optional_key(debounce_index_key(backend.key_prefix, job.namespace_, *job.debounce_key));
    }
    if (const auto origin = topic_origin_from_notes(job.notes)) {
      sub_pending =
          optional_key(subscription_key(backend.key_prefix, "sub:pending", origin->topic, origin->subscription));
      sub_running =
          optional_key(subscription_key(backend.key_prefix, "sub:running", origin->topic, origin->subscription));
    }
    // Runs between the reads and the script, so a change it makes to the job document or the step
    // row meets the script's retry checks. An empty function is skipped.
    if (before_script) before_script();
    const std::string now = decimal(now_ms());
    // Built from the planned wake time, not the requested one, so the row, the job's scheduled_at
    // and the pending score agree.
    const std::string doc = TRY(step_doc_json(sleep, plan.wake_at));
    const RedisReply reply = TRY(conn.run_script(sleep_step_script(), keys,
                                                 {step.job_id,
                                                  owner,
                                                  fmt::format("{}", attempt),
                                                  now,
                                                  std::string(job_status_name(JobStatus::Running)),
                                                  ns.value_or(""),
                                                  fmt::format("{}", step.seq),
                                                  step.step_key,
                                                  doc,
                                                  fmt::format("{}", max.max_steps),
                                                  now,
                                                  plan.replay ? "1" : "0",
                                                  encode_job_json(job),
                                                  decimal(pending_score(job.priority, plan.wake_at)),
                                                  decimal(plan.wake_at),
                                                  decimal(job.created_at),
                                                  debounce_index,
                                                  sub_pending,
                                                  sub_running,
                                                  epoch ? decimal(*epoch) : std::string(),
                                                  original}));
    const std::vector<std::string> texts = reply_texts(reply);
    // The second value is the wake time that took effect; on a replay it can differ from the one
    // passed in.
    if (!texts.empty() && texts.front() == "ok") return std::pair{plan.replay, plan.wake_at};
    // If another call recorded this sleep after the plan was made, the next pass finds the row,
    // adopts its time and commits as a replay.
    if (!texts.empty() && texts.front() == "retry") continue;
    return std::unexpected(interpret_step_commit_reply(sleep, max, texts));
  }
  // Reached only when every pass ended in "retry". The script returns that answer before its first
  // write, so these passes stored nothing.
  return std::unexpected(
      core_error::StepUnavailable{fmt::format("sleep for job {} could not settle on a deadline", step.job_id)});
}

}  // namespace tarvok
