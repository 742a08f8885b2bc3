// Topics: publishing, subscriptions, log reads and leases, statistics and the ephemeral sweep.
// Only publish is namespaced (it hands the queue's namespace to the jobs it creates).
#include <cmath>

#include <fmt/format.h>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "py_job.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/names.hpp"
#include "py_queue/reaper.hpp"
#include "storage/topic_publish.hpp"

namespace tarvok::py {

namespace {

// Checks topic arguments, passes them to storage and returns the results as Python values, mostly
// lists of tuples. Arguments are converted first, while the GIL is held, and most storage calls
// then run inside without_gil; registering, listing, removing and activating subscriptions keep
// the GIL. Publishing turns relative times into absolute ones and returns the jobs created. Log
// subscribers either read messages and then move their cursor, or lease messages and then ack or
// nack each by id. The functions ending in _def expose the handlers, whose argument indexes must
// follow the parameter arrays.
PyResult<TopicMode> parse_mode(const std::string& mode) {
  if (mode == "fanout") return TopicMode::Fanout;
  if (mode == "log") return TopicMode::Log;
  return std::unexpected(value_error(fmt::format("unknown subscription mode '{}' (expected 'fanout' or 'log')", mode)));
}

// x truncated toward zero, clamped to the signed 64-bit range.
std::int64_t clamped_trunc(double x) {
  // The bound is 2^63, because the largest signed 64-bit value has no exact double and would round
  // up to it. Casting a double outside the range is undefined behaviour, so both ends are clamped
  // first. NaN passes neither comparison, so callers have to rule it out, as instant_after does.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// now + seconds in ms for a finite, non-negative number of seconds.
PyResult<std::int64_t> instant_after(std::int64_t now, double seconds, std::string_view name) {
  // isfinite has to be tested as well as the sign, because NaN compares false with 0 and infinity
  // is not negative.
  if (!std::isfinite(seconds) || seconds < 0) {
    return std::unexpected(value_error(fmt::format("{} must be a finite non-negative number", name)));
  }
  std::int64_t at = 0;
  // Fractions of a millisecond are dropped: with now at 1000000, 1.5 seconds gives 1001500 and
  // 0.0004 seconds gives 1000000. A huge value such as 1e17 seconds is first clamped to the 64-bit
  // maximum, and adding a positive now then overflows, so it ends in the error below rather than
  // in a wrapped time.
  if (__builtin_add_overflow(now, clamped_trunc(seconds * 1000.0), &at)) {
    return std::unexpected(value_error(fmt::format("{} too large, would overflow", name)));
  }
  return at;
}

// Converts a duration, not a point in time, so no clock is involved. Negative input is converted
// like any other: -5 gives -5000. The largest accepted value is 9223372036854775 seconds; one more
// overflows and returns a ValueError.
PyResult<std::int64_t> millis_of(std::int64_t seconds, std::string_view name) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) {
    return std::unexpected(value_error(fmt::format("{} too large, would overflow", name)));
  }
  return ms;
}

using MessageRow = std::tuple<std::string, Bytes, std::optional<std::string>, std::optional<std::string>, std::int64_t>;

// Shared by reading and leasing, so both return the same tuple: id, payload, metadata, notes,
// creation time. Python callers unpack by position, which makes the field order part of the
// interface. The order of the messages is kept.
std::vector<MessageRow> message_rows(const std::vector<TopicMessage>& messages) {
  std::vector<MessageRow> rows;
  rows.reserve(messages.size());
  for (const TopicMessage& m : messages) rows.emplace_back(m.id, m.payload, m.metadata, m.notes, m.created_at);
  return rows;
}

using SubscriptionRow = std::tuple<std::string, std::string, std::string, std::string, bool, bool>;

// Exposes six fields of each entry. Mode, owner, priority, retries and timeout are left out, so a
// caller cannot rebuild a subscription from this listing.
PyRef subscription_rows(const std::vector<SubEntry>& subscriptions) {
  std::vector<SubscriptionRow> rows;
  rows.reserve(subscriptions.size());
  for (const SubEntry& s : subscriptions) {
    rows.emplace_back(s.topic, s.subscription_name, s.task_name, s.queue, s.active, s.durable);
  }
  return into_py(rows);
}

// The position of a name here is the index publish uses to fetch it, so inserting one in the
// middle shifts every later index. The 2 in the description below makes topic and payload required
// and leaves the rest optional.
constexpr const char* publish_params[] = {"topic",   "payload",  "idempotency_key", "metadata",
                                          "notes",   "priority", "delay_seconds",   "max_retries",
                                          "timeout", "expires",  "result_ttl"};
constexpr FunctionDescription publish_desc{"publish", "ZeRezur", publish_params, 2};
constexpr const char* declare_params[] = {"name", "mode", "retention_ms"};
constexpr FunctionDescription declare_desc{"declare_topic", "ZeRezur", declare_params, 2};
// Indexes 0 to 9 match the reads in register_subscription. Only the first three are required; from
// queue onwards the handler supplies a default or leaves the value unset.
constexpr const char* topic_register_params[] = {
    "topic",           "subscription_name", "task_name",   "queue",      "durable",
    "owner_worker_id", "priority",          "max_retries", "timeout_ms", "mode"};
constexpr FunctionDescription topic_register_desc{"register_subscription", "ZeRezur", topic_register_params, 3};
// Used with a required count of 0, since leaving the topic out is how a caller asks for all
// subscriptions.
constexpr const char* topic_params[] = {"topic"};
constexpr FunctionDescription list_subscriptions_desc{"list_subscriptions", "ZeRezur", topic_params, 0};
constexpr const char* pair_params[] = {"topic", "subscription_name"};
constexpr FunctionDescription unsubscribe_desc{"unsubscribe", "ZeRezur", pair_params, 2};
constexpr const char* active_params[] = {"topic", "subscription_name", "active"};
constexpr FunctionDescription set_active_desc{"set_subscription_active", "ZeRezur", active_params, 3};
constexpr const char* read_params[] = {"topic", "subscription_name", "limit"};
constexpr FunctionDescription read_desc{"read_topic_messages", "ZeRezur", read_params, 3};
constexpr const char* ack_cursor_params[] = {"topic", "subscription_name", "cursor"};
constexpr FunctionDescription ack_cursor_desc{"ack_topic_cursor", "ZeRezur", ack_cursor_params, 3};
constexpr const char* lease_params[] = {"topic", "subscription_name", "limit", "visibility_ms"};
constexpr FunctionDescription lease_desc{"lease_topic_messages", "ZeRezur", lease_params, 4};
// Ack and nack take the same three arguments and share this list.
constexpr const char* message_params[] = {"topic", "subscription_name", "message_id"};
constexpr FunctionDescription ack_message_desc{"ack_message", "ZeRezur", message_params, 3};
constexpr FunctionDescription nack_message_desc{"nack_message", "ZeRezur", message_params, 3};
constexpr const char* reap_params[] = {"worker_id"};
constexpr FunctionDescription reap_desc{"reap_ephemeral_subscriptions", "ZeRezur", reap_params, 0};

// Fills one request from the arguments, the clock and the queue's defaults, then returns a Python
// list with one object for each job storage created. With no job created the list is empty, which
// is not an error.
PyResult<PyRef> publish(const ZeRezur& q, const Args& a) {
  PublishRequest request;
  request.topic = TRY(name_arg(a, 0));
  request.payload = TRY(a.get<Bytes>(1));
  request.idempotency_key = TRY(a.get<std::optional<std::string>>(2));
  request.metadata = TRY(a.get<std::optional<std::string>>(3));
  request.notes = TRY(a.get<std::optional<std::string>>(4));
  request.priority = TRY(a.get<std::optional<std::int32_t>>(5));
  // Delay, timeout, expires and result_ttl stay in local variables because they arrive in seconds
  // and need conversion and range checks before they enter the request.
  auto delay_seconds = TRY(a.get<std::optional<double>>(6));
  request.max_retries = TRY(a.get<std::optional<std::int32_t>>(7));
  auto timeout = TRY(a.get<std::optional<std::int64_t>>(8));
  auto expires = TRY(a.get<std::optional<double>>(9));
  auto result_ttl = TRY(a.get<std::optional<std::int64_t>>(10));

  // The clock is read once so that delay and expiry count from the same instant. With now at
  // 1000000, a delay of 2.5 and an expiry of 60 give 1002500 and 1060000: expiry runs from the
  // publish call, not from the scheduled start.
  const std::int64_t now = now_ms();
  request.scheduled_at = delay_seconds ? TRY(instant_after(now, *delay_seconds, "delay_seconds")) : now;
  if (expires) request.expires_at = TRY(instant_after(now, *expires, "expires"));
  // These two are durations, so they are only scaled to milliseconds and now is not added.
  if (result_ttl) request.result_ttl_ms = TRY(millis_of(*result_ttl, "result_ttl"));
  if (timeout) request.timeout_ms = TRY(millis_of(*timeout, "timeout"));
  request.namespace_ = q.namespace_;
  // The queue's defaults travel beside the caller's values instead of replacing missing ones here.
  // An omitted priority, retry count or timeout therefore stays distinguishable from one that was
  // given.
  request.default_timeout_ms = saturating_mul(q.default_timeout, 1000);
  request.default_priority = q.default_priority;
  request.default_max_retries = q.default_retry;

  // The lambda touches only C++ data, which is what allows it to run without the GIL. Capturing by
  // reference works because the call finishes before request goes out of scope. Building Python
  // objects has to wait until the GIL is held again, below.
  std::vector<Job> jobs = TRY(from_engine(without_gil([&] { return q.storage.publish(request); })));
  // The list starts with its final length and empty slots, so each index must be filled exactly
  // once. If a job fails to convert halfway, the list is released with slots still empty, which
  // CPython's list cleanup allows.
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    PyRef job = TRY(py_job_object(std::move(jobs[i])));
    // PyList_SET_ITEM steals the reference, hence release(); keeping ownership in job as well
    // would drop the same reference twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), job.release());
  }
  return list;
}

