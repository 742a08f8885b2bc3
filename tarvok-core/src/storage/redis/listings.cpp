#include "storage/redis/listings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/redis/archive_index.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/records.hpp"
#include "storage/redis/replies.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

Job listed(Job job) {
  job.payload.clear();
  job.result.reset();
  return job;
}

bool listing_in_namespace(const Job& job, const std::optional<std::string>& ns) {
  return !ns || job.namespace_ == ns;
}

bool contains(const std::optional<std::string>& field, const std::optional<std::string>& needle) {
  return !needle || (field && field->find(*needle) != std::string::npos);
}

bool matches(const JobListFilter& filter, const Job& job) {
  return (!filter.status || job_status_code(job.status) == *filter.status) &&
         (!filter.queue || job.queue == *filter.queue) && (!filter.task_name || job.task_name == *filter.task_name) &&
         contains(job.metadata, filter.metadata_like) && contains(job.error, filter.error_like) &&
         (!filter.created_after || job.created_at >= *filter.created_after) &&
         (!filter.created_before || job.created_at <= *filter.created_before) &&
         listing_in_namespace(job, filter.namespace_);
}

// Documents are fetched this many to an MGET: one exchange per chunk instead of one per job, with
// a reply small enough to hold at once.
constexpr std::size_t kListingDocsPerRead = 500;

// The job documents of `ids` under the key family `family` ("job" or "archived"), in the order of
// `ids`, each decoded; nullopt for a job whose document is gone.
Result<std::vector<std::optional<Job>>> listing_docs_by_mget(const RedisBackend& backend, RedisConnection& conn,
                                                             std::string_view family,
                                                             const std::vector<std::string>& ids) {
  std::vector<std::optional<Job>> docs;
  docs.reserve(ids.size());
  for (std::size_t start = 0; start < ids.size(); start += kListingDocsPerRead) {
    const std::size_t end = std::min(ids.size(), start + kListingDocsPerRead);
    RedisCommand mget{"MGET"};
    for (std::size_t i = start; i < end; ++i) mget.arg(redis_key(backend, {family, ids[i]}));
    auto reply = TRY(conn.run_command(mget));
    if (reply.kind != RedisReplyKind::Array || reply.elements.size() != end - start) {
      return std::unexpected(core_error::Redis{"MGET answered an unexpected reply"});
    }
    for (const RedisReply& element : reply.elements) {
      if (element.is_nil()) {
        docs.emplace_back();
      } else if (element.as_text() == nullptr) {
        return std::unexpected(core_error::Redis{
            fmt::format("GET of {} document answered no text", family == "job" ? "a job" : "an archived job")});
      } else {
        docs.emplace_back(TRY(decode_job(element.text)));
      }
    }
  }
  return docs;
}

Result<std::vector<Job>> listed_docs(const RedisBackend& backend, RedisConnection& conn, std::string_view family,
                                     const std::vector<std::string>& ids) {
  std::vector<Job> jobs;
  for (std::optional<Job>& job : TRY(listing_docs_by_mget(backend, conn, family, ids))) {
    if (job) jobs.push_back(listed(std::move(*job)));
  }
  return jobs;
}

Result<std::vector<std::string>> whole_sorted_set(RedisConnection& conn, const std::string& key) {
  return redis_reply_texts(TRY(conn.run_command(RedisCommand{"ZRANGE", key, "0", "-1"})), "ZRANGE");
}

bool is_live_status(std::int32_t status) {
  return status == job_status_code(JobStatus::Pending) || status == job_status_code(JobStatus::Running);
}

// The candidates of a job listing: the status set of a given status, else every live then every
// archived job. The ids of an archived status set are taken in descending order, so jobs created at
// the same time list as the created-order index lists them; those of a live one in ascending
// order, as jobs:all holds them.
Result<std::vector<Job>> gather_listing_candidates(const RedisBackend& backend, RedisConnection& conn,
                                                   const std::optional<std::int32_t>& status) {
  if (status) {
    const bool live = is_live_status(*status);
    const std::string key = redis_key(backend, {live ? "jobs:status" : "archived:status", fmt::format("{}", *status)});
    auto ids = TRY(redis_reply_texts(TRY(conn.run_command(RedisCommand{"SMEMBERS", key})), "SMEMBERS"));
    if (live) {
      std::sort(ids.begin(), ids.end());
      return redis_load_listed_jobs(backend, conn, ids);
    }
    std::sort(ids.begin(), ids.end(), std::greater<>());
    return redis_load_listed_archived_jobs(backend, conn, ids);
  }
  return redis_load_all_listed_jobs(backend, conn);
}

