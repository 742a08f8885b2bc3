/*
 * Merges overlapping claims by letting one thread claim for several passes and hand each its
 * share. A caller queues a pass, held on its own stack, in the group of its kind, then either
 * claims at once or sleeps until another thread stores its result or makes it leader. One mutex
 * guards the groups and the results, and is released while the claim callback runs.
 */
#include "storage/postgres/claim_join.hpp"

#include <algorithm>
#include <utility>

namespace tarvok {

PgClaimJoin::PgClaimJoin(std::size_t under_way) : under_way_(std::max<std::size_t>(1, under_way)) {}

PgClaimJoin::Group& PgClaimJoin::group_of(const PgClaimKind& kind) {
  for (Group& group : groups_) {
    if (group.kind == kind) return group;
  }
  // Adding or removing other groups in a list leaves the pointer that `claim` keeps across its
  // unlocked stretch valid.
  groups_.push_back(Group{.kind = kind, .under_way = 0, .waiting = {}});
  return groups_.back();
}

std::size_t PgClaimJoin::waiting(const PgClaimKind& kind) {
  std::lock_guard lock(mu_);
  for (const Group& group : groups_) {
    if (group.kind == kind) return group.waiting.size();
  }
  return 0;
}

void PgClaimJoin::share_out(Result<ClaimPass> claimed, const std::vector<Pass*>& passes) {
  if (!claimed) {
    for (Pass* pass : passes) pass->result = std::unexpected(claimed.error());
    return;
  }
  ClaimPass& all = *claimed;
  const bool owned = !all.epochs.empty();
  std::size_t next = 0;
  for (Pass* pass : passes) {
    ClaimPass own;
    // With limits 3 and 2 and four jobs claimed, the first pass takes 3 and the second min(2, 1) =
    // 1; a pass left with none gets an empty success.
    const std::size_t take = std::min(pass->limit, all.jobs.size() - next);
    own.jobs.reserve(take);
    for (std::size_t i = next; i < next + take; ++i) {
      own.jobs.push_back(std::move(all.jobs[i]));
      if (owned) own.epochs.push_back(all.epochs[i]);
    }
    next += take;
    pass->result = std::move(own);
  }
  if (!passes.empty()) (*passes.front()->result)->expired = std::move(all.expired);
}

Result<ClaimPass> PgClaimJoin::claim(const PgClaimKind& kind, std::size_t limit, std::int64_t now,
                                     const std::function<Result<ClaimPass>(std::size_t, std::int64_t)>& claim) {
  Pass me{.limit = limit, .now = now, .result = std::nullopt, .leads = false, .joined = {}};
  std::unique_lock lock(mu_);
  Group* group = &group_of(kind);
  group->waiting.push_back(&me);
  std::vector<Pass*> passes;
  if (group->under_way >= under_way_) {
    returned_.wait(lock, [&] { return me.result.has_value() || me.leads; });
    if (me.result) return std::move(*me.result);
    passes = std::move(me.joined);
  } else {
    ++group->under_way;
    passes = std::move(group->waiting);
    group->waiting.clear();
  }
  std::size_t total = 0;
  std::int64_t latest = now;
  for (const Pass* pass : passes) {
    total += pass->limit;
    latest = std::max(latest, pass->now);
  }
  // Whatever the claim does, its passes get an answer, and the passes waiting meanwhile are handed
  // to the first of them, which claims for them all.
  auto hand_on = [&] {
    // The new leader inherits this claim's slot, so `under_way` drops only when nobody waits.
    if (!group->waiting.empty()) {
      Pass* next = group->waiting.front();
      next->joined = std::move(group->waiting);
      group->waiting.clear();
      next->leads = true;
    } else if (--group->under_way == 0) {
      groups_.remove_if([&](const Group& g) { return &g == group; });
    }
    // Every kind sleeps on this one condition variable, so waking a single thread could pick one
    // whose predicate is still false.
    returned_.notify_all();
  };
  lock.unlock();
  Result<ClaimPass> claimed = std::unexpected(storage_error("the joined claim ended without an answer"));
  try {
    claimed = claim(total, latest);
  } catch (...) {
    // `claimed` still holds the placeholder error, which the joined passes receive while this
    // caller gets the exception.
    lock.lock();
    share_out(std::move(claimed), passes);
    hand_on();
    throw;
  }
  lock.lock();
  share_out(std::move(claimed), passes);
  hand_on();
  return std::move(*me.result);
}

}  // namespace tarvok
