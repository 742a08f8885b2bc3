#pragma once
// What travels to and from a Redis server: commands (argument lists, binary-safe), pipelines of
// commands, and the replies of RESP2.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvok {

struct RedisCommand {
  std::vector<std::string> args;  // the command name first

  RedisCommand() = default;
  RedisCommand(std::initializer_list<std::string_view> words);

  RedisCommand& arg(std::string_view value);
  RedisCommand& arg(const char* value) { return arg(std::string_view(value)); }
  RedisCommand& arg(const std::string& value) { return arg(std::string_view(value)); }
  RedisCommand& arg(std::int64_t value);  // in decimal
  RedisCommand& arg(std::int32_t value) { return arg(static_cast<std::int64_t>(value)); }

  friend bool operator==(const RedisCommand&, const RedisCommand&) = default;
};

// Commands sent together in one write, their replies read in order. A plain pipeline applies them
// one by one (a failure leaves the earlier ones applied); a transaction wraps them in MULTI ... EXEC
// (all or nothing; WATCHed keys that changed abort it). A reply-ignored command still counts: its
// error reply fails the pipeline like any other, only its value is left out of the replies.
class RedisPipeline {
 public:
  struct Entry {
    RedisCommand command;
    bool reply_ignored = false;
  };

  RedisPipeline() = default;
  static RedisPipeline transaction();

  RedisPipeline& add(RedisCommand command);
  RedisPipeline& add_ignored(RedisCommand command);

  bool is_transaction() const { return transaction_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  bool transaction_ = false;
  std::vector<Entry> entries_;
};

// Reply-ignored writes of many jobs gathered into one command per (command, key): the members that
// a batch adds to or removes from one key travel as one variadic command (SREM key m1 m2 ..., ZADD
// key s1 m1 s2 m2 ...), and key-less commands (DEL k1 k2 ..., MSET k1 v1 ...) as one. A group goes
// out where its first member was added, members in the order added. Meant for writes that touch
// distinct members or keys, whose effect does not depend on their order among each other.
class RedisCommandGroups {
 public:
  void add(std::string_view name, std::string_view key, std::initializer_list<std::string_view> members);
  void add_keyless(std::string_view name, std::initializer_list<std::string_view> args);
  // Kept as it is, after the groups begun before it.
  void add_command(RedisCommand command);

  bool empty() const { return commands_.empty(); }
  // Moves every command, reply-ignored, in the order above, into the pipeline.
  void append_to(RedisPipeline& pipeline) &&;

 private:
  RedisCommand& group(std::string_view name, std::optional<std::string_view> key);

  // Looks up a group by a view of its id, so a member added to an existing group allocates no id.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };

  std::vector<RedisCommand> commands_;
  std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> index_;
  std::string probe_;  // the id being looked up, its buffer reused
};

// Map is the RESP3 map (elements alternate key and value); this RESP2 client never reads one, but
// readers that accept both forms of a hash take it.
enum class RedisReplyKind : std::uint8_t { Nil, Status, Error, Integer, Bulk, Array, Map };

struct RedisReply {
  RedisReplyKind kind = RedisReplyKind::Nil;
  std::int64_t integer = 0;          // Integer
  std::string text;                  // Status, Error, Bulk
  std::vector<RedisReply> elements;  // Array, Map

  static RedisReply nil() { return {}; }
  static RedisReply status(std::string text) { return {RedisReplyKind::Status, 0, std::move(text), {}}; }
  static RedisReply error(std::string text) { return {RedisReplyKind::Error, 0, std::move(text), {}}; }
  static RedisReply integer_reply(std::int64_t n) { return {RedisReplyKind::Integer, n, {}, {}}; }
  static RedisReply bulk(std::string text) { return {RedisReplyKind::Bulk, 0, std::move(text), {}}; }
  static RedisReply array(std::vector<RedisReply> elements) {
    return {RedisReplyKind::Array, 0, {}, std::move(elements)};
  }
  static RedisReply map(std::vector<RedisReply> keys_and_values) {
    return {RedisReplyKind::Map, 0, {}, std::move(keys_and_values)};
  }

  bool is_nil() const { return kind == RedisReplyKind::Nil; }
  bool is_error() const { return kind == RedisReplyKind::Error; }
  // The integer of an Integer reply; nullopt for every other kind.
  std::optional<std::int64_t> as_integer() const;
  // The text of a Bulk or Status reply; nullptr for every other kind (Nil included).
  const std::string* as_text() const;

  friend bool operator==(const RedisReply&, const RedisReply&) = default;
};

}  // namespace tarvok
