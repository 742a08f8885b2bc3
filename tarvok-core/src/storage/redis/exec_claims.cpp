/*
 * Records which owner runs which job and decides whether that owner still holds it. A claim is won
 * with SET NX and then indexed by its time; adoption rewrites it with a new owner and a new epoch,
 * so an identity carrying the old epoch loses. The ownership test exists twice: as a Lua prologue
 * put in front of a script body, and in C++ for values that redis_watch_jobs read under WATCH. The
 * two must stay in step, or one identity would hold on one path and be lost on the other. The
 * purge walks the time index, so it finds indexed claims only.
 */
#include "storage/redis/exec_claims.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "redis_client/script.hpp"
#include "storage/redis/backend_constants.hpp"
#include "storage/redis/claim.hpp"
#include "storage/redis/keys.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace tarvok {

namespace {

using redis_backend::kLogTarget;
// Candidates one purge script judges; bounds the time the server spends in one call.
constexpr std::size_t kPurgeChunk = 500;

// Epochs are compared as the decimal texts they are: a Lua number holds only 53 bits of the 63.
constexpr std::string_view kGuardPrologue = R"lua(local jobdoc = redis.call('GET', KEYS[1])
if not jobdoc then return {'claim_lost'} end
local job = cjson.decode(jobdoc)
if job.status ~= ARGV[5] then return {'claim_lost'} end
if tonumber(job.retry_count) ~= tonumber(ARGV[3]) then return {'claim_lost'} end
local job_ns = job.namespace
if job_ns == nil or job_ns == cjson.null then job_ns = '' end
if ARGV[6] ~= '' and job_ns ~= ARGV[6] then return {'claim_lost'} end
local claim = redis.call('GET', KEYS[2])
if claim then
  local claim_owner = string.match(claim, '^(.*):') or claim
  if claim_owner ~= ARGV[2] then return {'claim_lost'} end
  local claim_epoch = string.match(claim, ':%d+%.(%d+)$')
  if claim_epoch and ARGV[EPOCH] ~= '' and claim_epoch ~= ARGV[EPOCH] then return {'claim_lost'} end
end
)lua";

// Must follow the prologue, whose local `claim` it tests; GET gives false there for an absent key.
// The value has to match execution_claim_value: owner a:b, now 1000 and epoch 42 give a:b:1000.42,
// and an empty epoch gives a:b:1000. The index score is the time written in the value, so both age
// together.
constexpr std::string_view kClaimIfAbsent = R"lua(if not claim then
  local value = ARGV[2] .. ':' .. ARGV[4]
  if ARGV[EPOCH] ~= '' then value = value .. '.' .. ARGV[EPOCH] end
  redis.call('SET', KEYS[2], value)
  redis.call('ZADD', KEYS[3], ARGV[4], ARGV[1])
end
)lua";

// KEYS: [1] exec_claim:<id>, [2] exec_claims:by_time; ARGV: [1] id, [2] previous owner, [3] new
// owner, [4] now, [5] epoch.
const RedisScript& adopt_script() {
  // The greedy match cuts at the last ':', so an owner that contains ':' is compared whole.
  // Reading and overwriting in one script is what lets a single adopter win: the next one finds
  // the new owner in place and gets 0. ZADD moves the existing index entry to the new time, which
  // keeps a fresh adoption from looking old to the purge.
  static const RedisScript script(
      "local cur = redis.call('GET', KEYS[1])\n"
      "if not cur then return 0 end\n"
      "local owner = string.match(cur, '^(.*):') or cur\n"
      "if owner ~= ARGV[2] then return 0 end\n"
      "redis.call('SET', KEYS[1], ARGV[3] .. ':' .. ARGV[4] .. '.' .. ARGV[5])\n"
      "redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])\n"
      "return 1");
  return script;
}