PyResult<PyRef> declare_topic(const ZeRezur& q, const Args& a) {
  auto name = TRY(name_arg(a, 0));
  auto mode_text = TRY(a.get<std::string>(1));
  auto retention_ms = TRY(a.get<std::optional<std::int64_t>>(2));
  auto mode = TRY(parse_mode(mode_text));
  // A bad argument is a ValueError, whichever layer would notice it first (the backends refuse a
  // fanout topic before they look at the retention, so that order is kept).
  if (mode == TopicMode::Log && retention_ms && *retention_ms < 0) {
    return std::unexpected(value_error("topic retention_ms must be non-negative"));
  }
  TRY(from_engine(without_gil([&] { return q.storage.declare_topic(name, mode, retention_ms); })));
  return into_py(None{});
}

PyResult<PyRef> list_declared_topics(const ZeRezur& q) {
  auto topics = TRY(from_engine(without_gil([&] { return q.storage.list_declared_topics(); })));
  std::vector<std::tuple<std::string, std::string, std::optional<std::int64_t>, std::int64_t>> rows;
  rows.reserve(topics.size());
  for (const auto& t : topics) {
    // The stored mode is text, and anything other than "fanout" is reported as "log", so Python
    // sees just these two words.
    rows.emplace_back(t.name, t.entry.mode == "fanout" ? "fanout" : "log", t.entry.retention_ms, t.entry.created_at);
  }
  return into_py(rows);
}

