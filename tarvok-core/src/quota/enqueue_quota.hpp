#pragma once
// Namespace admission: whether each request of an enqueue call may enter, by its namespace's
// max_pending and enqueue_rate, and the short-lived cache of the quotas it reads.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job/admission_records.hpp"
#include "job/core_error.hpp"
#include "job/new_job.hpp"
#include "storage/process_state.hpp"

namespace tarvok {

class Storage;

// The answer for one request: admitted, or shed with the reason its dead letter carries.
struct Admission {
  std::optional<std::string> shed_reason;

  bool admitted() const { return !shed_reason; }
  friend bool operator==(const Admission&, const Admission&) = default;
};

// How long a quota read (found or not) serves later enqueues of its namespace.
inline constexpr std::chrono::seconds kQuotaCacheTtl{2};

// One answer per request, in request order. A namespace group is admitted or refused whole: the
// pending count is checked first (a group it refuses takes no tokens), then the rate bucket. Over
// a "reject" quota the call fails with QueueFull or RateLimitExceeded; tokens taken for earlier
// groups stay taken.
Result<std::vector<Admission>> admit_enqueue(const Storage& storage, QuotaCache& cache,
                                             std::span<const EnqueueRequest> requests);

// The namespace's quota, from the cache while its entry is younger than kQuotaCacheTtl at `now`
// (monotonic), else read and cached; errors are not cached.
Result<std::optional<NamespaceQuota>> namespace_quota(
    QuotaCache& cache, const Storage& storage, const std::optional<std::string>& namespace_name,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The quota setting of the namespace, read and checked; a value that does not read or check is
// the Config error that refuses the enqueue rather than run it unlimited.
Result<std::optional<NamespaceQuota>> read_namespace_quota_setting(const Storage& storage,
                                                                   const std::optional<std::string>& namespace_name);

}  // namespace tarvok
