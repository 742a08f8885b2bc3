#include "redis_client/command.hpp"

#include <fmt/format.h>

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

std::optional<std::int64_t> RedisReply::as_integer() const {
  if (kind != RedisReplyKind::Integer) return std::nullopt;
  return integer;
}

const std::string* RedisReply::as_text() const {
  if (kind != RedisReplyKind::Bulk && kind != RedisReplyKind::Status) return nullptr;
  return &text;
}

}  // namespace tarvok