// KEYS: [1] job:<id>, [2] exec_claim:<id>, [3] claim_settle:<id>; ARGV: [1] namespace or empty,
// [2] the epoch that must hold the claim or empty, [3] the time the marker must not be after or
// empty.
const RedisScript& collect_settle_script() {
  // The tests run before the DEL, and 0 means the marker stayed. With a namespace given, a job
  // without a document cannot prove its namespace and keeps its marker. With an epoch given, a
  // missing claim or one without an epoch part fails too, since the match yields nil. The deadline
  // test is an alternative to the epoch test: once ARGV[2] is filled, ARGV[3] is ignored.
  static const RedisScript script(
      "local deadline = redis.call('GET', KEYS[3])\n"
      "if not deadline then return 0 end\n"
      "if ARGV[1] ~= '' then\n"
      "  local doc = redis.call('GET', KEYS[1])\n"
      "  if not doc then return 0 end\n"
      "  local ns = cjson.decode(doc).namespace\n"
      "  if ns == nil or ns == cjson.null then ns = '' end\n"
      "  if ns ~= ARGV[1] then return 0 end\n"
      "end\n"
      "if ARGV[2] ~= '' then\n"
      "  local claim = redis.call('GET', KEYS[2])\n"
      "  if not claim then return 0 end\n"
      "  if string.match(claim, ':%d+%.(%d+)$') ~= ARGV[2] then return 0 end\n"
      "elseif ARGV[3] ~= '' then\n"
      "  if tonumber(deadline) > tonumber(ARGV[3]) then return 0 end\n"
      "end\n"
      "redis.call('DEL', KEYS[3])\n"
      "return 1");
  return script;
}

// KEYS: [1] exec_claims:by_time; ARGV: [1] job-key prefix, [2] claim-key prefix, [3] marker-key
// prefix, [4] now, [5] "Running", [6..] the candidate ids. A claim whose job still runs, or whose
// settle marker is at or after now, stays.
const RedisScript& purge_claims_script() {
  // pcall keeps one undecodable document from aborting the whole chunk; such a job counts as not
  // running. An absent or non-numeric marker becomes nil and does not protect the claim. With now
  // = 1000 a marker of 1000 keeps it and 999 does not. Claim and index entry go together, so a
  // removed id is not listed again by the next purge.
  static const RedisScript script(
      "local now = tonumber(ARGV[4])\n"
      "local removed = 0\n"
      "for i = 6, #ARGV do\n"
      "  local id = ARGV[i]\n"
      "  local keep = false\n"
      "  local doc = redis.call('GET', ARGV[1] .. id)\n"
      "  if doc then\n"
      "    local ok, job = pcall(cjson.decode, doc)\n"
      "    if ok and type(job) == 'table' and job.status == ARGV[5] then keep = true end\n"
      "  end\n"
      "  if not keep then\n"
      "    local marker = tonumber(redis.call('GET', ARGV[3] .. id) or '')\n"
      "    if marker and marker >= now then keep = true end\n"
      "  end\n"
      "  if not keep then\n"
      "    redis.call('DEL', ARGV[2] .. id)\n"
      "    redis.call('ZREM', KEYS[1], id)\n"
      "    removed = removed + 1\n"
      "  end\n"
      "end\n"
      "return removed");
  return script;
}

// The guard with nothing to write after it: reaching the last line means no test answered
// claim_lost. The epoch index 7 has to match the place of the epoch in the arguments of
// redis_check_claim_fence.
const RedisScript& fence_script() {
  static const RedisScript script(claim_guard_script(false, 7) + "\n    return {'ok'}\n");
  return script;
}

// One sorted set for the claims of the whole backend, with job ids as members, so a job has at
// most one entry and a later ZADD replaces its score.
std::string by_time_key(const RedisBackend& backend) {
  return redis_key(backend, {"exec_claims:by_time"});
}

// The scripts read an empty text as "no epoch given" and skip that comparison. An epoch of 0
// becomes "0" and is still compared.
std::string optional_decimal(std::optional<std::int64_t> value) {
  return value ? fmt::format("{}", *value) : std::string();
}

}  // namespace

// Readers split at the last ':' and then at the '.', which works because the two numbers after the
// owner contain neither. The Lua in kClaimIfAbsent and adopt_script builds the same form by hand,
// so a change of format has to reach those as well.
std::string execution_claim_value(std::string_view owner, std::int64_t claimed_at, std::int64_t epoch) {
  return fmt::format("{}:{}.{}", owner, claimed_at, epoch);
}

