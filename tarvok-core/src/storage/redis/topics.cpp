/*
 * Runs topic publishing, consumption and cleanup as Redis commands over one stream per topic.
 * Consumption takes two paths: a cursor reader fetches the entries past the cursor in its
 * subscription document and acks by moving it, while a leasing consumer claims entries through a
 * script that keeps per-message states in a hash and later releases them to a new state. Neither
 * path removes anything from the stream; the purge does, judging by cursors, expiry times and
 * acked states. Functions that talk to Redis check out a connection and pass it down to the
 * file-local helpers.
 */
#include "storage/redis/topics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "redis_client/script.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/subscriptions.hpp"
#include "storage/registration_checks.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"

namespace tarvok {

namespace {

// Written into declarations and compared with the mode of stored subscriptions, so changing the
// text would hide existing log subscriptions from reads, leases, statistics and the purge.
constexpr std::string_view kLogMode = "log";

// KEYS[1] the lease hash; ARGV: now, the new deadline, how many to take at most, then the candidate
// ids in stream order. Takes each candidate whose state is still available (absent, not "acked",
// and not a deadline after now; a state that is no decimal integer, or one beyond the 64-bit range,
// counts as available) until enough are taken; answers the ids taken.
const RedisScript& lease_script() {
  // Lua numbers are doubles, so the 64-bit limit is checked on the digits as text; with 19 digits
  // on both sides text order equals numeric order. With now = 1000, state '1500' is held, while
  // '1000', '0' and '-5' are available ('-5' fails the pattern). HGET answers false for a missing
  // field, and `not state` must catch that before held() runs a string match on it.
  static const RedisScript script(R"lua(local now = tonumber(ARGV[1])
local want = tonumber(ARGV[3])
local function held(state)
  if state == 'acked' then
    return true
  end
  local digits = string.match(state, '^%+?(%d+)$')
  if not digits then
    return false
  end
  digits = string.gsub(digits, '^0+', '')
  if #digits > 19 or (#digits == 19 and digits > '9223372036854775807') then
    return false
  end
  return (tonumber(digits) or 0) > now
end
local taken = {}
for i = 4, #ARGV do
  if #taken >= want then
    break
  end
  local state = redis.call('HGET', KEYS[1], ARGV[i])
  if not state or not held(state) then
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[2])
    taken[#taken + 1] = ARGV[i]
  end
end
return taken)lua");
  return script;
}

// KEYS[1] the lease hash; ARGV: the message id, the new state. 1 when written.
const RedisScript& topic_release_script() {
  // Check and write form one script, so no ack can slip in between and be overwritten by a nack.
  // Only presence and 'acked' are looked at, not the deadline: a release still lands after the
  // lease has run out.
  static const RedisScript script(R"lua(local state = redis.call('HGET', KEYS[1], ARGV[1])
if not state or state == 'acked' then
  return 0
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 1)lua");
  return script;
}

// One hash for all topics lets a listing use a single HGETALL and the purge a single HKEYS instead
// of a key scan.
std::string declarations_key(const RedisBackend& backend) {
  return backend.key_prefix + "topics";
}

// One hash per topic and subscription keeps consumers independent: a message acked in one is still
// available in another. Leasing, releasing and delete_acked must all derive the name here to see
// the same states.
std::string lease_key(const RedisBackend& backend, const std::string& topic, const std::string& name) {
  return subscription_key(backend.key_prefix, "pmdeliv", topic, name);
}

// A view without a copy, valid only while `bytes` lives. It carries the length, so zero bytes in a
// payload do not end it.
std::string_view bytes_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string encode_topic_entry(const TopicEntry& entry) {
  json::Writer w;
  serialize_topic_entry(w, entry);
  return w.take();
}

// The entries after `cursor` (from the start without one): the XRANGE start bound.
std::string after_cursor(const std::optional<std::string>& cursor) {
  // "(" makes the bound exclusive: cursor 5-2 gives "(5-2", so the acked entry is not returned
  // again and 5-3 can be the first. "-" is the lowest id of the stream.
  return cursor ? "(" + *cursor : std::string("-");
}

// Entries come in ascending id order up to the end of the stream. Without a count the whole
// remainder arrives in one reply, which only the statistics ask for.
Result<std::vector<RedisReply>> stream_range(RedisConnection& conn, const std::string& stream, const std::string& start,
                                             std::optional<std::int64_t> count) {
  RedisCommand range{"XRANGE", stream, start, "+"};
  if (count) range.arg("COUNT").arg(*count);
  auto reply = TRY(conn.run_command(range));
  // A missing stream answers an empty array, not nil, so another kind of reply is an error here
  // and callers can iterate over the result unchecked.
  if (reply.kind != RedisReplyKind::Array) return std::unexpected(core_error::Redis{"XRANGE answered no list"});
  return std::move(reply.elements);
}

// Callers treat the pointer as borrowed from the entry and copy the text where they keep it.
const std::string* entry_id(const RedisReply& entry) {
  if (entry.kind != RedisReplyKind::Array || entry.elements.empty()) return nullptr;
  return entry.elements[0].as_text();
}

// The value of `field` in an entry, nullptr when absent.
const std::string* entry_field(const RedisReply& entry, std::string_view field) {
  if (entry.kind != RedisReplyKind::Array || entry.elements.size() < 2) return nullptr;
  const auto& pairs = entry.elements[1].elements;
  // Names and values alternate in one flat list, hence the step of two; `i + 1 < size` skips a
  // trailing name without a value. In [payload, x, created_at, 7] the names are at 0 and 2. The
  // first match wins if a name repeats.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i].text == field) return pairs[i + 1].as_text();
  }
  return nullptr;
}

// Absent and unparsable both give nullopt, and the caller picks the meaning: 0 for a message's
// created_at, no age in the statistics, not expired in the purge.
std::optional<std::int64_t> entry_integer(const RedisReply& entry, std::string_view field) {
  const std::string* text = entry_field(entry, field);
  return text != nullptr ? parse_signed_decimal(*text) : std::nullopt;
}

// The log subscription the read and the lease serve; nullopt for a missing or fan-out one.
Result<std::optional<SubEntry>> log_subscription(const RedisBackend& backend, RedisConnection& conn,
                                                 const std::string& topic, const std::string& name) {
  auto entry = TRY(redis_load_subscription(backend, conn, topic, name));
  // Another mode is made to look like a missing subscription, so callers have a single empty case
  // to handle.
  if (entry && entry->mode != kLogMode) entry.reset();
  return entry;
}

Result<std::int64_t> delete_entries(RedisConnection& conn, const std::string& stream,
                                    const std::vector<std::string>& ids) {
  // XDEL without ids is a command error in Redis, so an empty list must end here.
  if (ids.empty()) return 0;
  RedisCommand del{"XDEL", stream};
  for (const auto& id : ids) del.arg(id);
  // The server's count, which is below ids.size() when some entries were already gone.
  return TRY(conn.run_command(del)).as_integer().value_or(0);
}

// XTRIM MINID just past the slowest cursor, when every log subscription has one.
Result<std::int64_t> trim_behind_cursors(RedisConnection& conn, const std::string& stream,
                                         const std::vector<SubEntry>& subscriptions) {
  // Compared as number pairs because ids do not sort as text: 9-0 precedes 10-0, yet "9-0" is the
  // greater string.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> slowest;
  for (const SubEntry& s : subscriptions) {
    // A subscription without a cursor may still need every entry, so a single one blocks trimming
    // for the whole topic.
    if (!s.cursor) return 0;
    const auto at = parse_stream_id(*s.cursor);
    if (!slowest || at < *slowest) slowest = at;
  }
  if (!slowest) return 0;
  auto [ms, seq] = *slowest;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::string min_id;
  // MINID keeps ids at or above its argument, so the bound is the successor of the slowest cursor:
  // 5-2 gives 5-3 and removes 5-2 itself. At the largest seq the successor is the first id of the
  // next millisecond. A malformed cursor parses as 0-0 and gives 0-1, the lowest valid id, which
  // trims nothing.
  if (seq != kMax) {
    min_id = fmt::format("{}-{}", ms, seq + 1);
  } else if (ms != kMax) {
    min_id = fmt::format("{}-0", ms + 1);
  } else {
    min_id = fmt::format("{}-{}", ms, seq);  // nothing lies beyond; the cursor's own entry stays
  }
  return TRY(conn.run_command(RedisCommand{"XTRIM", stream, "MINID", min_id})).as_integer().value_or(0);
}

// Looks only at the head of the stream: an expired entry behind `batch` older unexpired ones waits
// until those are gone. Entries without a readable expires_at are kept.
Result<std::int64_t> delete_expired(RedisConnection& conn, const std::string& stream, std::int64_t now,
                                    std::int64_t batch) {
  std::vector<std::string> expired;
  for (const RedisReply& entry : TRY(stream_range(conn, stream, "-", batch))) {
    const auto expires_at = entry_integer(entry, "expires_at");
    const std::string* id = entry_id(entry);
    if (id != nullptr && expires_at && *expires_at <= now) expired.push_back(*id);
  }
  return delete_entries(conn, stream, expired);
}

// The entries every lease consumer acked, with their lease fields; nothing while any consumer has
// never leased.
Result<std::int64_t> delete_acked(const RedisBackend& backend, RedisConnection& conn, const std::string& stream,
                                  const std::vector<SubEntry>& subscriptions, std::int64_t batch) {
  std::vector<std::set<std::string>> acked;
  for (const SubEntry& s : subscriptions) {
    auto hash = TRY(conn.run_command(RedisCommand{"HGETALL", lease_key(backend, s.topic, s.subscription_name)}));
    // A missing key also answers an empty hash. A subscription that only reads by cursor has no
    // leases, so it holds back this step for the topic, much as a missing cursor holds back the
    // trim.
    if (hash.elements.empty()) return 0;
    std::set<std::string> ids;
    for (std::size_t i = 0; i + 1 < hash.elements.size(); i += 2) {
      // Deadlines and "0" stay out of the set, so a leased or nacked message keeps its entry in
      // the stream.
      if (hash.elements[i + 1].text == "acked") ids.insert(hash.elements[i].text);
    }
    acked.push_back(std::move(ids));
  }
  std::vector<std::string> done;
  for (const RedisReply& entry : TRY(stream_range(conn, stream, "-", batch))) {
    const std::string* id = entry_id(entry);
    if (id == nullptr) continue;
    // If A acked 1-0 and 2-0 but B only 2-0, just 2-0 is done. `subscriptions` must not be empty,
    // since all_of over no sets is true and would select every entry; the purge passes only topics
    // with at least one.
    if (std::all_of(acked.begin(), acked.end(), [&](const auto& ids) { return ids.contains(*id); })) {
      done.push_back(*id);
    }
  }
  if (done.empty()) return 0;
  // Entries go before their lease fields. A failure in between leaves "acked" fields for ids no
  // longer in the stream; the reverse order would leave entries without a state, free to be leased
  // again.
  const std::int64_t removed = TRY(delete_entries(conn, stream, done));
  for (const SubEntry& s : subscriptions) {
    RedisCommand forget{"HDEL", lease_key(backend, s.topic, s.subscription_name)};
    for (const auto& id : done) forget.arg(id);
    TRY(conn.run_command(forget));
  }
  return removed;
}

}  // namespace