void keep_matching(const JobListFilter& filter, std::vector<Job>& jobs) {
  std::erase_if(jobs, [&](const Job& job) { return !matches(filter, job); });
}

// Every candidate loaded and filtered: the path of a live status, and of a keyspace whose
// created-order indexes cannot answer.
Result<std::vector<Job>> filtered_candidates(const RedisBackend& backend, RedisConnection& conn,
                                             const JobListFilter& filter) {
  std::vector<Job> jobs = TRY(gather_listing_candidates(backend, conn, filter.status));
  keep_matching(filter, jobs);
  return jobs;
}

// The created-order index that serves the archived part of a listing (the narrowest the filter
// names), and the set of the same ids whose size it must have.
struct ArchivedOrder {
  std::string index;
  std::optional<std::string> counterpart;
};

ArchivedOrder archived_order(const RedisBackend& backend, const JobListFilter& filter) {
  if (filter.task_name) return {archived_by_created_task_key(backend, *filter.task_name), std::nullopt};
  if (filter.queue) {
    return {archived_by_created_queue_key(backend, *filter.queue),
            redis_key(backend, {"archived:by_queue", *filter.queue})};
  }
  if (filter.status) {
    return {archived_by_created_status_key(backend, *filter.status),
            redis_key(backend, {"archived:status", fmt::format("{}", *filter.status)})};
  }
  return {archived_by_created_key(backend), std::nullopt};
}

// Whether a listing with this filter is answered from the created-order indexes; false for a live
// status (its set is read whole) and while the indexes cannot answer.
Result<std::optional<ArchivedOrder>> indexed_order(const RedisBackend& backend, RedisConnection& conn,
                                                   const JobListFilter& filter) {
  if (filter.status && is_live_status(*filter.status)) return std::nullopt;
  ArchivedOrder order = archived_order(backend, filter);
  if (!TRY(redis_archive_index_ready(backend, conn, order.index, order.counterpart))) return std::nullopt;
  return std::optional<ArchivedOrder>(std::move(order));
}

bool names_only_a_status(const JobListFilter& filter) {
  return !filter.queue && !filter.task_name && !filter.metadata_like && !filter.error_like && !filter.created_after &&
         !filter.created_before && !filter.namespace_;
}

bool precedes(const ListCursor& a, const ListCursor& b) {
  return a.at != b.at ? a.at > b.at : a.id > b.id;
}

// Reads the created-order `index` (created_at, then id, both descending) strictly after
// `position` and within the filter's created bounds, handing each matching archived job, in listed
// form, to `take` until it answers false or the index ends. The first read is of `first_chunk`
// ids, each later one twice the last, up to a full MGET: a page that only needs to see whether the
// next job shares the last one's creation time reads few more documents.
Result<void> walk_archived(const RedisBackend& backend, RedisConnection& conn, const std::string& index,
                           const JobListFilter& filter, std::optional<ListCursor> position, std::int64_t first_chunk,
                           const std::function<bool(Job)>& take) {
  if (filter.created_before && *filter.created_before < std::numeric_limits<std::int64_t>::max()) {
    // Jobs created after the bound all lie above this position.
    ListCursor bound{*filter.created_before + 1, ""};
    if (!position || precedes(*position, bound)) position = std::move(bound);
  }
  const auto full_chunk = static_cast<std::int64_t>(kListingDocsPerRead);
  std::int64_t chunk = std::clamp<std::int64_t>(first_chunk, 1, full_chunk);
  while (true) {
    if (filter.created_after) {
      // No more ids than the created window still holds (those at the position's own time
      // included), so a window's end is not read a whole chunk past.
      const std::int64_t left = TRY(redis_reply_count(
          TRY(conn.run_command(RedisCommand{"ZCOUNT", index}
                                   .arg(*filter.created_after)
                                   .arg(position ? fmt::format("{}", position->at) : std::string("+inf")))),
          "ZCOUNT"));
      if (left == 0) return {};
      chunk = std::min(chunk, left);
    }
    const auto ids = TRY(redis_page_by_score(conn, index, position, chunk));
    bool loaded_any = false;
    for (std::optional<Job>& job : TRY(listing_docs_by_mget(backend, conn, "archived", ids))) {
      if (!job) continue;
      loaded_any = true;
      position = ListCursor{job->created_at, job->id};
      if (filter.created_after && job->created_at < *filter.created_after) return {};
      if (matches(filter, *job) && !take(listed(std::move(*job)))) return {};
    }
    if (static_cast<std::int64_t>(ids.size()) < chunk) return {};
    if (!loaded_any) {
      // Every document of the chunk is gone: step past its last id by the score it still has.
      auto score = TRY(conn.run_command(RedisCommand{"ZSCORE", index, ids.back()}));
      if (score.as_text() == nullptr) return {};
      position = ListCursor{static_cast<std::int64_t>(std::trunc(std::stod(score.text))), ids.back()};
    }
    chunk = std::min(chunk * 2, full_chunk);
  }
}

