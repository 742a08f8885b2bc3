/*
 * Builds Redis commands as argument lists and collects them into pipelines whose entries note
 * whether their reply is dropped. RedisCommandGroups merges a batch's writes by name and key, then
 * drains them into such a pipeline as reply-ignored entries.
 */
#include "redis_client/command.hpp"

#include <fmt/format.h>

#include <utility>

namespace tarvok {

RedisCommand::RedisCommand(std::initializer_list<std::string_view> words) {
  args.reserve(words.size());
  for (std::string_view word : words) args.emplace_back(word);
}

RedisCommand& RedisCommand::arg(std::string_view value) {
  args.emplace_back(value);
  return *this;
}

RedisCommand& RedisCommand::arg(std::int64_t value) {
  args.push_back(fmt::format("{}", value));
  return *this;
}

RedisPipeline RedisPipeline::transaction() {
  RedisPipeline pipeline;
  pipeline.transaction_ = true;
  return pipeline;
}

RedisPipeline& RedisPipeline::add(RedisCommand command) {
  entries_.push_back({std::move(command), false});
  return *this;
}

RedisPipeline& RedisPipeline::add_ignored(RedisCommand command) {
  entries_.push_back({std::move(command), true});
  return *this;
}

// The index stores positions, not pointers, because commands_ may reallocate; for the same reason
// the returned reference holds only until the next command is appended. Adding member a and then b
// under SREM and key k finds position 0 the second time and yields SREM k a b.
RedisCommand& RedisCommandGroups::group(std::string_view name, std::optional<std::string_view> key) {
  probe_.assign(name);
  if (key) {
    probe_.push_back('\n');  // no command name holds one, so name and key never run together
    probe_.append(*key);
  }
  if (auto at = index_.find(std::string_view(probe_)); at != index_.end()) return commands_[at->second];
  index_.emplace(probe_, commands_.size());
  commands_.push_back(RedisCommand{name});
  if (key) commands_.back().arg(*key);
  return commands_.back();
}

void RedisCommandGroups::add(std::string_view name, std::string_view key,
                             std::initializer_list<std::string_view> members) {
  RedisCommand& command = group(name, key);
  for (std::string_view member : members) command.arg(member);
}

void RedisCommandGroups::add_keyless(std::string_view name, std::initializer_list<std::string_view> args) {
  RedisCommand& command = group(name, std::nullopt);
  for (std::string_view value : args) command.arg(value);
}

// Gets no index entry, so a later add() with the same name and key never appends to this command.
void RedisCommandGroups::add_command(RedisCommand command) {
  commands_.push_back(std::move(command));
}

void RedisCommandGroups::append_to(RedisPipeline& pipeline) && {
  for (RedisCommand& command : commands_) pipeline.add_ignored(std::move(command));
  commands_.clear();
  // Must be emptied together with commands_: a leftover position would point past the end of the
  // cleared vector.
  index_.clear();
}

std::optional<std::int64_t> RedisReply::as_integer() const {
  if (kind != RedisReplyKind::Integer) return std::nullopt;
  return integer;
}

const std::string* RedisReply::as_text() const {
  if (kind != RedisReplyKind::Bulk && kind != RedisReplyKind::Status) return nullptr;
  return &text;
}

}  // namespace tarvok
