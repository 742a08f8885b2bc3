#pragma once
// Push dispatch on Redis. Writers PUBLISH a job's due time (decimal ms) on notify:<segment>:<queue>
// at the end of the pipeline that wrote it; each scheduler serving the queue runs one listener on a
// connection of its own and turns the messages into wakes on a bounded channel. The scheduler
// polls whenever the listener is down, so a lost wake only costs latency.
#include "storage/redis/backend_only.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "redis_client/connection.hpp"
#include "storage/redis/backend.hpp"
#include "util/bounded_channel.hpp"
#include "util/notify_signal.hpp"

namespace tarvok {

using Wake = std::optional<std::int64_t>;  // a due time, or none: look for due work now

inline constexpr std::size_t kWakeChannelCapacity = 64;
inline constexpr std::chrono::milliseconds kListenerFirstBackoff{500};
inline constexpr std::chrono::milliseconds kListenerMaxBackoff{30000};
inline constexpr std::chrono::milliseconds kListenerBackoffSlice{250};

// Runs an enqueue or completion pipeline that ends with wake PUBLISHes. A plain pipeline whose only
// refused commands are PUBLISHes (an ACL without pub/sub rights) succeeds: the first such refusal
// per backend and its copies logs a warning, later ones debug. Any other refusal, a failed
// transaction and a transport failure are the Redis error. A plain pipeline may carry its data
// commands between MULTI and EXEC ahead of the PUBLISHes: an EXEC that was aborted, or whose
// reply holds the error of a command that failed as it ran, is the Redis error too.
Result<void> log_wake_publish_refused(const RedisBackend& backend, const RedisPipeline& pipeline,
                                      RedisConnection& conn);

// PUBLISHes `scheduled_at` on the queue's channel; failures are logged at warning, never returned.
void publish_wake_notify(const RedisBackend& backend, const std::optional<std::string>& ns, const std::string& queue,
                         std::int64_t scheduled_at);

// A signed decimal 64-bit integer, surrounding whitespace ignored; nullopt for an empty text, a
// lone sign, any other character, or a value out of range.
std::optional<std::int64_t> parse_wake_payload(std::string_view payload);

struct ListenerState {
  RedisConnectionInfo info;
  std::vector<std::string> channels;
  ChannelSender<Wake> wakes;
  std::chrono::milliseconds backoff = kListenerFirstBackoff;
  // Set by the first failure (logged at error level with the advice) and never cleared.
  bool failed_before = false;
  // How a back-off waits one slice; this thread's sleep when empty (tests count the slices).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Rung after each wake queued on `wakes`, when set.
  std::shared_ptr<NotifySignal> ready;
};

// The listener's own connection: 2 s to connect; reads never block (they poll first).
std::expected<RedisClient, RedisClientError> connect_listener(const ListenerState& state);

// Logs the failure of `step` (at error the first time since the last SUBSCRIBE, at debug after),
// then waits the current back-off in slices of at most 250 ms, returning early once the wake
// channel is closed, and doubles the back-off for the next failure, up to 30 s.
void listener_backoff(ListenerState& state, std::string_view step, std::string_view error);

// Connects, SUBSCRIBEs to every channel in one command, sends one wake without a time (work may
// have arrived while it was down), then turns each message into a wake; a full channel drops the
// wake. Every failure reconnects after a back-off. Returns once the receiver is gone, which it
// notices within about a second.
void run_redis_listener(ListenerState state);

// Starts run_redis_listener on a thread of its own for the namespace's channels of `queues` and
// returns the receiving side at once; `ready`, when given, is rung after each wake queued.
ChannelReceiver<Wake> start_redis_listener(const RedisBackend& backend, const std::optional<std::string>& ns,
                                           const std::vector<std::string>& queues,
                                           std::shared_ptr<NotifySignal> ready = nullptr);

}  // namespace tarvok