// Reads the arguments into a SubEntry, applies the defaults for queue, durability and mode, and
// checks the combination before storage is called.
PyResult<PyRef> register_subscription(const ZeRezur& q, const Args& a) {
  SubEntry entry;
  entry.topic = TRY(name_arg(a, 0));
  entry.subscription_name = TRY(name_arg(a, 1));
  entry.task_name = TRY(name_arg(a, 2));
  entry.queue = TRY(name_arg_or(a, 3, "default"));
  entry.durable = TRY(a.get_or<bool>(4, true));
  entry.owner_worker_id = TRY(a.get<std::optional<std::string>>(5));
  entry.priority = TRY(a.get<std::optional<std::int32_t>>(6));
  entry.max_retries = TRY(a.get<std::optional<std::int32_t>>(7));
  entry.timeout_ms = TRY(a.get<std::optional<std::int64_t>>(8));
  auto mode = TRY(a.get_or<std::string>(9, "fanout"));
  // An ephemeral subscription is removed once its owner is gone, so without an owner the sweep
  // would have nothing to judge it by.
  if (!entry.durable && !entry.owner_worker_id) {
    return std::unexpected(value_error("an ephemeral subscription (durable=false) requires owner_worker_id"));
  }
  // Called only for its check: the enum is discarded and the original text is stored. It has to
  // come before the move on the next line, which leaves mode unspecified.
  TRY(parse_mode(mode));
  entry.mode = std::move(mode);
  // Every registration is sent as active with a fresh creation time, including one that repeats an
  // existing name. Pausing goes through set_subscription_active instead.
  entry.active = true;
  entry.created_at = now_ms();
  TRY(from_engine(q.storage.register_subscription(entry)));
  return into_py(None{});
}