// The order of live jobs created at the same time: the keyset listings take them by id
// descending, the offset listings in the order of jobs:all, by id ascending.
enum class LiveTies { IdDescending, IdAscending };

using LiveMembers = std::vector<std::pair<std::int64_t, std::string>>;  // (created_at, id)

// Drops the members that the set `key` does not hold.
Result<void> keep_members_of(RedisConnection& conn, const std::string& key, LiveMembers& members) {
  RedisCommand test{"SMISMEMBER", key};
  for (const auto& m : members) test.arg(m.second);
  auto reply = TRY(conn.run_command(test));
  if (reply.kind != RedisReplyKind::Array || reply.elements.size() != members.size()) {
    return std::unexpected(core_error::Redis{"SMISMEMBER answered an unexpected reply"});
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (reply.elements[i].as_integer().value_or(0) != 1) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
  return {};
}

// Hands the matching live jobs of `members` (created_at, id) to `take` in the listing order
// (created_at descending, then id as `ties` says), those strictly after `position` only, loading
// the documents `chunk` at a time (then a full MGET at a time); false once `take` answered false
// or a job lies below the filter's created_after.
Result<bool> take_live_members(const RedisBackend& backend, RedisConnection& conn, const JobListFilter& filter,
                               LiveMembers members, const std::optional<ListCursor>& position, LiveTies ties,
                               std::int64_t& chunk, const std::function<bool(Job)>& take) {
  if (ties == LiveTies::IdDescending) {
    std::sort(members.begin(), members.end(), std::greater<>());
  } else {
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
  }
  if (position) {
    std::erase_if(members, [&](const auto& m) { return !precedes(*position, ListCursor{m.first, m.second}); });
  }
  for (std::size_t start = 0; start < members.size();) {
    const std::size_t end = std::min(members.size(), start + static_cast<std::size_t>(chunk));
    std::vector<std::string> ids;
    ids.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) ids.push_back(std::move(members[i].second));
    for (std::optional<Job>& job : TRY(listing_docs_by_mget(backend, conn, "job", ids))) {
      if (!job) continue;
      if (filter.created_after && job->created_at < *filter.created_after) return false;
      if (matches(filter, *job) && !take(listed(std::move(*job)))) return false;
    }
    start = end;
    chunk = std::min(chunk * 2, static_cast<std::int64_t>(kListingDocsPerRead));
  }
  return true;
}

