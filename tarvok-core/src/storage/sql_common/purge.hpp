#pragma once
// The batch loops of the retention purges and row-quota trims, shared by both SQL backends. A
// batch is one short write transaction that selects at most kPurgeBatchRows ids and deletes them;
// a loop repeats it until a batch comes back short, and stops after kPurgeBatchCap batches (the
// backlog waits for the next call), so one call never holds the write lock for long.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "job/core_error.hpp"

namespace tarvok {

inline constexpr std::int64_t kPurgeBatchRows = 500;
inline constexpr std::int64_t kPurgeBatchCap = 200;

// Logs the WARN that a loop stopped at the batch cap with `total` rows removed.
void log_purge_cap(std::uint64_t total);

// Repeats `batch()` (returning Result<std::int64_t>, the rows it deleted) until a batch deletes
// fewer than kPurgeBatchRows or the cap is reached; the rows deleted. The first error is returned
// (earlier batches stay committed).
template <class Batch>
Result<std::uint64_t> purge_in_batches(Batch&& batch) {
  std::uint64_t total = 0;
  for (std::int64_t allowance = kPurgeBatchCap; allowance > 0; --allowance) {
    const std::int64_t removed = TRY(batch());
    total += static_cast<std::uint64_t>(std::max<std::int64_t>(removed, 0));
    if (removed < kPurgeBatchRows) return total;
  }
  log_purge_cap(total);
  return total;
}

// Deletes `excess` rows (nothing when it is 0 or less) by repeating `batch(limit)` with limits of
// at most kPurgeBatchRows; stops at a short batch, when the excess is gone, or at the cap. The cap
// is tested first, so a last full batch that removes the final excess row still logs it.
template <class Batch>
Result<std::uint64_t> trim_in_batches(std::int64_t excess, Batch&& batch) {
  std::int64_t remaining = std::max<std::int64_t>(excess, 0);
  std::uint64_t total = 0;
  std::int64_t allowance = kPurgeBatchCap;
  while (remaining != 0) {
    const std::int64_t removed = TRY(batch(std::min(remaining, kPurgeBatchRows)));
    total += static_cast<std::uint64_t>(std::max<std::int64_t>(removed, 0));
    if (removed < kPurgeBatchRows) return total;
    remaining = removed >= remaining ? 0 : remaining - removed;
    if (--allowance == 0) {
      log_purge_cap(total);
      return total;
    }
  }
  return total;
}

// The two passes of an archived-job or dead-letter purge: with a window cutoff, `before(cutoff)`
// over rows without their own time to live, then always `ttl()` over rows whose own time ran out.
// The sum of both; an error of either pass is returned.
template <class Before, class Ttl>
Result<std::uint64_t> purge_window_then_ttl(const std::optional<std::int64_t>& cutoff, Before&& before, Ttl&& ttl) {
  std::uint64_t total = 0;
  if (cutoff) total += TRY(purge_in_batches([&] { return before(*cutoff); }));
  total += TRY(purge_in_batches(ttl));
  return total;
}

}  // namespace tarvok