Result<void> redis_declare_topic(const RedisBackend& backend, const std::string& name, TopicMode mode,
                                 const std::optional<std::int64_t>& retention_ms, std::int64_t now) {
  // Runs before the checkout, so a refused declaration takes no connection and writes nothing.
  TRY(check_topic_declaration(mode, retention_ms));
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto stored = TRY(conn.run_command(RedisCommand{"HGET", declarations_key(backend), name}));
  TopicEntry entry{std::string(kLogMode), retention_ms, now};
  // Re-declaring at now = 900 a topic first stored at 100 keeps created_at = 100, while the
  // retention comes from this call. A decode failure is deliberately not propagated: the entry
  // then keeps `now`.
  if (const std::string* text = stored.as_text()) {
    if (auto previous = decode_topic_entry(*text)) entry.created_at = previous->created_at;
  }
  TRY(conn.run_command(RedisCommand{"HSET", declarations_key(backend), name, encode_topic_entry(entry)}));
  return {};
}

Result<std::optional<TopicEntry>> redis_get_topic_entry(const RedisBackend& backend, const std::string& topic) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto stored = TRY(conn.run_command(RedisCommand{"HGET", declarations_key(backend), topic}));
  if (stored.as_text() == nullptr) return std::optional<TopicEntry>();
  return std::optional<TopicEntry>(TRY(decode_topic_entry(stored.text)));
}

