#include "job/periodic.hpp"

#include "json/record.hpp"

namespace tarvok {

namespace {

using json::field;
using json::Presence;

// `namespace` came last and may be left off in the array form.
constexpr auto kPeriodicRecord = json::record<PeriodicEntry>(
    "PeriodicEntry", field("name", &PeriodicEntry::name), field("task_name", &PeriodicEntry::task_name),
    field("cron_expr", &PeriodicEntry::cron_expr), field("args", &PeriodicEntry::args),
    field("kwargs", &PeriodicEntry::kwargs), field("queue", &PeriodicEntry::queue),
    field("enabled", &PeriodicEntry::enabled), field("last_run", &PeriodicEntry::last_run),
    field("next_run", &PeriodicEntry::next_run), field("timezone", &PeriodicEntry::timezone),
    field("namespace", &PeriodicEntry::namespace_, Presence::Defaulted));

static_assert(decltype(kPeriodicRecord)::kSize == 11);

}  // namespace

json::JsonResult<PeriodicEntry> decode_periodic_entry(std::string_view text) {
  return json::decode_record(kPeriodicRecord, text);
}

std::expected<std::string, RedisClientError> encode_periodic_doc(const PeriodicEntry& entry) {
  // The writer cannot fail; the error type is the one the Redis backend's callers handle.
  return json::encode_record(kPeriodicRecord, entry);
}

std::expected<PeriodicEntry, RedisClientError> decode_periodic_doc(std::string_view text) {
  auto entry = decode_periodic_entry(text);
  if (!entry) {
    return std::unexpected(
        RedisClientError{RedisErrorKind::Parse, "malformed periodic task document", entry.error().display()});
  }
  return std::move(*entry);
}

}  // namespace tarvok