// The search resumes behind each placeholder in the source text, so inserted text is not scanned
// again and a replacement that held the placeholder could not loop. For example, "a ARGV[EPOCH] b"
// with "ARGV[7]" becomes "a ARGV[7] b"; a text without the placeholder comes back unchanged.
std::string replace_epoch_placeholder(std::string_view text, std::string_view replacement) {
  constexpr std::string_view kPlaceholder = "ARGV[EPOCH]";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(kPlaceholder); at != std::string_view::npos; at = text.find(kPlaceholder, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + kPlaceholder.size();
  }
  out.append(text.substr(from));
  return out;
}

// The epoch's position is a parameter because scripts append different arguments after the six
// fixed ones. The replacement runs last, after the optional part is appended, since both parts
// contain the placeholder. The result is a fragment: the caller adds the body that returns the
// success reply.
std::string claim_guard_script(bool claim_if_absent, int epoch_index) {
  std::string text(kGuardPrologue);
  if (claim_if_absent) text.append(kClaimIfAbsent);
  return replace_epoch_placeholder(text, fmt::format("ARGV[{}]", epoch_index));
}

// One id gives exactly one result when the call succeeds, so front() has an element.
Result<std::pair<bool, std::int64_t>> redis_claim_execution(const RedisBackend& backend, const std::string& job_id,
                                                            const std::string& owner) {
  auto claimed = TRY(redis_claim_executions(backend, {job_id}, owner));
  return claimed.front();
}

// An epoch is drawn for each job before the outcome is known, so the epoch of a pair whose first
// is false belongs to no claim. For an id listed twice, the first SET takes the key and the second
// is refused, which gives one win and one loss.
Result<std::vector<std::pair<bool, std::int64_t>>> redis_claim_executions(const RedisBackend& backend,
                                                                          const std::vector<std::string>& job_ids,
                                                                          const std::string& owner) {
  std::vector<std::pair<bool, std::int64_t>> out;
  if (job_ids.empty()) return out;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // One time serves both the claim values and the index scores below, so they agree even though
  // they are written in separate exchanges.
  const std::int64_t now = now_ms();
  RedisPipeline claims;
  out.reserve(job_ids.size());
  for (const std::string& id : job_ids) {
    const std::int64_t epoch = new_claim_epoch();
    out.emplace_back(false, epoch);
    claims.add(
        RedisCommand{"SET", redis_key(backend, {"exec_claim", id}), execution_claim_value(owner, now, epoch), "NX"});
  }
  const auto replies = TRY(conn.run_pipeline(claims));
  RedisPipeline index;
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    // SET with NX answers nil when the key already exists: another claim stands, and its index
    // score must not be touched.
    if (i >= replies.size() || replies[i].is_nil()) continue;
    out[i].first = true;
    index.add_ignored(RedisCommand{"ZADD", by_time_key(backend)}.arg(now).arg(job_ids[i]));
  }
  // When no claim was won there is nothing to index and the second exchange is saved.
  if (!index.empty()) TRY(conn.run_pipeline(index));
  return out;
}

Result<OwnedClaimBatch> redis_claim_owned_batch(const RedisBackend& backend, const std::vector<std::string>& queues,
                                                std::int64_t now, const std::optional<std::string>& ns,
                                                std::size_t limit, const std::string& owner) {
  return redis_claim_owned_queues(backend, queues, now, ns, limit, owner);
}

