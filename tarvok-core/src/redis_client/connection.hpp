#pragma once
// One connection to a Redis server (RedisClient) and the guard an operation holds while it uses
// one (RedisConnection). RESP2 only; no TLS.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "redis_client/command.hpp"
#include "redis_client/script.hpp"
#include "redis_client/url.hpp"
#include "util/process.hpp"
#include "util/redis_client_error.hpp"

struct redisContext;

namespace tarvok {

class RedisPool;

// Both time-outs must be positive. `connect` bounds connecting and the login after it (AUTH,
// SELECT), `read_write` every read or write of a command after that. One that times out fails with
// an Io error naming the server and the bound, and leaves the connection unusable (a reply may
// still be on its way).
struct RedisTimeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds read_write{30000};
};

// An open connection, logged in and on its database. Closing it (destruction) sends nothing to the
// server, so a process that inherited it across fork() can drop it without disturbing the owner.
// Writes never raise SIGPIPE.
class RedisClient {
 public:
  // Connects, then AUTH (when the URL gave a password) and SELECT (when its database is not 0).
  // Every wait on the server here and in the calls below lets other Python threads run
  // (util/network_wait.hpp).
  static std::expected<RedisClient, RedisClientError> open(const RedisConnectionInfo& info,
                                                           const RedisTimeouts& timeouts);

  // Bounds each later read and write by `bound`; `setting` names it in the time-out's message.
  std::expected<void, RedisClientError> bound_replies(std::chrono::milliseconds bound, std::string_view setting);

  RedisClient(RedisClient&&) noexcept = default;
  RedisClient& operator=(RedisClient&&) noexcept = default;
  ~RedisClient();

  // Sends the commands in one write and reads one reply per command, error replies included as
  // values; only a transport failure (Io, Protocol, or Client for an empty command) is an error,
  // after which the connection is failed for good.
  std::expected<std::vector<RedisReply>, RedisClientError> exchange(std::span<const RedisCommand> commands);
  // The same for a pipeline's commands, a transaction's inside MULTI ... EXEC (one reply each of
  // those too), formatted straight from the pipeline.
  std::expected<std::vector<RedisReply>, RedisClientError> exchange(const RedisPipeline& pipeline);

  // Pub/sub: sends the commands without reading any reply.
  std::expected<void, RedisClientError> send(std::span<const RedisCommand> commands);
  // Pub/sub: the next reply, taken from what was already read or else from the socket once it
  // turns readable within `wait`; nullopt when no whole reply arrived in that time. Never blocks in
  // a read, so a quiet subscription costs no failed connection.
  std::expected<std::optional<RedisReply>, RedisClientError> next_reply_within(std::chrono::milliseconds wait);

  // False once an exchange failed in transport (no system call).
  bool is_open() const;
  // is_open, and also false for a socket the server closed (or that holds bytes nobody asked for)
  // while it sat idle: one poll(2).
  bool looks_open() const;
  // True once the connection failed in a way that leaves its state in doubt.
  bool failed() const;

 private:
  struct ContextFree {
    void operator()(redisContext* context) const;
  };
  RedisClient(redisContext* context, std::string address) : context_(context), address_(std::move(address)) {}
  RedisClientError transport_error(int saved_errno) const;
  // Sends every command in one write and reads one reply per command.
  template <class Commands>
  std::expected<std::vector<RedisReply>, RedisClientError> exchange_all(const Commands& commands);
  // Formats every command in one buffer and writes it at once.
  template <class Commands>
  std::expected<void, RedisClientError> send_all(const Commands& commands);

  std::unique_ptr<redisContext, ContextFree> context_;
  std::string address_;  // for messages: redis_address_text
  std::chrono::milliseconds reply_bound_{0};
  std::string_view bound_setting_;  // a literal
};

// The guard over one connection for the length of one operation, used by one thread at a time.
// Released (destroyed) in the process that took it from a pool, a healthy connection goes back to
// that pool; a broken one, one taken outside any pool, or one released in a forked child is closed.
class RedisConnection {
 public:
  // A connection that belongs to no pool.
  explicit RedisConnection(RedisClient client);
  RedisConnection(RedisClient client, std::shared_ptr<RedisPool> pool, std::int32_t pid);
  RedisConnection(RedisConnection&& other) noexcept;
  RedisConnection& operator=(RedisConnection&&) = delete;
  ~RedisConnection();

  // One command and its reply; an error reply is a RedisClientError of kind ErrorReply.
  std::expected<RedisReply, RedisClientError> run_command(const RedisCommand& command);
  // The replies of the pipeline's commands that are not reply-ignored, in order. Any error reply
  // fails the call with the first one (a transaction's queueing errors come before EXEC's); a
  // transaction that a WATCHed key aborted fails with kind Aborted.
  std::expected<std::vector<RedisReply>, RedisClientError> run_pipeline(const RedisPipeline& pipeline);
  // One reply per command, reply-ignored ones included and error replies left in place as values,
  // for callers that judge the errors command by command. A transaction still fails as a whole
  // when a command is refused at queueing, when EXEC fails, or when it is aborted.
  std::expected<std::vector<RedisReply>, RedisClientError> run_pipeline_replies(const RedisPipeline& pipeline);
  // EVALSHA by the script's digest; when the server does not know the script, SCRIPT LOAD and one
  // more EVALSHA. The keys and arguments move into the command.
  std::expected<RedisReply, RedisClientError> run_script(const RedisScript& script, std::vector<std::string> keys,
                                                         std::vector<std::string> args);

  // Set by a failure that leaves the connection unusable; never cleared.
  bool broken() const { return broken_; }

 private:
  friend void release_redis_connection(RedisConnection& guard);
  RedisClient& client();
  template <class Commands>
  std::expected<std::vector<RedisReply>, RedisClientError> exchange(const Commands& commands);

  std::optional<RedisClient> client_;
  std::shared_ptr<RedisPool> pool_;
  std::int32_t pid_ = 0;
  bool broken_ = false;
};

// Takes the connection out of the guard and returns it to its pool (same process, pooled guard)
// or closes it; a second call does nothing. The guard's destructor calls it.
void release_redis_connection(RedisConnection& guard);

}  // namespace tarvok
