#pragma once
// Reading the shapes of Redis replies the backend expects, each mismatch a Redis error naming the
// command ("<command> answered an unexpected reply").
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "redis_client/command.hpp"

namespace tarvok {

// The texts of an array reply whose every element is a text.
Result<std::vector<std::string>> redis_reply_texts(const RedisReply& reply, std::string_view command);

// The value of an integer reply that is zero or more.
Result<std::int64_t> redis_reply_count(const RedisReply& reply, std::string_view command);

}  // namespace tarvok
