#pragma once
// Claim passes of one process that overlap, joined into one claim. A scheduler keeps several passes
// under way on PostgreSQL, and with one job per pass each would pay a statement, a round trip and a
// commit of its own for one job; on the server that fixed cost is most of a job's claim. Passes that
// ask for the same queues, namespace, newest-first queues and owner while enough claims of theirs
// are under way wait for one of those to return, and are then claimed together by one claim for
// all of their places.
#include "storage/postgres/backend_only.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "storage/records.hpp"
#include "storage/sql_common/claim_pass.hpp"

namespace tarvok {

// What a pass claims from, beyond its places and its time: only passes that agree on all of it join.
struct PgClaimKind {
  std::vector<std::string> queues;
  std::optional<std::string> namespace_name;
  LifoQueues lifo_queues;
  std::optional<std::string> owner;

  bool operator==(const PgClaimKind&) const = default;
};

class PgClaimJoin {
 public:
  // At most `under_way` claims of one kind run at once (at least 1); a pass beyond them waits. Two
  // by default: with one, each waiting pass leaves its places idle for a whole claim (a worker on
  // two cores ran 40 % fewer jobs a second); with two most of the rate stays and the server still
  // runs about half as many claims as there are passes.
  explicit PgClaimJoin(std::size_t under_way = 2);

  // Runs one claim for this pass and the passes of the same kind that wait for it.
  // `claim(limit, now)` is called with the sum of their limits and the latest of their times, on
  // the thread of one of them, Guarantees:
  // - each pass gets at most its `limit` jobs, in claim order, the earlier arrived first: the first
  //   pass of a joined claim the first jobs, and so on; each job's epoch stays with it;
  // - the jobs the claim closed as expired go to the first pass of the claim alone, so each is
  //   reported once;
  // - a claim that fails gives each of its passes that error;
  // - a pass that finds fewer claims of its kind under way than allowed calls `claim` itself
  //   without waiting; one that waits holds no connection meanwhile, and its claim starts as soon
  //   as one of those returns.
  Result<ClaimPass> claim(const PgClaimKind& kind, std::size_t limit, std::int64_t now,
                          const std::function<Result<ClaimPass>(std::size_t, std::int64_t)>& claim);

  // Passes of `kind` waiting for the claim under way (for tests that line passes up).
  std::size_t waiting(const PgClaimKind& kind);

 private:
  struct Pass {
    std::size_t limit;
    std::int64_t now;
    std::optional<Result<ClaimPass>> result;
    bool leads = false;         // a claim returned and this pass claims for `joined`
    std::vector<Pass*> joined;  // itself and the passes that waited with it
  };
  struct Group {
    PgClaimKind kind;
    std::size_t under_way = 0;  // claims of this kind running now
    std::vector<Pass*> waiting;
  };

  Group& group_of(const PgClaimKind& kind);
  // Shares `claimed` out among `passes`, in order.
  static void share_out(Result<ClaimPass> claimed, const std::vector<Pass*>& passes);

  const std::size_t under_way_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::list<Group> groups_;  // a group lives while it claims or has passes waiting
};

}  // namespace tarvok