// Reads jobs:all (scored by minus created_at) in the listing order (created_at descending, then
// id as `ties` says) strictly after `position` (keyset order only) and within the filter's created
// bounds, handing each matching live job, in listed form, to `take` until it answers false or the
// set ends; with `member_of`, only the ids in that set (its test on the server, before any document
// is read). Each read takes up to a chunk of ids by score and then the rest of its last creation
// time, since the ascending read holds the ids of one creation time in the opposite order; the
// documents are then loaded a chunk at a time, so a page ending inside a large batch created in one
// millisecond loads no more of the batch than it lists.
Result<void> walk_live(const RedisBackend& backend, RedisConnection& conn, const JobListFilter& filter,
                       const std::optional<std::string>& member_of, const std::optional<ListCursor>& position,
                       LiveTies ties, std::int64_t first_chunk, const std::function<bool(Job)>& take) {
  const std::string all = redis_key(backend, {"jobs:all"});
  std::optional<std::int64_t> newest;  // the latest creation time still to read
  if (position) newest = position->at;
  if (filter.created_before && (!newest || *filter.created_before < *newest)) newest = filter.created_before;
  std::string low = newest ? fmt::format("{}", saturating_sub(0, *newest)) : std::string("-inf");
  const auto full_chunk = static_cast<std::int64_t>(kListingDocsPerRead);
  std::int64_t chunk = std::clamp<std::int64_t>(first_chunk, 1, full_chunk);
  while (true) {
    auto read = TRY(redis_reply_texts(
        TRY(conn.run_command(RedisCommand{"ZRANGEBYSCORE", all, low, "+inf", "WITHSCORES", "LIMIT", "0"}.arg(chunk))),
        "ZRANGEBYSCORE"));
    if (read.empty()) return {};
    const bool full = static_cast<std::int64_t>(read.size() / 2) == chunk;
    const std::string last_score = read.back();
    LiveMembers members;
    for (std::size_t i = 0; i + 1 < read.size(); i += 2) {
      if (read[i + 1] == last_score) continue;  // read whole below
      members.emplace_back(-static_cast<std::int64_t>(std::stod(read[i + 1])), std::move(read[i]));
    }
    const auto last_created = -static_cast<std::int64_t>(std::stod(last_score));
    for (std::string& id : TRY(redis_reply_texts(
             TRY(conn.run_command(RedisCommand{"ZRANGEBYSCORE", all, last_score, last_score})), "ZRANGEBYSCORE"))) {
      members.emplace_back(last_created, std::move(id));
    }
    if (member_of && !members.empty()) TRY(keep_members_of(conn, *member_of, members));
    if (!TRY(take_live_members(backend, conn, filter, std::move(members), position, ties, chunk, take))) return {};
    if (!full) return {};
    low = "(" + last_score;
    chunk = std::min(chunk * 2, full_chunk);
  }
}

// A set of at most this many live ids is read whole, ids only, and placed by its jobs:all scores;
// a larger one is tested against while jobs:all is walked.
constexpr std::int64_t kSmallLiveSet = 500;

// The ids of the live set `key`, each with its creation time from jobs:all; nullopt when one of
// them has no entry there.
Result<std::optional<LiveMembers>> live_set_members(const RedisBackend& backend, RedisConnection& conn,
                                                    const std::string& key) {
  auto ids = TRY(redis_reply_texts(TRY(conn.run_command(RedisCommand{"SMEMBERS", key})), "SMEMBERS"));
  LiveMembers members;
  if (ids.empty()) return std::optional<LiveMembers>(std::move(members));
  RedisCommand scores{"ZMSCORE", redis_key(backend, {"jobs:all"})};
  for (const std::string& id : ids) scores.arg(id);
  const auto reply = TRY(conn.run_command(scores));
  if (reply.kind != RedisReplyKind::Array || reply.elements.size() != ids.size()) {
    return std::unexpected(core_error::Redis{"ZMSCORE answered an unexpected reply"});
  }
  members.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const RedisReply& score = reply.elements[i];
    if (score.as_text() == nullptr) return std::optional<LiveMembers>();
    members.emplace_back(-static_cast<std::int64_t>(std::stod(score.text)), std::move(ids[i]));
  }
  return std::optional<LiveMembers>(std::move(members));
}

// Where the live side of a listing reads: the members of a small set, or jobs:all tested against
// a set, or jobs:all alone.
struct LiveSource {
  std::optional<LiveMembers> members;
  std::optional<std::string> member_of;
};

// The live source of a listing that names a task (or else a queue): every live job is in jobs:all
// and in its task's and queue's sets, so each source finds the same jobs.
Result<LiveSource> live_source_of(const RedisBackend& backend, RedisConnection& conn, const JobListFilter& filter) {
  std::string key;
  if (filter.task_name) {
    key = redis_key(backend, {"jobs:by_task", *filter.task_name});
  } else if (filter.queue) {
    key = redis_key(backend, {"jobs:by_queue", *filter.queue});
  } else {
    return LiveSource{};
  }
  const std::int64_t size = TRY(redis_reply_count(TRY(conn.run_command(RedisCommand{"SCARD", key})), "SCARD"));
  if (size <= kSmallLiveSet) {
    if (auto members = TRY(live_set_members(backend, conn, key))) return LiveSource{std::move(members), std::nullopt};
  }
  return LiveSource{std::nullopt, std::move(key)};
}

