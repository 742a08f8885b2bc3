#pragma once
// Topic statements whose re-declaration and re-registration keep what the caller leaves out, and
// the read that orders appended messages: the largest message id of a topic.
#include <cstdint>
#include <optional>
#include <string_view>

#include "job/topic.hpp"
#include "storage/sql/statement.hpp"

namespace tarvok::sql {

// A re-declaration sets mode "log" and, only when one is given, retention_ms; name, created_at
// and a stored retention the caller leaves out are kept.
Rendered upsert_topics_keeping_retention(SqlDialect dialect, std::string_view name,
                                         const std::optional<std::int64_t>& retention_ms, std::int64_t now);
// A re-registration replaces task_name, queue, durable and mode, and each optional value
// (owner_worker_id, priority, max_retries, timeout_ms) only when given; active, created_at and
// cursor are kept.
Rendered upsert_topic_subscriptions_keeping_unset(SqlDialect dialect, const SubEntry& registration);
// max(id) of the topic's messages (one row, NULL when it has none).
Rendered select_topic_max_message_id(SqlDialect dialect, std::string_view topic);

}  // namespace tarvok::sql