Result<std::vector<sql::NamedTopic>> redis_list_declared_topics(const RedisBackend& backend) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto hash = TRY(conn.run_command(RedisCommand{"HGETALL", declarations_key(backend)}));
  std::vector<sql::NamedTopic> out;
  // Topic names are at even positions, their JSON right after. The reply is local, so the names
  // can be moved out.
  for (std::size_t i = 0; i + 1 < hash.elements.size(); i += 2) {
    TopicEntry entry = TRY(decode_topic_entry(hash.elements[i + 1].text));
    out.push_back(sql::NamedTopic{std::move(hash.elements[i].text), std::move(entry)});
  }
  return out;
}

Result<TopicMessage> redis_publish_topic_message(const RedisBackend& backend, const std::string& topic,
                                                 const Bytes& payload, const std::optional<std::string>& metadata,
                                                 const std::optional<std::string>& notes,
                                                 const std::optional<std::int64_t>& expires_at, std::int64_t now) {
  // "*" leaves the id to the server, so stream order does not depend on publishers' clocks.
  // created_at is the caller's `now` and need not match the time part of the id.
  RedisCommand add{"XADD", topic_stream_key(backend.key_prefix, topic), "*"};
  add.arg("payload").arg(bytes_text(payload));
  add.arg("created_at").arg(now);
  // Optional fields are left out rather than written empty, so they read back as absent and an
  // entry without expires_at is not expired by the purge.
  if (metadata) add.arg("metadata").arg(*metadata);
  if (notes) add.arg("notes").arg(*notes);
  if (expires_at) add.arg("expires_at").arg(*expires_at);
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto id = TRY(conn.run_command(add));
  if (id.as_text() == nullptr) return std::unexpected(core_error::Redis{"XADD answered no entry id"});
  return TopicMessage{id.text, topic, payload, metadata, notes, now, expires_at};
}