// The live source of a live status, whose candidates are its status set: nullopt unless every
// live job is counted in one status set (the sizes of the six sets add up to that of jobs:all, read
// in one MULTI), or when an id of a small set has no entry in jobs:all; the documents then place
// them.
Result<std::optional<LiveSource>> live_status_source(const RedisBackend& backend, RedisConnection& conn,
                                                     std::int32_t status) {
  const std::string key = redis_key(backend, {"jobs:status", fmt::format("{}", status)});
  RedisPipeline sizes = RedisPipeline::transaction();
  sizes.add(RedisCommand{"ZCARD", redis_key(backend, {"jobs:all"})});
  for (std::int32_t n = 0; n <= job_status_code(JobStatus::Cancelled); ++n) {
    sizes.add(RedisCommand{"SCARD", redis_key(backend, {"jobs:status", fmt::format("{}", n)})});
  }
  const auto replies = TRY(conn.run_pipeline(sizes));
  std::int64_t in_status_sets = 0;
  for (std::size_t i = 1; i < replies.size(); ++i) in_status_sets += TRY(redis_reply_count(replies[i], "SCARD"));
  if (in_status_sets != TRY(redis_reply_count(replies[0], "ZCARD"))) return std::nullopt;
  const std::int64_t size = TRY(redis_reply_count(replies[1 + static_cast<std::size_t>(status)], "SCARD"));
  if (size <= kSmallLiveSet) {
    auto members = TRY(live_set_members(backend, conn, key));
    if (!members) return std::nullopt;
    return std::optional<LiveSource>(LiveSource{std::move(members), std::nullopt});
  }
  return std::optional<LiveSource>(LiveSource{std::nullopt, key});
}

// The live side of a listing, read from `source`.
Result<void> walk_live_side(const RedisBackend& backend, RedisConnection& conn, const JobListFilter& filter,
                            LiveSource source, const std::optional<ListCursor>& position, LiveTies ties,
                            std::int64_t first_chunk, const std::function<bool(Job)>& take) {
  if (!source.members) return walk_live(backend, conn, filter, source.member_of, position, ties, first_chunk, take);
  std::int64_t chunk = std::clamp<std::int64_t>(first_chunk, 1, static_cast<std::int64_t>(kListingDocsPerRead));
  TRY(take_live_members(backend, conn, filter, std::move(*source.members), position, ties, chunk, take));
  return {};
}

// A walk's first `wanted` jobs and every later one created at the same time as the last of them:
// enough for any page within the first `wanted` jobs of the offset order.
using Walk = std::function<Result<void>(std::int64_t first_chunk, const std::function<bool(Job)>& take)>;
Result<std::vector<Job>> first_jobs_with_their_ties(const Walk& walk, std::size_t wanted) {
  std::vector<Job> jobs;
  TRY(walk(static_cast<std::int64_t>(wanted), [&](Job job) {
    if (jobs.size() >= wanted && job.created_at != jobs.back().created_at) return false;
    jobs.push_back(std::move(job));
    return true;
  }));
  return jobs;
}

// A walk's first `limit` jobs, appended to `jobs`.
Result<void> first_jobs(const Walk& walk, std::int64_t limit, std::vector<Job>& jobs) {
  std::int64_t taken = 0;
  return walk(limit, [&](Job job) {
    jobs.push_back(std::move(job));
    return ++taken < limit;
  });
}

// The first `limit` live jobs of `source` after `position`, appended to `jobs`.
Result<void> first_live_jobs(const RedisBackend& backend, RedisConnection& conn, const JobListFilter& filter,
                             LiveSource source, const std::optional<ListCursor>& position, LiveTies ties,
                             std::int64_t limit, std::vector<Job>& jobs) {
  return first_jobs(
      [&](std::int64_t chunk, const std::function<bool(Job)>& take) {
        return walk_live_side(backend, conn, filter, std::move(source), position, ties, chunk, take);
      },
      limit, jobs);
}