// WATCH is sent ahead of the read on the same connection, so a change made after the values were
// read aborts the caller's later EXEC. In the opposite order a write could slip in between
// unnoticed. The caller must therefore run its transaction on this same `conn`.
Result<WatchedJobs> redis_watch_jobs(const RedisBackend& backend, RedisConnection& conn,
                                     const std::vector<std::string>& job_ids, bool with_claims) {
  WatchedJobs out;
  if (job_ids.empty()) return out;
  RedisCommand watch{"WATCH"};
  std::vector<std::string> keys;
  keys.reserve(job_ids.size() * (with_claims ? 2 : 1));
  // Documents come first and claims second, both in the order of job_ids. For two jobs with claims
  // the four values are document 0, document 1, claim 0, claim 1, which is how the reply is split
  // below.
  for (const std::string& id : job_ids) keys.push_back(redis_key(backend, {"job", id}));
  if (with_claims) {
    for (const std::string& id : job_ids) keys.push_back(redis_key(backend, {"exec_claim", id}));
  }
  // One key is a GET, more an MGET: either way one exchange with the WATCH.
  RedisCommand read{keys.size() == 1 ? "GET" : "MGET"};
  for (const std::string& key : keys) {
    watch.arg(key);
    read.arg(key);
  }
  RedisPipeline reads;
  reads.add(std::move(watch));
  reads.add(std::move(read));
  auto replies = TRY(conn.run_pipeline(reads));
  // A single GET answers a bare value; wrapping it in a one-element array lets the checks and the
  // loop treat both forms alike.
  if (replies.size() == 2 && keys.size() == 1) replies[1] = RedisReply::array({std::move(replies[1])});
  if (replies.size() != 2 || replies[1].kind != RedisReplyKind::Array || replies[1].elements.size() != keys.size()) {
    return std::unexpected(core_error::Redis{"the read of watched jobs answered an unexpected reply"});
  }
  std::vector<RedisReply>& values = replies[1].elements;
  out.jobs.reserve(job_ids.size());
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    if (values[i].is_nil()) {
      // An absent document keeps its place as nullopt, so jobs[i] still belongs to job_ids[i].
      out.jobs.emplace_back();
      continue;
    }
    if (values[i].as_text() == nullptr) {
      return std::unexpected(core_error::Redis{"GET of a job document answered no text"});
    }
    out.jobs.emplace_back(TRY(decode_job(values[i].text)));
  }
  if (with_claims) {
    // The tail from job_ids.size() on holds the claims; they are handed over as raw replies
    // because nil is a meaningful answer to redis_check_identity.
    out.claims.assign(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(job_ids.size())),
                      std::make_move_iterator(values.end()));
  }
  return out;
}

// Has to reach the same verdict as kGuardPrologue. It reads nothing itself, so the answer is only
// as current as the WATCH under which the values were taken.
Result<void> redis_check_identity(const std::optional<Job>& live, const RedisReply& claim,
                                  const ClaimIdentity& identity) {
  const auto lost = [&] { return std::unexpected(CoreError(core_error::ClaimLost{identity.job_id})); };
  if (!live || live->status != JobStatus::Running || live->retry_count != identity.attempt) return lost();
  // An identity with an absent or empty namespace skips this test, while a job without one
  // compares as empty and so fails against a named namespace.
  if (identity.namespace_ && !identity.namespace_->empty() && live->namespace_.value_or("") != *identity.namespace_)
    return lost();
  const std::string* text = claim.as_text();
  if (text == nullptr) return {};  // a job without claim is held
  const std::size_t colon = text->rfind(':');
  const std::string_view owner =
      colon == std::string::npos ? std::string_view(*text) : std::string_view(*text).substr(0, colon);
  if (owner != identity.owner) return lost();
  if (colon == std::string::npos || !identity.epoch) return {};
  // "<claimed_at>.<epoch>" after the owner; a claim without the epoch part matches any epoch.
  const std::string_view stamp = std::string_view(*text).substr(colon + 1);
  const std::size_t dot = stamp.find('.');
  // A stamp that is not digits, a dot and digits counts as a claim without epoch, just as the Lua
  // pattern finds no epoch in it. "100." and "100.7.8" pass here for any epoch.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == stamp.size()) return {};
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(stamp.substr(0, dot)) || !digits(stamp.substr(dot + 1))) return {};
  // Compared as decimal text, like in the script: for the stamp 100.7 an identity with epoch 7
  // holds and one with epoch 8 is lost.
  if (stamp.substr(dot + 1) != fmt::format("{}", *identity.epoch)) return lost();
  return {};
}

// The order of these keys and arguments is the numbering the guard script reads, with the epoch
// seventh. The script writes nothing, so a held claim can still be lost right after the answer; a
// write that depends on it needs the guard in its own script.
Result<bool> redis_check_claim_fence(const RedisBackend& backend, const ClaimIdentity& identity) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::vector<std::string> keys{redis_key(backend, {"job", identity.job_id}),
                                      redis_key(backend, {"exec_claim", identity.job_id}), by_time_key(backend)};
  const std::vector<std::string> args{identity.job_id,
                                      identity.owner,
                                      fmt::format("{}", identity.attempt),
                                      fmt::format("{}", now_ms()),
                                      std::string(job_status_name(JobStatus::Running)),
                                      identity.namespace_.value_or(""),
                                      optional_decimal(identity.epoch)};
  const RedisReply reply = TRY(conn.run_script(fence_script(), keys, args));
  const bool holds = reply.kind == RedisReplyKind::Array && !reply.elements.empty() &&
                     reply.elements.front().as_text() != nullptr && reply.elements.front().text == "ok";
  // The script reports holding while the function reports losing, hence the negation. A reply of
  // any other shape than a list starting with "ok" counts as lost.
  return !holds;
}