// Reads and leases both build their messages here. Defaults in place of errors mean that one odd
// entry does not stop the entries behind it from being delivered.
TopicMessage stream_entry_to_message(const std::string& topic, const RedisReply& entry) {
  TopicMessage m;
  if (const std::string* id = entry_id(entry)) m.id = *id;
  m.topic = topic;
  if (const std::string* payload = entry_field(entry, "payload")) m.payload.assign(payload->begin(), payload->end());
  if (const std::string* metadata = entry_field(entry, "metadata")) m.metadata = *metadata;
  if (const std::string* notes = entry_field(entry, "notes")) m.notes = *notes;
  m.created_at = entry_integer(entry, "created_at").value_or(0);
  m.expires_at = entry_integer(entry, "expires_at");
  return m;
}

std::pair<std::uint64_t, std::uint64_t> parse_stream_id(std::string_view id) {
  // Without a dash `find` gives npos and the first part is the whole text: "7" becomes (7, 0).
  // "5-2-1" leaves "2-1" as seq, which is no decimal, so it becomes (5, 0). The pairs compare by
  // ms first, then seq.
  const std::size_t dash = id.find('-');
  const std::string_view ms = id.substr(0, dash);
  const std::string_view seq = dash == std::string_view::npos ? std::string_view() : id.substr(dash + 1);
  return {parse_unsigned_decimal(ms).value_or(0), parse_unsigned_decimal(seq).value_or(0)};
}