// Sorts archived jobs into the order of archived:all (archive position, then id, ascending), the
// order in which the offset listing's candidates hold them.
Result<void> sort_in_archive_order(const RedisBackend& backend, RedisConnection& conn, std::vector<Job>& jobs) {
  std::vector<std::pair<std::int64_t, std::size_t>> keys;  // (archive position, index into jobs)
  RedisCommand scores{"ZMSCORE", redis_key(backend, {"archived:all"})};
  std::vector<std::size_t> unscored;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].completed_at) {
      keys.emplace_back(*jobs[i].completed_at, i);
    } else {
      // Archived without a completion time: placed by the time of its archiving, which only the
      // index holds.
      scores.arg(jobs[i].id);
      unscored.push_back(i);
    }
  }
  if (!unscored.empty()) {
    auto reply = TRY(conn.run_command(scores));
    if (reply.kind != RedisReplyKind::Array || reply.elements.size() != unscored.size()) {
      return std::unexpected(core_error::Redis{"ZMSCORE answered an unexpected reply"});
    }
    for (std::size_t k = 0; k < unscored.size(); ++k) {
      const RedisReply& score = reply.elements[k];
      const std::int64_t at =
          score.as_text() ? static_cast<std::int64_t>(std::trunc(std::stod(score.text))) : jobs[unscored[k]].created_at;
      keys.emplace_back(at, unscored[k]);
    }
  }
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : jobs[a.second].id < jobs[b.second].id;
  });
  std::vector<Job> sorted;
  sorted.reserve(jobs.size());
  for (const auto& key : keys) sorted.push_back(std::move(jobs[key.second]));
  jobs = std::move(sorted);
  return {};
}

std::vector<Job> offset_page(std::vector<Job> jobs, std::int64_t limit, std::int64_t offset) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
  const auto n = static_cast<std::int64_t>(jobs.size());
  const std::int64_t start = std::min(std::max<std::int64_t>(offset, 0), n);
  const std::int64_t end = start + std::min(std::max<std::int64_t>(limit, 0), n - start);
  return std::vector<Job>(std::make_move_iterator(jobs.begin() + start), std::make_move_iterator(jobs.begin() + end));
}

// Where the keyset read of archived:all stands after `job`.
ListCursor archive_position(const Job& job) {
  return {job.completed_at.value_or(job.created_at), job.id};
}

}  // namespace

Result<std::vector<std::string>> redis_page_by_score(RedisConnection& conn, const std::string& key,
                                                     const std::optional<ListCursor>& after, std::int64_t limit) {
  if (limit <= 0) return std::vector<std::string>();
  if (!after) {
    return redis_reply_texts(
        TRY(conn.run_command(RedisCommand{"ZREVRANGEBYSCORE", key, "+inf", "-inf", "LIMIT", "0"}.arg(limit))),
        "ZREVRANGEBYSCORE");
  }
  auto rank = TRY(conn.run_command(RedisCommand{"ZREVRANK", key, after->id}));
  if (!rank.is_nil()) {
    const auto r = rank.as_integer();
    if (!r) return std::unexpected(core_error::Redis{"ZREVRANK answered an unexpected reply"});
    return redis_reply_texts(TRY(conn.run_command(RedisCommand{"ZREVRANGE", key}.arg(*r + 1).arg(*r + limit))),
                             "ZREVRANGE");
  }
  // The cursor's member is gone: resume from its score. Members of one score sort by bytes, and
  // the descending read takes them in reverse.
  const std::string score = fmt::format("{}", after->at);
  auto ties =
      TRY(redis_reply_texts(TRY(conn.run_command(RedisCommand{"ZRANGEBYSCORE", key, score, score})), "ZRANGEBYSCORE"));
  std::erase_if(ties, [&](const std::string& member) { return !(member < after->id); });
  std::reverse(ties.begin(), ties.end());
  const auto tie_count = static_cast<std::int64_t>(ties.size());
  if (tie_count >= limit) {
    ties.resize(static_cast<std::size_t>(limit));
    return ties;
  }
  auto lower = TRY(redis_reply_texts(
      TRY(conn.run_command(
          RedisCommand{"ZREVRANGEBYSCORE", key, "(" + score, "-inf", "LIMIT", "0"}.arg(limit - tie_count))),
      "ZREVRANGEBYSCORE"));
  ties.insert(ties.end(), std::make_move_iterator(lower.begin()), std::make_move_iterator(lower.end()));
  return ties;
}

