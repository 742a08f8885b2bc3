// The Redis seam of Storage (storage/redis_connection.hpp): the Redis backend's pooled guard
// behind a face that names no backend type. The SQL backends have no Redis connection.
#include <utility>

#include "storage/redis_connection.hpp"
#include "storage/storage.hpp"
#include "storage/storage_dispatch.hpp"

namespace tarvok {

namespace {

// Turns the Redis client's result into the Result used by Storage. A failure is wrapped in
// CoreError, so callers above this seam handle one error type, and a success is moved out rather
// than copied. The four methods below all return through it.
template <class T>
Result<T> client_result(std::expected<T, RedisClientError> outcome) {
  if (!outcome) return std::unexpected(CoreError(outcome.error()));
  return std::move(*outcome);
}

// Appends in the order given, to whichever kind of pipeline the caller passes in. An empty vector
// hands that pipeline back unchanged.
RedisPipeline pipeline_of(RedisPipeline pipeline, std::vector<RedisCommand> commands) {
  for (RedisCommand& command : commands) pipeline.add(std::move(command));
  return pipeline;
}

}  // namespace

Result<RedisReply> RedisStoreConnection::command(const RedisCommand& command) {
  return client_result(connection_.run_command(command));
}

Result<std::vector<RedisReply>> RedisStoreConnection::pipeline(std::vector<RedisCommand> commands) {
  return client_result(connection_.run_pipeline(pipeline_of(RedisPipeline(), std::move(commands))));
}

// Takes the same path as pipeline(); only the starting object, RedisPipeline::transaction(),
// differs.
Result<std::vector<RedisReply>> RedisStoreConnection::transaction(std::vector<RedisCommand> commands) {
  return client_result(connection_.run_pipeline(pipeline_of(RedisPipeline::transaction(), std::move(commands))));
}

Result<RedisReply> RedisStoreConnection::script(const RedisScript& script, const std::vector<std::string>& keys,
                                                const std::vector<std::string>& args) {
  return client_result(connection_.run_script(script, keys, args));
}

// Asking an SQL backend is a configuration error, not an empty result.
Result<RedisStoreConnection> Storage::checkout_redis_connection() const {
  return storage_detail::dispatch(
      backend_,
      [](const SqliteStorage&) -> Result<RedisStoreConnection> {
        return std::unexpected(config_error("the sqlite backend has no Redis connection"));
      },
      [](const RedisBackend& b) -> Result<RedisStoreConnection> {
        // The qualifier is needed: inside this member function the bare name would find the member
        // itself and hide the free function. TRY returns a failed checkout before any
        // RedisStoreConnection is built.
        return RedisStoreConnection(TRY(tarvok::checkout_redis_connection(b)));
      },
      [](const PostgresStorage&) -> Result<RedisStoreConnection> {
        return std::unexpected(config_error("the postgres backend has no Redis connection"));
      });
}

// Both SQL backends answer nullopt, so this can be asked without handling an error.
std::optional<std::string> Storage::redis_key_prefix() const {
  return storage_detail::dispatch(
      backend_, [](const SqliteStorage&) -> std::optional<std::string> { return std::nullopt; },
      [](const RedisBackend& b) -> std::optional<std::string> { return b.key_prefix; },
      [](const PostgresStorage&) -> std::optional<std::string> { return std::nullopt; });
}

}  // namespace tarvok