PyResult<PyRef> list_subscriptions(const ZeRezur& q, const Args& a) {
  auto topic = TRY(optional_name_arg(a, 0));
  auto subscriptions =
      TRY(from_engine(topic ? q.storage.list_topic_subscriptions(*topic) : q.storage.list_subscriptions()));
  return subscription_rows(subscriptions);
}

PyResult<PyRef> unsubscribe(const ZeRezur& q, const Args& a) {
  auto topic = TRY(name_arg(a, 0));
  auto name = TRY(name_arg(a, 1));
  return into_py(TRY(from_engine(q.storage.unsubscribe(topic, name))));
}

PyResult<PyRef> set_subscription_active(const ZeRezur& q, const Args& a) {
  auto topic = TRY(name_arg(a, 0));
  auto name = TRY(name_arg(a, 1));
  auto active = TRY(a.get<bool>(2));
  return into_py(TRY(from_engine(q.storage.set_subscription_active(topic, name, active))));
}

// Asks for messages past the stored cursor. Progress is recorded by a separate ack_topic_cursor
// call, so a consumer can finish its work before moving on.
PyResult<PyRef> read_topic_messages(const ZeRezur& q, const Args& a) {
  auto topic = TRY(name_arg(a, 0));
  auto name = TRY(name_arg(a, 1));
  auto limit = TRY(a.get<std::int64_t>(2));
  auto messages = TRY(from_engine(without_gil([&] { return q.storage.read_topic_messages(topic, name, limit); })));
  return into_py(message_rows(messages));
}

PyResult<PyRef> ack_topic_cursor(const ZeRezur& q, const Args& a) {
  auto topic = TRY(name_arg(a, 0));
  auto name = TRY(name_arg(a, 1));
  // The cursor is fetched as a plain string and not through name_arg, because it is a position in
  // the log rather than a name. Message ids in ack_message and nack_message are treated alike.
  auto cursor = TRY(a.get<std::string>(2));
  return into_py(TRY(from_engine(without_gil([&] { return q.storage.ack_topic_cursor(topic, name, cursor); }))));
}

