#include "storage/redis/claim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "json/writer.hpp"
#include "storage/redis/backend_constants.hpp"
#include "storage/redis/backlog.hpp"
#include "storage/redis/closing.hpp"
#include "storage/redis/exec_claims.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace tarvok {

namespace {

using redis_backend::kLogTarget;
constexpr std::string_view kExpiredReason = "expired before execution";

// KEYS: [1] queue:<q>:pending, [2] jobs:status:0, [3] jobs:status:1, [4] claim_scan:<seg>,
// [5] exec_claims:by_time (only with an owner).
// ARGV: [1] job-key prefix, [2] archive-key prefix, [3] debounce-key prefix, [4] "Pending",
// [5] "Complete", [6] now, [7] "1" when a namespace is wanted, [8] the namespace, [9] max,
// [10] the window size, [11] the queue (the field of KEYS[4]), [12] claim-key prefix,
// [13] the owner of the execution claims or empty for none, [14] '"status":"Pending"', [15] '"status":"Running"',
// [16] '"started_at":<now>', [17] the namespace member as the encoder writes the wanted one ('"namespace":null' for
// none), [18 .. 17 + max] the execution claim value of each claim (with an owner). The texts come made: a string a
// script makes costs far more than one it is given.
// Returns {claimed documents, expired ids, deferred documents, per claimed document "1" when its
// execution claim was written (with an owner)}; the i-th claimed job's claim is ARGV[17 + i]. The text checks rely
// on the document being one flat compact object in which every quote inside a string is escaped, so an unescaped
// '"name":' is always a top-level member, there once. They skip a job on their own; they let one through on their
// own only when the members the decoded checks would read are plain (no expiry, no dependencies, no debounce key, the
// namespace read in full) and stand in the encoder's order, otherwise the decoded checks decide and a member the
// patch needs must be there exactly once.
// The index moves of the claimed jobs (and the removal of ids whose document is gone) are gathered and written once
// per window, one variadic command per index: nothing this call reads depends on them before then. For the same
// reason the documents and the KEYS[2] memberships of a piece of candidates come in one command each. Every
// redis.call, every string and every function the body makes costs server time on each call, so the helpers of
// the decoded checks are made only by a call that needs them.
constexpr std::string_view kClaimReadyLua =
    R"lua(local job_prefix = ARGV[1]
local now_text = ARGV[6]
local now = tonumber(now_text)
local want_ns = ARGV[7] == '1'
local max = tonumber(ARGV[9])
local window = tonumber(ARGV[10])
local claim_prefix, owner = ARGV[12], ARGV[13]
local pending_token, running_token, started, ns_token = ARGV[14], ARGV[15], ARGV[16], ARGV[17]
local started_token = '"started_at":null'
local find, sub, call = string.find, string.sub, redis.call
local claimed, expired, deferred, won = {}, {}, {}, {}
local removed = 0
-- Writes gathered for the next flush; `claims` holds key and value of each execution claim to write.
local moved, dropped, docs, claims = {}, {}, {}, {}

-- `command key values...`, at most 1000 members (of `step` values each) a call.
local function call_many(command, key, values, step)
  local n = #values
  if n <= 1000 * step then
    if key then return call(command, key, unpack(values)) end
    return call(command, unpack(values))
  end
  local at = 1
  while at <= n do
    local last = math.min(n, at + 1000 * step - 1)
    if key then call(command, key, unpack(values, at, last)) else call(command, unpack(values, at, last)) end
    at = last + 1
  end
end

-- The gathered writes; the execution claims of `moved` only where the job has none: all at once unless one is
-- there, then one by one.
local function flush()
  if #docs > 0 then call_many('MSET', nil, docs, 2) end
  if #moved > 0 then
    call_many('SREM', KEYS[2], moved, 1)
    call_many('SADD', KEYS[3], moved, 1)
    call_many('ZREM', KEYS[1], moved, 1)
  end
  if #dropped > 0 then call_many('ZREM', KEYS[1], dropped, 1) end
  local stamps = {}
  local at = 1
  while at < #claims do
    local last = math.min(#claims, at + 1999)
    local all = call('MSETNX', unpack(claims, at, last)) == 1
    for i = at, last, 2 do
      if all or call('SET', claims[i], claims[i + 1], 'NX') then
        stamps[#stamps + 1] = now_text
        stamps[#stamps + 1] = moved[(i + 1) / 2]
        won[#won + 1] = '1'
      else
        won[#won + 1] = '0'
      end
    end
    at = last + 1
  end
  if #stamps > 0 then call_many('ZADD', KEYS[5], stamps, 2) end
  moved, dropped, docs, claims = {}, {}, {}, {}
end

-- The decoded checks, made by the first call that needs them (below): most calls never decode.
local decoded_checks

-- Strings made here are the dearest part of a call, so the loop below makes as few as it can. `member` is 1 while
-- the id is in KEYS[2].
local function consider(id, key, doc, member)
  if not doc then
    dropped[#dropped + 1] = id
    removed = removed + 1
    return
  end
  local s1, e1 = find(doc, pending_token, 1, true)
  if not s1 then return end
  -- Each member looked for after the one the encoder writes before it, so the text is read about once.
  local _, due_at = find(doc, '"scheduled_at":', e1 + 1, true)
  if not due_at then _, due_at = find(doc, '"scheduled_at":', 1, true) end
  local due = due_at and tonumber(string.match(doc, '^%-?%d+', due_at + 1))
  if due and due > now then return end
  local s2, e2, plain
  if due then
    s2, e2 = find(doc, started_token, due_at + 1, true)
    if s2 then _, plain = find(doc, '"expires_at":null', e2 + 1, true) end
    if plain then _, plain = find(doc, ns_token, plain + 1, true) end
    if plain then _, plain = find(doc, '"has_deps":false', plain + 1, true) end
    if plain then plain = find(doc, '"debounce_key":null', plain + 1, true) end
  end
  local debounce = nil
  if not plain then
    if want_ns then
      if find(doc, '"namespace":null', 1, true) then return end
    elseif find(doc, '"namespace":"', 1, true) then
      return
    end
    if not decoded_checks then
      -- (id, doc) -> false to skip the job, else true, its debounce key and the one place of each patched token
      -- (nil when absent or there twice). A function literal here is made only when this line runs.
      decoded_checks = (function()
        local archived_prefix, debounce_prefix = ARGV[2], ARGV[3]
        local st_pending, st_complete, ns = ARGV[4], ARGV[5], ARGV[8]
        local function present(value)
          if value == cjson.null then return nil end
          return value
        end
        local function only(text, token)
          local s, e = find(text, token, 1, true)
          if not s or find(text, token, e + 1, true) then return nil end
          return s, e
        end
        local function dependencies_complete(id)
          for _, dep in ipairs(call('SMEMBERS', job_prefix .. id .. ':depends_on')) do
            local doc = call('GET', job_prefix .. dep)
            if not doc then doc = call('GET', archived_prefix .. dep) end
            if not doc then return false end
            local ok, decoded = pcall(cjson.decode, doc)
            if not ok or type(decoded) ~= 'table' or decoded.status ~= st_complete then return false end
          end
          return true
        end
        return function(id, doc)
          local ok, job = pcall(cjson.decode, doc)
          if not ok or type(job) ~= 'table' or job.status ~= st_pending then return false end
          local scheduled = tonumber(job.scheduled_at)
          if scheduled == nil or scheduled > now then return false end
          local job_ns = present(job.namespace)
          if want_ns then
            if job_ns ~= ns then return false end
          elseif job_ns ~= nil then
            return false
          end
          local expires = tonumber(present(job.expires_at))
          if expires ~= nil and now > expires then
            expired[#expired + 1] = id
            return false
          end
          if job.has_deps == true and not dependencies_complete(id) then return false end
          local debounce = present(job.debounce_key)
          if type(debounce) == 'string' then
            local segment = job_ns == nil and '-' or string.len(job_ns) .. ':' .. job_ns
            debounce = debounce_prefix .. segment .. ':' .. debounce
          else
            debounce = nil
          end
          local s1, e1 = only(doc, pending_token)
          local s2, e2 = only(doc, started_token)
          return true, debounce, s1, e1, s2, e2
        end
      end)()
    end
    local go
    go, debounce, s1, e1, s2, e2 = decoded_checks(id, doc)
    if not go then return end
  end
  if member == 0 then return end
  if not s1 or not s2 then
    deferred[#deferred + 1] = doc
    return
  end
  local patched
  if s1 < s2 then
    patched = sub(doc, 1, s1 - 1) .. running_token .. sub(doc, e1 + 1, s2 - 1) .. started .. sub(doc, e2 + 1)
  else
    patched = sub(doc, 1, s2 - 1) .. started .. sub(doc, e2 + 1, s1 - 1) .. running_token .. sub(doc, e1 + 1)
  end
  docs[#docs + 1] = key
  docs[#docs + 1] = patched
  moved[#moved + 1] = id
  removed = removed + 1
  if debounce then call('ZREM', debounce, id) end
  claimed[#claimed + 1] = patched
  if owner ~= '' then
    claims[#claims + 1] = claim_prefix .. id
    claims[#claims + 1] = ARGV[17 + #claimed]
  end
end

-- Ranks [start, start + size) of the set as it was at the last flush, read in pieces so that a call that fills up
-- early reads little: (ids visited, ids read, true when the set ended before size). The documents and memberships
-- of a piece come in one read each: nothing before the flush changes them. The head is read `max` at a time, as its
-- jobs are mostly claimable; the window behind it, where the head's leftovers wait, in larger pieces.
local function visit_window(start, size, piece)
  local looked, read = 0, 0
  while read < size and #claimed + #deferred < max do
    local want = math.min(piece, size - read)
    local ids = call('ZRANGE', KEYS[1], start + read, start + read + want - 1)
    local n = #ids
    read = read + n
    if n > 0 then
      local keys = {}
      for i = 1, n do keys[i] = job_prefix .. ids[i] end
      local read_docs = call('MGET', unpack(keys))
      local members = call('SMISMEMBER', KEYS[2], unpack(ids))
      for i = 1, n do
        if #claimed + #deferred >= max then break end
        looked = looked + 1
        consider(ids[i], keys[i], read_docs[i], members[i])
      end
    end
    if n < want then return looked, read, true end
  end
  return looked, read, false
end

local _, head_read = visit_window(0, window, math.min(window, max))
flush()
if head_read == window and #claimed + #deferred < max then
  -- Ranks below are of the set as it is now: what this call removed sat before the resume point.
  local head_end = window - removed
  local start = math.max(tonumber(call('HGET', KEYS[4], ARGV[11])) or 0, window) - removed
  local before = removed
  local piece = math.min(window, math.max(16, 2 * max))
  local looked, read, ended = visit_window(start, window, piece)
  if read == 0 and start > head_end then
    start = head_end
    looked, read, ended = visit_window(start, window, piece)
  end
  flush()
  if ended and looked == read then
    call('HDEL', KEYS[4], ARGV[11])
  else
    call('HSET', KEYS[4], ARGV[11], start + looked - (removed - before))
  end
end
return {claimed, expired, deferred, won})lua";

// KEYS: [1] job:<id>, [2] jobs:status:0, [3] jobs:status:1, [4] queue:<q>:pending, [5] the debounce
// index when the job has one. ARGV: [1] id, [2] the Running document.
const RedisScript& guarded_move_script() {
  static const RedisScript script(
      "if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end\n"
      "redis.call('SET', KEYS[1], ARGV[2])\n"
      "redis.call('SREM', KEYS[2], ARGV[1])\n"
      "redis.call('SADD', KEYS[3], ARGV[1])\n"
      "redis.call('ZREM', KEYS[4], ARGV[1])\n"
      "if KEYS[5] then redis.call('ZREM', KEYS[5], ARGV[1]) end\n"
      "return 1");
  return script;
}

struct ScriptLists {
  std::vector<std::string> claimed, expired, deferred, won;
};

// The texts are moved out of the reply: the claimed documents are the size of whole jobs.
Result<ScriptLists> read_claim_reply(RedisReply reply) {
  const auto bad = [] {
    return std::unexpected(CoreError(core_error::Redis{"the claim script answered an unexpected reply"}));
  };
  if (reply.kind != RedisReplyKind::Array || reply.elements.size() != 4) return bad();
  ScriptLists lists;
  std::vector<std::string>* targets[] = {&lists.claimed, &lists.expired, &lists.deferred, &lists.won};
  for (std::size_t i = 0; i < 4; ++i) {
    RedisReply& list = reply.elements[i];
    if (list.kind != RedisReplyKind::Array) return bad();
    targets[i]->reserve(list.elements.size());
    for (RedisReply& element : list.elements) {
      if (element.as_text() == nullptr) return bad();
      targets[i]->push_back(std::move(element.text));
    }
  }
  if (!lists.won.empty() && lists.won.size() != lists.claimed.size()) return bad();
  return lists;
}

// The deferred path: a document the script could not patch, re-encoded here and moved only while
// it is still Pending. True when this call moved it.
Result<bool> guarded_move(const RedisBackend& backend, RedisConnection& conn, const Job& running) {
  std::vector<std::string> keys{redis_key(backend, {"job", running.id}), redis_key(backend, {"jobs:status:0"}),
                                redis_key(backend, {"jobs:status:1"}),
                                redis_key(backend, {"queue", running.queue, "pending"})};
  if (running.debounce_key) {
    keys.push_back(debounce_index_key(backend.key_prefix, running.namespace_, *running.debounce_key));
  }
  auto moved = TRY(conn.run_script(guarded_move_script(), keys, {running.id, encode_job_json(running)}));
  return moved.as_integer() == 1;
}

// A member of the job document as the encoder writes it, for the script's text checks.
std::string status_member(JobStatus status) {
  std::string out = R"("status":)";
  json::append_quoted(out, job_status_name(status));
  return out;
}

std::string namespace_member(const std::optional<std::string>& ns) {
  std::string out = R"("namespace":)";
  if (!ns) return out + "null";
  json::append_quoted(out, *ns);
  return out;
}

void log_claim_step_failure(std::string_view queue, std::string_view step, const CoreError& error) {
  logf(LogLevel::Warn, kLogTarget, "redis claim on queue '{}': {} failed: {}", queue, step, error.display());
}

}  // namespace

const RedisScript& claim_ready_script() {
  static const RedisScript script{std::string(kClaimReadyLua)};
  return script;
}

std::int64_t claim_scan_limit(std::size_t max) {
  const std::size_t wanted = max > 100 ? 400 : max * 4;
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(wanted), 100, 400);
}

namespace {

// The claim of up to `limit` jobs, the budget spent greedily in queue order; once anything was
// claimed or expired, a failing later queue is logged and the jobs so far are returned.
Result<OwnedClaimBatch> claim_queues(const RedisBackend& backend, const std::vector<std::string>& queues,
                                     std::int64_t now, const std::optional<std::string>& ns, std::size_t limit,
                                     const std::optional<std::string>& owner) {
  OwnedClaimBatch out;
  for (const std::string& queue : queues) {
    if (out.jobs.size() >= limit) break;
    auto claimed = redis_claim_owned_ready_jobs(backend, queue, now, ns, limit - out.jobs.size(), owner);
    if (!claimed) {
      if (out.jobs.empty() && out.expired.empty()) return std::unexpected(std::move(claimed.error()));
      log_claim_step_failure(queue, "the claim", claimed.error());
      return out;
    }
    std::move(claimed->jobs.begin(), claimed->jobs.end(), std::back_inserter(out.jobs));
    std::move(claimed->expired.begin(), claimed->expired.end(), std::back_inserter(out.expired));
  }
  return out;
}

ClaimedBatch without_owner(OwnedClaimBatch owned) {
  ClaimedBatch out;
  out.expired = std::move(owned.expired);
  out.jobs.reserve(owned.jobs.size());
  for (OwnedJob& job : owned.jobs) out.jobs.push_back(std::move(job.job));
  return out;
}

}  // namespace

Result<OwnedClaimBatch> redis_claim_owned_ready_jobs(const RedisBackend& backend, const std::string& queue,
                                                     std::int64_t now, const std::optional<std::string>& ns,
                                                     std::size_t max, const std::optional<std::string>& owner) {
  OwnedClaimBatch out;
  if (max == 0) return out;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::vector<std::string> keys{redis_key(backend, {"queue", queue, "pending"}), redis_key(backend, {"jobs:status:0"}),
                                redis_key(backend, {"jobs:status:1"}), claim_scan_key(backend.key_prefix, ns)};
  if (owner) keys.push_back(redis_key(backend, {"exec_claims:by_time"}));
  // The status texts are the same on every call: made once.
  static const std::string pending_name(job_status_name(JobStatus::Pending));
  static const std::string complete_name(job_status_name(JobStatus::Complete));
  static const std::string pending_member = status_member(JobStatus::Pending);
  static const std::string running_member = status_member(JobStatus::Running);
  const std::string now_text = std::to_string(now);
  std::vector<std::string> args;
  args.reserve(17 + (owner ? max : 0));
  args.push_back(redis_key(backend, {"job", ""}));
  args.push_back(redis_key(backend, {"archived", ""}));
  args.push_back(redis_key(backend, {"jobs:debounce", ""}));
  args.push_back(pending_name);
  args.push_back(complete_name);
  args.push_back(now_text);
  args.push_back(ns ? "1" : "0");
  args.push_back(ns.value_or(""));
  args.push_back(std::to_string(max));
  args.push_back(std::to_string(claim_scan_limit(max)));
  args.push_back(queue);
  args.push_back(redis_key(backend, {"exec_claim", ""}));
  args.push_back(owner.value_or(""));
  args.push_back(pending_member);
  args.push_back(running_member);
  args.push_back(R"("started_at":)" + now_text);
  args.push_back(namespace_member(ns));
  std::vector<std::int64_t> epochs;
  if (owner) {
    epochs = new_claim_epochs(max);
    for (const std::int64_t epoch : epochs) args.push_back(execution_claim_value(*owner, now, epoch));
  }
  ScriptLists lists =
      TRY(read_claim_reply(TRY(conn.run_script(claim_ready_script(), std::move(keys), std::move(args)))));

  for (std::size_t i = 0; i < lists.claimed.size(); ++i) {
    auto job = decode_job(lists.claimed[i]);
    if (!job) {
      // Running without a claim: the orphan recovery of maintenance returns it.
      log_claim_step_failure(queue, "decoding a claimed job", CoreError(std::move(job.error())));
      continue;
    }
    redis_reindex_subscription_backlog(backend, conn, *job, JobStatus::Running);
    std::optional<std::int64_t> epoch;
    if (owner && lists.won[i] == "1") epoch = epochs[i];
    out.jobs.push_back(OwnedJob{.job = std::move(*job), .epoch = epoch});
  }
  for (const std::string& id : lists.expired) {
    // Its Pending dependents close with it: they would wait for ever on a job that never completes.
    auto closed = redis_close_pending_job(backend, conn, id, kExpiredReason, now);
    if (!closed) {
      log_claim_step_failure(queue, fmt::format("archiving expired job {}", id), closed.error());
      continue;
    }
    std::move(closed->begin(), closed->end(), std::back_inserter(out.expired));
  }
  for (const std::string& doc : lists.deferred) {
    if (out.jobs.size() >= max) break;
    auto decoded = decode_job(doc);
    if (!decoded) {
      log_claim_step_failure(queue, "decoding a deferred job", CoreError(std::move(decoded.error())));
      continue;
    }
    Job job = std::move(*decoded);
    job.status = JobStatus::Running;
    job.started_at = now;
    auto moved = guarded_move(backend, conn, job);
    if (!moved) {
      log_claim_step_failure(queue, fmt::format("the guarded move of job {}", job.id), moved.error());
      continue;
    }
    if (!*moved) continue;  // another scheduler took it
    redis_reindex_subscription_backlog(backend, conn, job, JobStatus::Running);
    std::optional<std::int64_t> epoch;
    if (owner) {
      // Rare (a document the script could not patch): its claim follows in its own exchange.
      auto claimed = redis_claim_executions(backend, {job.id}, *owner);
      if (!claimed) {
        log_claim_step_failure(queue, fmt::format("the execution claim of job {}", job.id), claimed.error());
      } else if (claimed->front().first) {
        epoch = claimed->front().second;
      }
    }
    out.jobs.push_back(OwnedJob{.job = std::move(job), .epoch = epoch});
  }
  return out;
}

Result<ClaimedBatch> redis_claim_ready_jobs(const RedisBackend& backend, const std::string& queue, std::int64_t now,
                                            const std::optional<std::string>& ns, std::size_t max) {
  return without_owner(TRY(redis_claim_owned_ready_jobs(backend, queue, now, ns, max, std::nullopt)));
}

Result<ClaimedJob> redis_dequeue(const RedisBackend& backend, const std::vector<std::string>& queues, std::int64_t now,
                                 const std::optional<std::string>& ns) {
  ClaimedJob out;
  for (const std::string& queue : queues) {
    auto claimed = redis_claim_ready_jobs(backend, queue, now, ns, 1);
    if (!claimed) {
      if (out.expired.empty()) return std::unexpected(std::move(claimed.error()));
      log_claim_step_failure(queue, "the claim", claimed.error());
      return out;
    }
    std::move(claimed->expired.begin(), claimed->expired.end(), std::back_inserter(out.expired));
    if (!claimed->jobs.empty()) {
      out.job = std::move(claimed->jobs.front());
      return out;
    }
  }
  return out;
}

Result<ClaimedBatch> redis_dequeue_batch(const RedisBackend& backend, const std::vector<std::string>& queues,
                                         std::int64_t now, const std::optional<std::string>& ns, std::size_t limit) {
  return without_owner(TRY(claim_queues(backend, queues, now, ns, limit, std::nullopt)));
}

Result<OwnedClaimBatch> redis_claim_owned_queues(const RedisBackend& backend, const std::vector<std::string>& queues,
                                                 std::int64_t now, const std::optional<std::string>& ns,
                                                 std::size_t limit, const std::string& owner) {
  return claim_queues(backend, queues, now, ns, limit, owner);
}

}  // namespace tarvok