// Reading does not move the cursor: the same entries come back until redis_ack_topic_cursor
// advances it, so a consumer that stops before its ack gets them again.
Result<std::vector<TopicMessage>> redis_read_topic_messages(const RedisBackend& backend, const std::string& topic,
                                                            const std::string& name, std::int64_t limit) {
  std::vector<TopicMessage> out;
  if (limit <= 0) return out;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const auto subscription = TRY(log_subscription(backend, conn, topic, name));
  if (!subscription) return out;
  for (const RedisReply& entry : TRY(stream_range(conn, topic_stream_key(backend.key_prefix, topic),
                                                  after_cursor(subscription->cursor), limit))) {
    out.push_back(stream_entry_to_message(topic, entry));
  }
  return out;
}

Result<bool> redis_ack_topic_cursor(const RedisBackend& backend, const std::string& topic, const std::string& name,
                                    const std::string& cursor) {
  bool moved = false;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  TRY(redis_update_subscription(
      backend, conn, topic, name, [&](const std::optional<SubEntry>& stored) -> Result<std::optional<RedisPipeline>> {
        // Assigned afresh in each run of the callback, so if it runs again on newer state the last
        // run decides the result. The comparison is numeric, so 10-0 is ahead of 9-5, and an equal
        // id does not count as a move.
        moved = stored && stored->mode == kLogMode &&
                (!stored->cursor || parse_stream_id(cursor) > parse_stream_id(*stored->cursor));
        if (!moved) return std::optional<RedisPipeline>();
        // Starts from the document just read and changes only the cursor, so the other fields are
        // written back as stored.
        SubEntry next = *stored;
        next.cursor = cursor;
        RedisPipeline tx = RedisPipeline::transaction();
        tx.add_ignored(
            RedisCommand{"SET", subscription_key(backend.key_prefix, "sub", topic, name), encode_sub_entry_json(next)});
        return std::optional<RedisPipeline>(std::move(tx));
      }));
  return moved;
}

Result<std::vector<TopicMessage>> redis_lease_topic_messages(const RedisBackend& backend, const std::string& topic,
                                                             const std::string& name, std::int64_t limit,
                                                             std::int64_t visibility_ms, std::int64_t now) {
  std::vector<TopicMessage> leased;
  if (limit <= 0) return leased;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  if (!TRY(log_subscription(backend, conn, topic, name))) return leased;
  const std::string stream = topic_stream_key(backend.key_prefix, topic);
  const std::string leases = lease_key(backend, topic, name);
  // Saturating, so a huge visibility_ms gives the largest deadline; a wrapped sum would lie in the
  // past and leave the message available at once.
  const std::string deadline = fmt::format("{}", saturating_add(now, visibility_ms));
  std::string start = "-";
  // Each round offers one page to the script and asks only for what is still lacking. With limit
  // 10 and 7 entries of the first page unavailable, 3 are leased and the second page is asked for
  // 7.
  for (;;) {
    auto page = TRY(stream_range(conn, stream, start, limit));
    if (page.empty()) break;
    std::vector<std::string> args{fmt::format("{}", now), deadline,
                                  fmt::format("{}", limit - static_cast<std::int64_t>(leased.size()))};
    for (const RedisReply& entry : page) {
      if (const std::string* id = entry_id(entry)) args.push_back(*id);
    }
    // The script answers ids only, so the page is filtered by them, which keeps stream order and
    // supplies the fields. A candidate claimed by someone else since the XRANGE is simply not
    // among them. If a later page fails, what earlier pages leased stays leased until its
    // deadline.
    auto taken = TRY(conn.run_script(lease_script(), {leases}, args));
    std::set<std::string> ids;
    for (const RedisReply& id : taken.elements) ids.insert(id.text);
    for (const RedisReply& entry : page) {
      const std::string* id = entry_id(entry);
      if (id != nullptr && ids.contains(*id)) leased.push_back(stream_entry_to_message(topic, entry));
    }
    const std::string* last = entry_id(page.back());
    // A short page is the end of the stream, which saves an empty XRANGE. Without a last id there
    // is no bound to continue from, and repeating the old one would loop forever.
    if (static_cast<std::int64_t>(page.size()) < limit || static_cast<std::int64_t>(leased.size()) >= limit ||
        last == nullptr) {
      break;
    }
    start = "(" + *last;
  }
  return leased;
}