Result<std::vector<Job>> redis_load_listed_jobs(const RedisBackend& backend, RedisConnection& conn,
                                                const std::vector<std::string>& ids) {
  return listed_docs(backend, conn, "job", ids);
}

Result<std::vector<Job>> redis_load_listed_archived_jobs(const RedisBackend& backend, RedisConnection& conn,
                                                         const std::vector<std::string>& ids) {
  return listed_docs(backend, conn, "archived", ids);
}

Result<std::vector<Job>> redis_load_all_listed_jobs(const RedisBackend& backend, RedisConnection& conn) {
  std::vector<Job> jobs =
      TRY(redis_load_listed_jobs(backend, conn, TRY(whole_sorted_set(conn, redis_key(backend, {"jobs:all"})))));
  std::vector<Job> archived = TRY(redis_load_listed_archived_jobs(
      backend, conn, TRY(whole_sorted_set(conn, redis_key(backend, {"archived:all"})))));
  jobs.insert(jobs.end(), std::make_move_iterator(archived.begin()), std::make_move_iterator(archived.end()));
  return jobs;
}

Result<std::vector<Job>> redis_list_jobs(const RedisBackend& backend, const JobListFilter& filter, std::int64_t limit,
                                         std::int64_t offset) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const auto wanted = saturating_add(std::max<std::int64_t>(offset, 0), limit);
  if (filter.status && is_live_status(*filter.status)) {
    // The status set's ids are its candidates; placed by their creation times in jobs:all, only
    // the page's documents are read. The server orders a set's members as it likes: jobs created at the same
    // time list by id, as in jobs:all.
    auto members = TRY(live_status_source(backend, conn, *filter.status));
    if (!members) return offset_page(TRY(filtered_candidates(backend, conn, filter)), limit, offset);
    std::vector<Job> jobs;
    if (limit > 0) {
      TRY(first_live_jobs(backend, conn, filter, std::move(*members), std::nullopt, LiveTies::IdAscending, wanted,
                          jobs));
    }
    return offset_page(std::move(jobs), limit, offset);
  }
  const auto order = TRY(indexed_order(backend, conn, filter));
  if (!order) return offset_page(TRY(filtered_candidates(backend, conn, filter)), limit, offset);
  if (limit <= 0) return std::vector<Job>();
  if (filter.status && names_only_a_status(filter)) {
    // Every id of the status index matches and it holds jobs created at the same time in their
    // candidate order, so the page is read by rank.
    const std::int64_t start = std::max<std::int64_t>(offset, 0);
    auto ids = TRY(redis_reply_texts(
        TRY(conn.run_command(RedisCommand{"ZREVRANGE", order->index}.arg(start).arg(saturating_add(start, limit - 1)))),
        "ZREVRANGE"));
    return redis_load_listed_archived_jobs(backend, conn, ids);
  }
  // The page lies within the first offset + limit jobs of the order. The live side is walked in
  // its candidate order that far; the archived side is read that far in created order and to the
  // end of its last creation time, so every job sharing that time is there to keep its candidate
  // order.
  std::vector<Job> jobs;
  if (!filter.status) {
    TRY(first_live_jobs(backend, conn, filter, TRY(live_source_of(backend, conn, filter)), std::nullopt,
                        LiveTies::IdAscending, wanted, jobs));
  }
  std::vector<Job> archived = TRY(first_jobs_with_their_ties(
      [&](std::int64_t chunk, const std::function<bool(Job)>& take) {
        return walk_archived(backend, conn, order->index, filter, std::nullopt, chunk, take);
      },
      static_cast<std::size_t>(wanted)));
  // With a status the candidates are the status set's ids in descending order, already the walk's
  // order within one creation time.
  if (!filter.status) TRY(sort_in_archive_order(backend, conn, archived));
  jobs.insert(jobs.end(), std::make_move_iterator(archived.begin()), std::make_move_iterator(archived.end()));
  return offset_page(std::move(jobs), limit, offset);
}