// The epoch is drawn before the script runs and returned in either case; it is in force only when
// the first value is true.
Result<std::pair<bool, std::int64_t>> redis_adopt_execution_claim(const RedisBackend& backend,
                                                                  const std::string& job_id,
                                                                  const std::string& previous_owner,
                                                                  const std::string& new_owner) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::int64_t epoch = new_claim_epoch();
  const RedisReply reply =
      TRY(conn.run_script(adopt_script(), {redis_key(backend, {"exec_claim", job_id}), by_time_key(backend)},
                          {job_id, previous_owner, new_owner, fmt::format("{}", now_ms()), fmt::format("{}", epoch)}));
  return std::pair{reply.as_integer() == 1, epoch};
}

// The condition travels as two texts of which at most one is filled. None leaves both empty, so
// the script goes from the namespace test straight to the delete.
Result<bool> redis_collect_claim_settle(const RedisBackend& backend, const std::string& job_id,
                                        SettleDeadlineCondition condition, const std::optional<std::string>& ns) {
  std::string epoch;
  std::string at_most;
  switch (condition.kind) {
    case SettleDeadlineCondition::Kind::None:
      break;
    case SettleDeadlineCondition::Kind::EpochEquals:
      epoch = fmt::format("{}", condition.value);
      break;
    case SettleDeadlineCondition::Kind::DeadlineAtOrBefore:
      at_most = fmt::format("{}", condition.value);
      break;
  }
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const RedisReply reply =
      TRY(conn.run_script(collect_settle_script(),
                          {redis_key(backend, {"job", job_id}), redis_key(backend, {"exec_claim", job_id}),
                           redis_key(backend, {"claim_settle", job_id})},
                          {ns.value_or(""), epoch, at_most}));
  // The script answers 1 for a removal, so the result is inverted: false means this call removed
  // the marker.
  return reply.as_integer() != 1;
}

// The listing only proposes candidates. A job may start or finish before its chunk is reached, so
// purge_claims_script reads the status and marker again at the moment it deletes.
Result<std::int64_t> redis_purge_execution_claims(const RedisBackend& backend, std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const RedisReply listed = TRY(conn.run_command(
      RedisCommand{"ZRANGEBYSCORE", by_time_key(backend), "-inf"}.arg(fmt::format("{}", static_cast<double>(cutoff)))));
  if (listed.kind != RedisReplyKind::Array) {
    return std::unexpected(core_error::Redis{"ZRANGEBYSCORE of the claim index answered no list"});
  }
  std::vector<std::string> ids;
  for (const RedisReply& element : listed.elements) {
    if (element.as_text() != nullptr) ids.push_back(element.text);
  }
  const std::int64_t now = now_ms();
  std::int64_t removed = 0;
  // 1200 candidates make three calls of 500, 500 and 200. Other clients get their turn between
  // calls, and a failing call leaves the deletions of earlier chunks in place.
  for (std::size_t start = 0; start < ids.size(); start += kPurgeChunk) {
    // The empty id leaves a key prefix, to which the script appends each candidate. These five
    // values fill ARGV[1] to ARGV[5], and the ids must start at ARGV[6], where the script's loop
    // begins.
    std::vector<std::string> args{redis_key(backend, {"job", ""}), redis_key(backend, {"exec_claim", ""}),
                                  redis_key(backend, {"claim_settle", ""}), fmt::format("{}", now),
                                  std::string(job_status_name(JobStatus::Running))};
    const std::size_t end = std::min(ids.size(), start + kPurgeChunk);
    args.insert(args.end(), ids.begin() + static_cast<std::ptrdiff_t>(start),
                ids.begin() + static_cast<std::ptrdiff_t>(end));
    const RedisReply reply = TRY(conn.run_script(purge_claims_script(), {by_time_key(backend)}, args));
    removed += reply.as_integer().value_or(0);
  }
  return removed;
}

}  // namespace tarvok
