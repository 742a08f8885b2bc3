#pragma once
// Row shapes both SQL backends turn into records the same way, whatever engine read them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/new_job.hpp"
#include "job/periodic.hpp"
#include "util/clock.hpp"

namespace tarvok {

// The most ids bound in one IN list: SQLite's default host-parameter limit is 999, and the widest
// statement binds a list twice.
inline constexpr std::size_t kSqlIdChunk = 450;

// `ids` in consecutive slices of at most `size`, in order.
inline std::vector<std::vector<std::string>> chunk_ids(std::span<const std::string> ids,
                                                       std::size_t size = kSqlIdChunk) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t at = 0; at < ids.size(); at += size) {
    const std::size_t end = std::min(ids.size(), at + size);
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// A lock's expiry: now + ttl_ms, saturating at the largest time.
inline std::int64_t lock_expiry(std::int64_t now, std::uint64_t ttl_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return saturating_add(now, static_cast<std::int64_t>(ttl_ms > kMax ? kMax : ttl_ms));
}

// Config error when a periodic entry carries kwargs, which the schedule stores never accept.
Result<void> check_periodic_kwargs(const PeriodicEntry& entry);

// Per request, the new job paired with a copy of the request's depends_on.
std::vector<std::pair<Job, std::vector<std::string>>> new_jobs_from_requests(std::vector<EnqueueRequest> requests);

// Jobs of orphaned claims paired with the owner of each claim (empty text when `owners` has none).
std::vector<std::pair<Job, std::string>> orphan_rows_to_jobs(std::vector<Job> jobs,
                                                             const std::map<std::string, std::string>& owners);

// Rows of two texts into a map; a later row replaces an earlier one with the same key.
void collect_string_pairs(std::vector<std::pair<std::string, std::string>> rows,
                          std::map<std::string, std::string>& out);

// Rows (job id, optional deadline) into a map, rows without a deadline skipped.
void extend_map_from_rows(std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows,
                          std::map<std::string, std::int64_t>& out);

// The first candidate, in order, whose id is not in `claimed`.
std::optional<Job> next_unclaimed_candidate(std::vector<Job> candidates, const std::set<std::string>& claimed);

}  // namespace tarvok
