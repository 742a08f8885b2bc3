#include "quota/enqueue_quota.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "quota/namespace_quota.hpp"
#include "storage/storage.hpp"

namespace tarvok {

namespace {

std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

Result<std::optional<NamespaceQuota>> read_namespace_quota_setting(const Storage& storage,
                                                                   const std::optional<std::string>& namespace_name) {
  const auto value = TRY(storage.get_setting(quota_setting_key(namespace_name)));
  if (!value) return std::optional<NamespaceQuota>();
  auto quota = parse_namespace_quota(*value);
  if (!quota) {
    return std::unexpected(
        config_error(fmt::format("quota for namespace {} is unreadable, refusing rather than running unlimited: {}",
                                 quota_namespace_label(namespace_name), quota.error().display())));
  }
  return std::optional<NamespaceQuota>(std::move(*quota));
}

Result<std::optional<NamespaceQuota>> namespace_quota(QuotaCache& cache, const Storage& storage,
                                                      const std::optional<std::string>& namespace_name,
                                                      std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.entries.find(namespace_name); it != cache.entries.end()) {
      const auto& [read_at, quota] = it->second;
      if (now < read_at || now - read_at < kQuotaCacheTtl) return quota;
    }
  }
  // The lock is not held across the read: two callers that miss together both read, the later
  // store wins.
  auto quota = TRY(read_namespace_quota_setting(storage, namespace_name));
  std::lock_guard lock(cache.mu);
  cache.entries.insert_or_assign(namespace_name, std::make_pair(now, quota));
  return quota;
}

Result<std::vector<Admission>> admit_enqueue(const Storage& storage, QuotaCache& cache,
                                             std::span<const EnqueueRequest> requests) {
  std::vector<Admission> answers(requests.size());
  // One namespace without a quota, as nearly every call has: nothing to group, count or take.
  const auto same_namespace = [&](const EnqueueRequest& r) { return r.namespace_ == requests.front().namespace_; };
  if (!requests.empty() && std::all_of(requests.begin(), requests.end(), same_namespace) &&
      !TRY(namespace_quota(cache, storage, requests.front().namespace_))) {
    return answers;
  }
  // The namespace-less group first, then named namespaces in byte order.
  std::map<std::optional<std::string>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < requests.size(); ++i) groups[requests[i].namespace_].push_back(i);

  for (const auto& [namespace_name, positions] : groups) {
    const auto quota = TRY(namespace_quota(cache, storage, namespace_name));
    if (!quota) continue;
    const bool drop = quota->on_excess == QuotaExcessPolicy::Drop;
    const auto size = static_cast<std::int64_t>(positions.size());
    auto shed_group = [&](const std::string& reason) {
      for (std::size_t i : positions) answers[i].shed_reason = reason;
    };

    if (quota->max_pending) {
      const std::int64_t pending = TRY(storage.count_by_status_in_namespace(namespace_name, JobStatus::Pending));
      if (*quota->max_pending < saturating_sum(pending, size)) {
        if (!drop) {
          return std::unexpected(
              core_error::QueueFull{requests[positions.front()].queue, pending, *quota->max_pending});
        }
        shed_group(max_pending_shed_reason(namespace_name, *quota->max_pending, pending));
        continue;
      }
    }

    if (quota->enqueue_rate) {
      const auto rate = parse_rate_spec(*quota->enqueue_rate);
      if (!rate) continue;  // validation refuses such a quota before it is cached
      const auto count =
          static_cast<std::uint32_t>(std::min<std::int64_t>(size, std::numeric_limits<std::uint32_t>::max()));
      if (!TRY(storage.take_rate_tokens(enqueue_rate_bucket_key(namespace_name), count, *rate))) {
        if (!drop) {
          return std::unexpected(core_error::RateLimitExceeded{fmt::format(
              "namespace '{}' enqueue_rate {}", quota_namespace_label(namespace_name), *quota->enqueue_rate)});
        }
        shed_group(enqueue_rate_shed_reason(namespace_name, *quota->enqueue_rate));
      }
    }
  }
  return answers;
}

}  // namespace tarvok