PyResult<PyRef> lease_topic_messages(const ZeRezur& q, const Args& a) {
  auto topic = TRY(name_arg(a, 0));
  auto name = TRY(name_arg(a, 1));
  auto limit = TRY(a.get<std::int64_t>(2));
  auto visibility_ms = TRY(a.get<std::int64_t>(3));
  auto messages = TRY(from_engine(
      without_gil([&] { return q.storage.lease_topic_messages(topic, name, limit, visibility_ms, now_ms()); })));
  return into_py(message_rows(messages));
}

PyResult<PyRef> ack_message(const ZeRezur& q, const Args& a) {
  auto topic = TRY(name_arg(a, 0));
  auto name = TRY(name_arg(a, 1));
  auto id = TRY(a.get<std::string>(2));
  return into_py(TRY(from_engine(without_gil([&] { return q.storage.ack_message(topic, name, id); }))));
}

// Takes the same path as ack_message with the opposite outcome: the message becomes available for
// another lease instead of being finished.
PyResult<PyRef> nack_message(const ZeRezur& q, const Args& a) {
  auto topic = TRY(name_arg(a, 0));
  auto name = TRY(name_arg(a, 1));
  auto id = TRY(a.get<std::string>(2));
  return into_py(TRY(from_engine(without_gil([&] { return q.storage.nack_message(topic, name, id); }))));
}

PyResult<PyRef> topic_backlog_stats(const ZeRezur& q) {
  auto stats = TRY(from_engine(without_gil([&] { return q.storage.topic_backlog_stats(); })));
  // The tuple type and the emplace_back below must list the ten fields in the same order.
  // Neighbours such as pending, running and dead share a type, so swapping them would compile and
  // silently mislabel the numbers. The last field becomes None when there is no age to report.
  std::vector<std::tuple<std::string, std::string, std::string, std::string, bool, bool, std::int64_t, std::int64_t,
                         std::int64_t, std::optional<std::int64_t>>>
      rows;
  rows.reserve(stats.size());
  for (const auto& b : stats) {
    rows.emplace_back(b.topic, b.subscription, b.task_name, b.queue, b.active, b.durable, b.pending, b.running, b.dead,
                      b.oldest_pending_age_ms);
  }
  return into_py(rows);
}

// Cursor and oldest age are optional and reach Python as None when unset, while the lag is a plain
// number.
PyResult<PyRef> topic_log_stats(const ZeRezur& q) {
  auto stats = TRY(from_engine(without_gil([&] { return q.storage.topic_log_stats(); })));
  std::vector<
      std::tuple<std::string, std::string, std::optional<std::string>, std::int64_t, std::optional<std::int64_t>>>
      rows;
  rows.reserve(stats.size());
  for (const auto& l : stats) rows.emplace_back(l.topic, l.subscription_name, l.cursor, l.lag, l.oldest_unacked_age_ms);
  return into_py(rows);
}

// An omitted worker id is passed on as an empty optional rather than an empty string, because its
// absence changes whether the reaper lock matters.
PyResult<PyRef> reap_ephemeral_subscriptions(const ZeRezur& q, const Args& a) {
  auto worker_id = TRY(a.get<std::optional<std::string>>(0));
  return into_py(
      TRY(from_engine(without_gil([&] { return reap_ephemeral_subscriptions_as_leader(q.storage, worker_id); }))));
}

}  // namespace

