#pragma once
// The id of a message appended to a log topic. Readers move their cursor past ids in text order,
// so an id must exceed every id already committed to the topic: it is drawn inside the append's
// write transaction, after the topic's largest id was read.
#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

// The version-7 id one above `id` in text order: its 74 random bits plus one, carrying into the
// timestamp; version and variant bits are kept. None for text that is no such id.
std::optional<std::string> uuid_v7_successor(std::string_view id);

// `fresh` (a new version-7 id) when it is above `largest`, else the successor of `largest`.
std::string next_topic_message_id(std::string fresh, const std::optional<std::string>& largest);

}  // namespace tarvok
