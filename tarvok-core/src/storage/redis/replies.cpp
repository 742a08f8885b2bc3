/*
 * Turns raw Redis replies into typed values, and reports a reply of the wrong shape as a Redis
 * error naming the command that the caller passed in.
 */
#include "storage/redis/replies.hpp"

#include <fmt/format.h>

namespace tarvok {

namespace {

std::unexpected<CoreError> unexpected_reply(std::string_view command) {
  return std::unexpected(CoreError(core_error::Redis{fmt::format("{} answered an unexpected reply", command)}));
}

}  // namespace

Result<std::vector<std::string>> redis_reply_texts(const RedisReply& reply, std::string_view command) {
  if (reply.kind != RedisReplyKind::Array) return unexpected_reply(command);
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (const RedisReply& element : reply.elements) {
    // One element without text fails the whole reply, so callers never get a partial list.
    if (element.as_text() == nullptr) return unexpected_reply(command);
    out.push_back(element.text);
  }
  return out;
}

Result<std::int64_t> redis_reply_count(const RedisReply& reply, std::string_view command) {
  const auto n = reply.as_integer();
  // Zero is a valid count; a missing or negative integer is not.
  if (!n || *n < 0) return unexpected_reply(command);
  return *n;
}

}  // namespace tarvok