PyMethodDef publish_def() {
  return method<ZeRezur, publish_desc, &publish>(
      "publish($self, topic, payload, idempotency_key=None, metadata=None, notes=None, priority=None, "
      "delay_seconds=None, max_retries=None, timeout=None, expires=None, result_ttl=None)\n--\n\n"
      "Publish a message to a topic: one job per active fan-out subscription,\n"
      "and the message kept in the topic's log for log subscribers.");
}
PyMethodDef declare_topic_def() {
  return method<ZeRezur, declare_desc, &declare_topic>(
      "declare_topic($self, name, mode, retention_ms=None)\n--\n\n"
      "Declare a log topic, which keeps its messages even while nobody subscribes.");
}
PyMethodDef list_declared_topics_def() {
  return method_noargs<ZeRezur, &list_declared_topics>("list_declared_topics",
                                                       "list_declared_topics($self)\n--\n\nList the declared topics.");
}
// The defaults in this signature are display text only. The real ones are set in
// register_subscription, so a change to "default", True or "fanout" has to be made in both places.
PyMethodDef register_subscription_def() {
  return method<ZeRezur, topic_register_desc, &register_subscription>(
      "register_subscription($self, topic, subscription_name, task_name, queue=\"default\", durable=True, "
      "owner_worker_id=None, priority=None, max_retries=None, timeout_ms=None, mode=\"fanout\")\n--\n\n"
      "Subscribe a task to a topic, or update the subscription of that name.");
}
PyMethodDef list_subscriptions_def() {
  return method<ZeRezur, list_subscriptions_desc, &list_subscriptions>(
      "list_subscriptions($self, topic=None)\n--\n\n"
      "Every subscription, or with `topic` that topic's active ones.");
}
PyMethodDef unsubscribe_def() {
  return method<ZeRezur, unsubscribe_desc, &unsubscribe>(
      "unsubscribe($self, topic, subscription_name)\n--\n\nRemove a subscription. False when none matched.");
}
PyMethodDef set_subscription_active_def() {
  return method<ZeRezur, set_active_desc, &set_subscription_active>(
      "set_subscription_active($self, topic, subscription_name, active)\n--\n\n"
      "Pause or resume a subscription. False when none matched.");
}
PyMethodDef topic_backlog_stats_def() {
  return method_noargs<ZeRezur, &topic_backlog_stats>(
      "topic_backlog_stats", "topic_backlog_stats($self)\n--\n\nJob backlog per subscription.");
}
PyMethodDef read_topic_messages_def() {
  return method<ZeRezur, read_desc, &read_topic_messages>(
      "read_topic_messages($self, topic, subscription_name, limit)\n--\n\n"
      "Messages after the log subscription's cursor, oldest first.");
}
PyMethodDef ack_topic_cursor_def() {
  return method<ZeRezur, ack_cursor_desc, &ack_topic_cursor>(
      "ack_topic_cursor($self, topic, subscription_name, cursor)\n--\n\n"
      "Move the log subscription's cursor forward. False when it did not advance.");
}
PyMethodDef lease_topic_messages_def() {
  return method<ZeRezur, lease_desc, &lease_topic_messages>(
      "lease_topic_messages($self, topic, subscription_name, limit, visibility_ms)\n--\n\n"
      "Lease up to `limit` messages for `visibility_ms`.");
}
PyMethodDef ack_message_def() {
  return method<ZeRezur, ack_message_desc, &ack_message>(
      "ack_message($self, topic, subscription_name, message_id)\n--\n\nAcknowledge a leased message.");
}
PyMethodDef nack_message_def() {
  return method<ZeRezur, nack_message_desc, &nack_message>(
      "nack_message($self, topic, subscription_name, message_id)\n--\n\n"
      "Release a leased message so it can be leased again at once.");
}
PyMethodDef topic_log_stats_def() {
  return method_noargs<ZeRezur, &topic_log_stats>("topic_log_stats",
                                                  "topic_log_stats($self)\n--\n\nLag per log subscription.");
}
PyMethodDef reap_ephemeral_subscriptions_def() {
  return method<ZeRezur, reap_desc, &reap_ephemeral_subscriptions>(
      "reap_ephemeral_subscriptions($self, worker_id=None)\n--\n\n"
      "Remove the ephemeral subscriptions whose owner is gone. With a worker id\n"
      "only the reaper lock's holder sweeps. Returns the count removed.");
}

}  // namespace tarvok::py