Result<bool> redis_release_message_lease(const RedisBackend& backend, const std::string& topic, const std::string& name,
                                         const std::string& message_id, std::string_view new_state) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto written = TRY(
      conn.run_script(topic_release_script(), {lease_key(backend, topic, name)}, {message_id, std::string(new_state)}));
  // The script answers 0 when it refuses; a reply that is no integer also counts as not written.
  return written.as_integer() == 1;
}

Result<std::vector<TopicLogStat>> redis_topic_log_stats(const RedisBackend& backend, std::int64_t now) {
  // Listed before the checkout below, so this function holds no connection of its own during the
  // listing.
  const auto subscriptions = TRY(redis_list_subscriptions(backend));
  std::vector<TopicLogStat> out;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  for (const SubEntry& s : subscriptions) {
    if (s.mode != kLogMode) continue;
    // Loads the complete backlog to count it, so the cost grows with the entries past the cursor.
    auto backlog =
        TRY(stream_range(conn, topic_stream_key(backend.key_prefix, s.topic), after_cursor(s.cursor), std::nullopt));
    TopicLogStat row{s.topic, s.subscription_name, s.cursor, static_cast<std::int64_t>(backlog.size()), std::nullopt};
    if (!backlog.empty()) {
      if (auto created_at = entry_integer(backlog.front(), "created_at")) {
        // The front is the oldest entry because ranges ascend. A created_at ahead of `now` gives
        // age 0: with now = 1000 and created_at = 1200 the difference of -200 is clamped.
        row.oldest_unacked_age_ms = std::max<std::int64_t>(saturating_sub(now, *created_at), 0);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::int64_t> redis_purge_topic_messages(const RedisBackend& backend, std::int64_t now, std::int64_t batch) {
  // Grouped by topic because trimming and the acked step must see all log subscriptions of a topic
  // together; judging by one alone would delete what another still needs.
  std::map<std::string, std::vector<SubEntry>> log_topics;
  for (SubEntry& s : TRY(redis_list_subscriptions(backend))) {
    if (s.mode == kLogMode) log_topics[s.topic].push_back(std::move(s));
  }
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // Declared log topics without log subscribers still publish into their stream (with the
  // topic's retention as expiry): their expired entries must go too.
  auto declared = TRY(conn.run_command(RedisCommand{"HKEYS", declarations_key(backend)}));
  std::int64_t total = 0;
  for (const auto& [topic, subscriptions] : log_topics) {
    const std::string stream = topic_stream_key(backend.key_prefix, topic);
    // Not bounded by `batch`, so it runs even when `batch` is 0 or less. Trimming first also lets
    // the two batched steps below reach further into the stream.
    total += TRY(trim_behind_cursors(conn, stream, subscriptions));
    if (batch <= 0) continue;
    total += TRY(delete_expired(conn, stream, now, batch));
    total += TRY(delete_acked(backend, conn, stream, subscriptions, batch));
  }
  if (batch <= 0) return total;
  for (const RedisReply& name : declared.elements) {
    // Topics with log subscriptions had their expiry step in the loop above.
    if (name.as_text() == nullptr || log_topics.contains(name.text)) continue;
    total += TRY(delete_expired(conn, topic_stream_key(backend.key_prefix, name.text), now, batch));
  }
  return total;
}

}  // namespace tarvok
