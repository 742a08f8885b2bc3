#pragma once
// PeriodicEntry: a task enqueued on a cron schedule, with its JSON document.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_error.hpp"
#include "json/writer.hpp"
#include "util/redis_client_error.hpp"

namespace tarvok {

// Identified by (namespace, name).
struct PeriodicEntry {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  std::optional<Bytes> args;    // serialized arguments, opaque to the engine
  std::optional<Bytes> kwargs;  // reserved: backends refuse to register an entry that has it
  std::string queue;
  bool enabled = false;  // false while paused
  std::optional<std::int64_t> last_run;
  std::int64_t next_run = 0;
  std::optional<std::string> timezone;    // IANA zone of cron_expr; absent = UTC
  std::optional<std::string> namespace_;  // "namespace"; absent = the default namespace

  friend bool operator==(const PeriodicEntry&, const PeriodicEntry&) = default;
};

// The JSON reading itself.
json::JsonResult<PeriodicEntry> decode_periodic_entry(std::string_view text);

// The stored document, with failures in the Redis client's terms: encoding fails (never, for a
// well-formed entry) as a Client error "could not encode a periodic task", reading as a Parse error
// "malformed periodic task document" whose detail is the reader's message with its place.
std::expected<std::string, RedisClientError> encode_periodic_doc(const PeriodicEntry& entry);
std::expected<PeriodicEntry, RedisClientError> decode_periodic_doc(std::string_view text);

}  // namespace tarvok