Result<std::vector<Job>> redis_list_jobs_after(const RedisBackend& backend, const JobListFilter& filter,
                                               std::int64_t limit, const std::optional<JobListCursor>& after) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::optional<ListCursor> cursor;
  if (after) cursor = ListCursor{after->created_at, after->id};
  if (filter.status && is_live_status(*filter.status)) {
    auto members = TRY(live_status_source(backend, conn, *filter.status));
    if (!members) return sort_and_page_jobs(TRY(filtered_candidates(backend, conn, filter)), cursor, limit);
    std::vector<Job> jobs;
    if (limit > 0) {
      TRY(first_live_jobs(backend, conn, filter, std::move(*members), cursor, LiveTies::IdDescending, limit, jobs));
    }
    return sort_and_page_jobs(std::move(jobs), cursor, limit);
  }
  const auto order = TRY(indexed_order(backend, conn, filter));
  if (!order) return sort_and_page_jobs(TRY(filtered_candidates(backend, conn, filter)), cursor, limit);
  if (limit <= 0) return std::vector<Job>();
  // The page is among the first `limit` live and the first `limit` archived matches after the cursor.
  std::vector<Job> jobs;
  if (!filter.status) {
    TRY(first_live_jobs(backend, conn, filter, TRY(live_source_of(backend, conn, filter)), cursor,
                        LiveTies::IdDescending, limit, jobs));
  }
  TRY(first_jobs(
      [&](std::int64_t chunk, const std::function<bool(Job)>& take) {
        return walk_archived(backend, conn, order->index, filter, cursor, chunk, take);
      },
      limit, jobs));
  return sort_and_page_jobs(std::move(jobs), cursor, limit);
}

Result<std::vector<Job>> redis_list_archived(const RedisBackend& backend, std::int64_t limit, std::int64_t offset,
                                             const std::optional<std::string>& ns) {
  const std::int64_t skip = std::max<std::int64_t>(offset, 0);
  if (limit <= 0) return std::vector<Job>();
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string all = redis_key(backend, {"archived:all"});
  if (!ns) {
    // By rank: the same page as a score range from the top, without stepping over the skipped ids.
    auto ids = TRY(redis_reply_texts(
        TRY(conn.run_command(RedisCommand{"ZREVRANGE", all}.arg(skip).arg(saturating_add(skip, limit - 1)))),
        "ZREVRANGE"));
    return redis_load_listed_archived_jobs(backend, conn, ids);
  }
  auto ids = TRY(redis_reply_texts(TRY(conn.run_command(RedisCommand{"ZREVRANGE", all, "0", "-1"})), "ZREVRANGE"));
  std::vector<Job> jobs;
  std::int64_t matched = 0;
  for (const std::string& id : ids) {
    if (matched >= skip + limit) break;
    auto job = TRY(redis_load_archived_job(backend, conn, id));
    if (!job || !listing_in_namespace(*job, ns)) continue;
    if (matched++ >= skip) jobs.push_back(listed(std::move(*job)));
  }
  return jobs;
}

Result<std::vector<Job>> redis_list_archived_after(const RedisBackend& backend, std::int64_t limit,
                                                   const std::optional<JobListCursor>& after,
                                                   const std::optional<std::string>& ns) {
  if (limit < 1) return std::vector<Job>();
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string all = redis_key(backend, {"archived:all"});
  std::optional<ListCursor> position;
  if (after) position = ListCursor{after->created_at, after->id};
  std::vector<Job> jobs;
  while (true) {
    auto ids = TRY(redis_page_by_score(conn, all, position, limit));
    auto docs = TRY(listing_docs_by_mget(backend, conn, "archived", ids));
    bool loaded_any = false;
    for (std::optional<Job>& job : docs) {
      if (!job) continue;
      loaded_any = true;
      position = archive_position(*job);
      if (listing_in_namespace(*job, ns)) jobs.push_back(listed(std::move(*job)));
      if (static_cast<std::int64_t>(jobs.size()) >= limit) return jobs;
    }
    if (!ns || static_cast<std::int64_t>(ids.size()) < limit) return jobs;
    if (!loaded_any) {
      // Every document of the page is gone: step past its last member by the score it still has.
      auto score = TRY(conn.run_command(RedisCommand{"ZSCORE", all, ids.back()}));
      if (score.as_text() == nullptr) return jobs;
      position = ListCursor{static_cast<std::int64_t>(std::trunc(std::stod(score.text))), ids.back()};
    }
  }
}

}  // namespace tarvok
