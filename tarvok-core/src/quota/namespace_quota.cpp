#include "quota/namespace_quota.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "util/decimal.hpp"
#include "util/unicode.hpp"

namespace tarvok {

namespace {

std::optional<double> unit_seconds(std::string_view unit) {
  if (unit == "s" || unit == "sec" || unit == "second") return 1.0;
  if (unit == "m" || unit == "min" || unit == "minute") return 60.0;
  if (unit == "h" || unit == "hr" || unit == "hour") return 3600.0;
  return std::nullopt;
}

std::optional<double> parse_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string length_prefixed(std::string_view text) {
  return fmt::format("{}:{}", text.size(), text);
}

}  // namespace

std::optional<RateSpec> parse_rate_spec(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  const auto n = parse_double(trim_unicode_whitespace(text.substr(0, slash)));
  if (!n || !std::isfinite(*n) || *n < 1) return std::nullopt;
  const auto seconds = unit_seconds(trim_unicode_whitespace(text.substr(slash + 1)));
  if (!seconds) return std::nullopt;
  return RateSpec{*n, *n / *seconds};
}

std::string quota_setting_key(const std::optional<std::string>& namespace_name) {
  if (!namespace_name) return std::string(kDefaultQuotaKey);
  return fmt::format("{}{}", kNamespaceQuotaKeyPrefix, length_prefixed(*namespace_name));
}

std::string enqueue_rate_bucket_key(const std::optional<std::string>& namespace_name) {
  if (!namespace_name) return "quota::-::enqueue";
  return fmt::format("quota::{}::enqueue", length_prefixed(*namespace_name));
}

std::string_view quota_namespace_label(const std::optional<std::string>& namespace_name) {
  return namespace_name ? std::string_view(*namespace_name) : std::string_view("default");
}

std::optional<QuotaSettingKey> parse_quota_setting_key(std::string_view key) {
  if (key == kDefaultQuotaKey) return DefaultQuotaKey{};
  if (key.size() <= 8 || !key.starts_with(kNamespaceQuotaKeyPrefix)) return std::nullopt;
  key.remove_prefix(kNamespaceQuotaKeyPrefix.size());
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto length = parse_unsigned_decimal(key.substr(0, colon));
  const std::string_view rest = key.substr(colon + 1);
  if (!length || *length != rest.size()) return std::nullopt;
  return NamespaceQuotaKey{std::string(rest)};
}

Result<NamespaceQuota> parse_namespace_quota(std::string_view text) {
  auto decoded = decode_namespace_quota(text);
  if (!decoded)
    return std::unexpected(config_error(fmt::format("invalid namespace quota: {}", decoded.error().display())));
  TRY(validate_namespace_quota(*decoded));
  return std::move(*decoded);
}

Result<void> validate_namespace_quota(const NamespaceQuota& quota) {
  const std::pair<std::string_view, const std::optional<std::int64_t>*> limits[] = {
      {"max_pending", &quota.max_pending},
      {"max_running", &quota.max_running},
      {"max_archived_rows", &quota.max_archived_rows},
      {"max_dead_rows", &quota.max_dead_rows},
  };
  for (const auto& [name, value] : limits) {
    if (*value && **value < 0) {
      return std::unexpected(config_error(fmt::format("namespace quota {} must not be negative", name)));
    }
  }
  if (quota.enqueue_rate && !parse_rate_spec(*quota.enqueue_rate)) {
    std::string quoted;
    json::append_quoted(quoted, *quota.enqueue_rate);
    return std::unexpected(
        config_error(fmt::format("namespace quota enqueue_rate {} is not a rate like \"100/s\"", quoted)));
  }
  return {};
}

std::string max_pending_shed_reason(const std::optional<std::string>& namespace_name, std::int64_t max_pending,
                                    std::int64_t pending) {
  return fmt::format("quota: namespace '{}' is at max_pending {} ({} pending), and its on_excess is drop",
                     quota_namespace_label(namespace_name), max_pending, pending);
}

std::string enqueue_rate_shed_reason(const std::optional<std::string>& namespace_name, std::string_view rate) {
  return fmt::format("quota: namespace '{}' is over enqueue_rate {}, and its on_excess is drop",
                     quota_namespace_label(namespace_name), rate);
}

ExcessAction rate_limit_excess_action(bool drop, std::string_view subject) {
  if (drop)
    return ExcessShed{
        fmt::format("rate_limit: {} is over its dispatch rate limit, and its on_excess is drop", subject)};
  return ExcessDefer{1000};
}

}  // namespace tarvok
