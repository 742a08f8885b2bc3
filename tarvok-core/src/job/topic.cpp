/*
 * Writes and reads topic and subscription entries as JSON through one field table each. The
 * serialize functions append to a writer the caller holds, so entries can be placed inside a
 * larger document, while the encode and decode functions work on a whole text. Field lookup by key
 * uses the subscription table as well, so its indexes follow that table's order.
 */
#include "job/topic.hpp"

#include "json/record.hpp"

namespace tarvok {

namespace {

using json::field;
using json::Presence;

// No field is marked as defaulted, in contrast to the later additions in the subscription table.
constexpr auto kTopicRecord = json::record<TopicEntry>("TopicEntry", field("mode", &TopicEntry::mode),
                                                       field("retention_ms", &TopicEntry::retention_ms),
                                                       field("created_at", &TopicEntry::created_at));

// The delivery settings, `mode` and `cursor` came later: missing keys and a shorter array read
// with their defaults.
constexpr auto kSubRecord = json::record<SubEntry>(
    "SubEntry", field("topic", &SubEntry::topic), field("subscription_name", &SubEntry::subscription_name),
    field("task_name", &SubEntry::task_name), field("queue", &SubEntry::queue), field("active", &SubEntry::active),
    field("durable", &SubEntry::durable), field("owner_worker_id", &SubEntry::owner_worker_id),
    field("created_at", &SubEntry::created_at), field("priority", &SubEntry::priority, Presence::Defaulted),
    field("max_retries", &SubEntry::max_retries, Presence::Defaulted),
    field("timeout_ms", &SubEntry::timeout_ms, Presence::Defaulted),
    field("mode", &SubEntry::mode, Presence::Defaulted), field("cursor", &SubEntry::cursor, Presence::Defaulted));

// Stops the build when the table gains or loses a field; it does not notice a member added to
// SubEntry alone.
static_assert(decltype(kSubRecord)::kSize == 13);

}  // namespace

std::string default_subscription_mode() {
  return "fanout";
}

void serialize_topic_entry(json::Writer& out, const TopicEntry& e) {
  json::write_record(out, kTopicRecord, e);
}

void serialize_sub_entry(json::Writer& out, const SubEntry& e) {
  json::write_record(out, kSubRecord, e);
}

std::string encode_sub_entry_json(const SubEntry& e) {
  return json::encode_record(kSubRecord, e);
}

json::JsonResult<TopicEntry> decode_topic_entry(std::string_view text) {
  return json::decode_record(kTopicRecord, text);
}

json::JsonResult<SubEntry> decode_sub_entry(std::string_view text) {
  return json::decode_record(kSubRecord, text);
}

// The result is the field's position in kSubRecord: "topic" gives 0 and "cursor" gives 12.
// Matching is exact, and an unknown key gives nullopt rather than an error.
std::optional<std::size_t> visit_sub_entry_field(std::string_view key) {
  for (std::size_t i = 0; i < kSubRecord.names.size(); ++i) {
    if (kSubRecord.names[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace tarvok
