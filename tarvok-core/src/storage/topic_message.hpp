#pragma once
// TopicMessage: one message stored for the log readers of its topic, as every backend returns it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvok {

struct TopicMessage {
  // Publication order: on the SQL backends a version-7 UUID (text order), on Redis the stream
  // entry id "<ms>-<seq>" (numeric order of both parts).
  std::string id;
  std::string topic;
  std::vector<std::uint8_t> payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;

  friend bool operator==(const TopicMessage&, const TopicMessage&) = default;
};

}  // namespace tarvok
