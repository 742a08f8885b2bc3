/*
 * Builds topic upserts that leave stored values alone when the caller omits them: the INSERT gets
 * a full row, the conflict branch a separate and shorter assignment list. A further statement
 * reads a topic's highest message id.
 */
#include "storage/sql/statements/topics_kept_values.hpp"

#include <utility>

#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/statements/topics.hpp"

namespace tarvok::sql {

namespace msg = topic_messages;
namespace sub = topic_subscriptions;

Rendered upsert_topics_keeping_retention(SqlDialect dialect, std::string_view name,
                                         const std::optional<std::int64_t>& retention_ms, std::int64_t now) {
  Assignments changes;
  // An absent retention adds no assignment, so a topic stored with 60000 and declared again
  // without one keeps 60000.
  changes.set(topics::mode, text(kTopicModeLog)).set(topics::retention_ms, opt_int8(retention_ms));
  return upsert_topics(dialect, topics_insert_row(name, retention_ms, now), std::move(changes));
}

Rendered upsert_topic_subscriptions_keeping_unset(SqlDialect dialect, const SubEntry& s) {
  Assignments changes;
  // A column missing from this list, such as the cursor, survives the conflict; assigning it here
  // would overwrite it on re-registration.
  changes.set(sub::task_name, text(s.task_name))
      .set(sub::queue, text(s.queue))
      .set(sub::durable, boolean(s.durable))
      .set(sub::owner_worker_id, opt_text(s.owner_worker_id))
      .set(sub::priority, opt_int4(s.priority))
      .set(sub::max_retries, opt_int4(s.max_retries))
      .set(sub::timeout_ms, opt_int8(s.timeout_ms))
      .set(sub::mode, text(s.mode));
  return upsert_topic_subscriptions(dialect, topic_subscriptions_insert_row(s), std::move(changes));
}

Rendered select_topic_max_message_id(SqlDialect dialect, std::string_view topic) {
  // With no GROUP BY the aggregate yields its one row even for an empty topic.
  return Select(msg::table)
      .columns(Sql::lit("max(") + Sql(msg::id) + ")")
      .where(eq(msg::topic, text(topic)))
      .render(dialect);
}

}  // namespace tarvok::sql
