#pragma once
// TopicMessage: one message stored for the log readers of its topic, as the SQL backends store
// and return it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvok {

struct TopicMessage {
  std::string id;  // a version-7 UUID, so id text order is publication order
  std::string topic;
  std::vector<std::uint8_t> payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;

  friend bool operator==(const TopicMessage&, const TopicMessage&) = default;
};

}  // namespace tarvok
