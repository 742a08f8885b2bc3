#pragma once
// Namespace quotas as stored in settings: their keys, the rate texts they hold, the reading and
// checking of a quota document, and the reasons written on jobs a quota sheds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "job/admission_records.hpp"
#include "job/core_error.hpp"

namespace tarvok {

// A token bucket's size and refill, from a rate text "N/unit".
struct RateSpec {
  double capacity = 0;
  double refill_per_sec = 0;

  friend bool operator==(const RateSpec&, const RateSpec&) = default;
};

// "N/unit" with blanks allowed around both parts; N finite and at least 1; the unit one of s, sec,
// second, m, min, minute, h, hr, hour (case-sensitive). Anything else is none.
std::optional<RateSpec> parse_rate_spec(std::string_view text);

// The setting of the namespace-less jobs' quota, and the prefix of a named namespace's.
inline constexpr std::string_view kDefaultQuotaKey = "quota:default";
inline constexpr std::string_view kNamespaceQuotaKeyPrefix = "quota:ns:";

// "quota:default", or "quota:ns:<byte length>:<namespace>".
std::string quota_setting_key(const std::optional<std::string>& namespace_name);
// The enqueue-rate bucket: "quota::<byte length>:<namespace>::enqueue", or "quota::-::enqueue".
std::string enqueue_rate_bucket_key(const std::optional<std::string>& namespace_name);
// How quota texts name a namespace: the name itself, or "default" for the namespace-less jobs.
std::string_view quota_namespace_label(const std::optional<std::string>& namespace_name);

struct DefaultQuotaKey {
  friend bool operator==(const DefaultQuotaKey&, const DefaultQuotaKey&) = default;
};
struct NamespaceQuotaKey {
  std::string namespace_name;
  friend bool operator==(const NamespaceQuotaKey&, const NamespaceQuotaKey&) = default;
};
using QuotaSettingKey = std::variant<DefaultQuotaKey, NamespaceQuotaKey>;

// Which quota a settings key holds; none for a key that is no quota key (including a length part
// that does not match the rest).
std::optional<QuotaSettingKey> parse_quota_setting_key(std::string_view key);

// Reads a quota document and checks it; a reading failure is the Config error
// "invalid namespace quota: <reader's message>".
Result<NamespaceQuota> parse_namespace_quota(std::string_view text);
// No negative limit; a present enqueue_rate must be a rate.
Result<void> validate_namespace_quota(const NamespaceQuota& quota);

// The reasons a quota sheds a job with; each starts with "quota:".
std::string max_pending_shed_reason(const std::optional<std::string>& namespace_name, std::int64_t max_pending,
                                    std::int64_t pending);
std::string enqueue_rate_shed_reason(const std::optional<std::string>& namespace_name, std::string_view rate);

// What the dispatch does with a job over a task's rate limit: shed it with a reason ("drop"), or
// send it back for a while.
struct ExcessShed {
  std::string reason;
  friend bool operator==(const ExcessShed&, const ExcessShed&) = default;
};
struct ExcessDefer {
  std::int64_t delay_ms = 0;
  friend bool operator==(const ExcessDefer&, const ExcessDefer&) = default;
};
using ExcessAction = std::variant<ExcessShed, ExcessDefer>;

// `subject` names what is limited, e.g. "task 'send'".
ExcessAction rate_limit_excess_action(bool drop, std::string_view subject);

}  // namespace tarvok
