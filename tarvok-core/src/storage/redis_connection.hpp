#pragma once
// The narrow Redis seam of Storage for code that keeps its own keys beside the queue's (the
// workflow store): a guard over one pooled connection of the queue's Redis backend that sends a
// single command, a plain pipeline, a MULTI/EXEC transaction or a Lua script by its SHA-1 digest.
// The keys to use come from Storage::redis_key_prefix(). Nothing here names the backend's types.
//
//   RedisStoreConnection conn = TRY(storage.checkout_redis_connection());
//   RedisReply map = TRY(conn.command(RedisCommand{"HGETALL", prefix + "my:key"}));
//   TRY(conn.transaction({RedisCommand{"HSET", key, "a", "1"}, RedisCommand{"SADD", set, "k"}}));
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "redis_client/command.hpp"
#include "redis_client/connection.hpp"
#include "redis_client/script.hpp"

namespace tarvok {

// Every failure is the Redis error carrying the client's text: an error reply shows the server's
// text unchanged. A transport failure marks the connection broken, so it is closed instead of
// pooled when the guard goes; a healthy one goes back to the pool, on every path. Used by one
// thread at a time.
class RedisStoreConnection {
 public:
  explicit RedisStoreConnection(RedisConnection connection) : connection_(std::move(connection)) {}

  // One command and its reply (a nil, integer, text or array reply; never an error reply).
  Result<RedisReply> command(const RedisCommand& command);
  // The commands in one write, applied one after another; one reply per command, in order. Any
  // error reply fails the call with the first one (the commands before it stay applied).
  Result<std::vector<RedisReply>> pipeline(std::vector<RedisCommand> commands);
  // MULTI, the commands, EXEC: applied as one unit, no other client's command between them; EXEC's
  // replies, one per command. A command refused at queueing, a failing EXEC or an error reply of a
  // command fails the call with that text. An empty list sends nothing and succeeds.
  Result<std::vector<RedisReply>> transaction(std::vector<RedisCommand> commands);
  // EVALSHA with the script's digest, the keys and the arguments; when the server does not know
  // the script, one SCRIPT LOAD of its text and one more EVALSHA, whose reply is final.
  Result<RedisReply> script(const RedisScript& script, const std::vector<std::string>& keys,
                            const std::vector<std::string>& args);

 private:
  RedisConnection connection_;
};

}  // namespace tarvok
