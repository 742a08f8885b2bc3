#pragma once
// TopicEntry and SubEntry: a declared topic and one subscription of a task to it, with their JSON
// documents.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_error.hpp"

namespace tarvok {

namespace json {
class Writer;
}  // namespace json

// The topic's name is the key it is stored under, not part of the record.
struct TopicEntry {
  std::string mode;  // "log" for every declared topic
  std::optional<std::int64_t> retention_ms;
  std::int64_t created_at = 0;

  friend bool operator==(const TopicEntry&, const TopicEntry&) = default;
};

// "fanout": the mode of a subscription read without one.
std::string default_subscription_mode();

// Identified by (topic, subscription_name).
struct SubEntry {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = false;   // false while paused
  bool durable = false;  // false: ephemeral, owned by `owner_worker_id`
  std::optional<std::string> owner_worker_id;
  std::int64_t created_at = 0;
  // The subscriber task's own delivery settings, so a publish-only process can apply them.
  std::optional<std::int32_t> priority;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::string mode = default_subscription_mode();  // "fanout" or "log"
  std::optional<std::string> cursor;               // id of the last acknowledged log message

  friend bool operator==(const SubEntry&, const SubEntry&) = default;
};

void serialize_topic_entry(json::Writer& out, const TopicEntry& e);
void serialize_sub_entry(json::Writer& out, const SubEntry& e);
std::string encode_sub_entry_json(const SubEntry& e);

json::JsonResult<TopicEntry> decode_topic_entry(std::string_view text);
json::JsonResult<SubEntry> decode_sub_entry(std::string_view text);

// The field number (0 to 12, in field order) a SubEntry key names; nullopt for a key to skip.
std::optional<std::size_t> visit_sub_entry_field(std::string_view key);

}  // namespace tarvok
