/*
 * Carries wake-ups from job writers to schedulers over Redis pub/sub. Writers either run a
 * pipeline in which a refused PUBLISH may be tolerated, or send a lone PUBLISH whose failure is
 * just logged. On the other side a detached thread connects, subscribes and turns messages into
 * wakes on a bounded channel, starting over with a growing delay after a failure. That channel
 * also governs the thread's lifetime: its waits are cut into short pieces with a check for closure
 * between them, so dropping the receiver is how the thread is stopped.
 */
#include "storage/redis/push.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <thread>
#include <utility>

#include "storage/redis/backend_constants.hpp"
#include "storage/redis/keys.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace tarvok {

namespace {

using redis_backend::kLogTarget;
constexpr std::string_view kListenerTarget = "tarvok_core::storage::redis_backend::listener";
constexpr std::chrono::milliseconds kListenerConnectTimeout{2000};
// Serves both as the connection's read time-out and as the length of one poll. Raising it delays
// the moment a closed wake channel is noticed and stretches the subscription limit below, which is
// counted in these waits.
constexpr std::chrono::milliseconds kListenerReadWait{1000};
// SUBSCRIBE answers at once; a server that confirms nothing in this time counts as a failure.
constexpr int kSubscribeWaits = 10;

// Ignores ASCII case. The comparison takes both end iterators, so a longer or shorter name never
// matches.
bool is_publish(const RedisCommand& command) {
  if (command.args.empty()) return false;
  const std::string& name = command.args.front();
  return std::equal(name.begin(), name.end(), std::string_view("publish").begin(), std::string_view("publish").end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

bool is_exec(const RedisCommand& command) {
  return !command.args.empty() && (command.args.front() == "EXEC" || command.args.front() == "exec");
}

// The reply of an EXEC inside a plain pipeline: nil when a WATCH aborted the transaction, else one
// reply per queued command, any of which may be the error of a command that failed as it ran.
Result<void> check_exec_reply(const RedisReply& reply) {
  if (reply.is_nil()) {
    return std::unexpected(CoreError(RedisClientError{RedisErrorKind::Aborted, "transaction aborted", {}}));
  }
  // Redis carries on with a transaction after one of its commands fails, so such an error sits
  // inside the array while the EXEC reply itself is no error. An EXEC that was refused outright is
  // left to the caller's own error check.
  for (const RedisReply& element : reply.elements) {
    if (element.is_error()) {
      return std::unexpected(CoreError(RedisClientError{RedisErrorKind::ErrorReply, element.text, {}}));
    }
  }
  return {};
}

// A fixed list, so the result does not depend on the locale as std::isspace does.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The payload of a pub/sub channel message ["message", channel, payload]; nullptr for any other reply.
const std::string* message_payload(const RedisReply& reply) {
  // Subscription confirmations are arrays of three as well, so the length alone does not identify
  // a message; the first element does.
  if (reply.kind != RedisReplyKind::Array || reply.elements.size() != 3) return nullptr;
  const std::string* kind = reply.elements[0].as_text();
  if (kind == nullptr || *kind != "message") return nullptr;
  return reply.elements[2].as_text();
}

void sleep_slice(const ListenerState& state, std::chrono::milliseconds slice) {
  if (state.sleep) {
    state.sleep(slice);
  } else {
    std::this_thread::sleep_for(slice);
  }
}

// SUBSCRIBE to every channel, waiting for one confirmation each; channel messages that come in
// meanwhile are kept in `early`.
std::expected<void, std::string> subscribe(RedisClient& client, const ListenerState& state,
                                           std::deque<RedisReply>& early) {
  RedisCommand command{"SUBSCRIBE"};
  for (const auto& channel : state.channels) command.arg(channel);
  if (auto sent = client.send(std::span<const RedisCommand>(&command, 1)); !sent) {
    return std::unexpected(sent.error().display());
  }
  // Redis confirms each channel of the command separately, so two channels need two confirmations
  // before the loop ends.
  std::size_t confirmed = 0;
  int waits = 0;
  while (confirmed < state.channels.size()) {
    if (state.wakes.is_closed()) return std::unexpected(std::string("the wake channel closed"));
    auto next = client.next_reply_within(kListenerReadWait);
    if (!next) return std::unexpected(next.error().display());
    // No reply came within this wait, unlike the transport failure above. The count is not reset
    // by a confirmation, so ten silent waits of a second in total, about 10 s, end the attempt.
    if (!*next) {
      if (++waits >= kSubscribeWaits) return std::unexpected(std::string("the server confirmed no subscription"));
      continue;
    }
    RedisReply& reply = **next;
    if (reply.is_error()) return std::unexpected(reply.text);
    // The first channel can already deliver while the second is still unconfirmed; dropping such a
    // message would lose its wake.
    if (message_payload(reply) != nullptr) {
      early.push_back(std::move(reply));
    } else if (reply.kind == RedisReplyKind::Array && !reply.elements.empty() && reply.elements[0].as_text() &&
               *reply.elements[0].as_text() == "subscribe") {
      ++confirmed;
    }
  }
  return {};
}

}  // namespace

Result<void> log_wake_publish_refused(const RedisBackend& backend, const RedisPipeline& pipeline,
                                      RedisConnection& conn) {
  // A transaction gets no leniency for its PUBLISHes: an error from running it is returned as it
  // is.
  if (pipeline.is_transaction()) {
    TRY(conn.run_pipeline(pipeline));
    return {};
  }
  auto replies = TRY(conn.run_pipeline_replies(pipeline));
  const RedisReply* refused_publish = nullptr;
  // Entries and replies are matched by position, which relies on one reply per queued command.
  const auto& entries = pipeline.entries();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (is_exec(entries[i].command)) TRY(check_exec_reply(replies[i]));
    if (!replies[i].is_error()) continue;
    if (!is_publish(entries[i].command)) {
      return std::unexpected(CoreError(RedisClientError{RedisErrorKind::ErrorReply, replies[i].text, {}}));
    }
    // The loop goes on after a refused PUBLISH, so an error in a later data command still fails
    // the call. Logging waits until every reply has been looked at.
    if (refused_publish == nullptr) refused_publish = &replies[i];
  }
  if (refused_publish == nullptr) return {};
  // exchange returns the previous value, so of several threads meeting their first refusal
  // together exactly one logs the warning.
  if (!backend.wake_refused->exchange(true)) {
    logf(LogLevel::Warn, kLogTarget,
         "push-dispatch: enqueue wake PUBLISH refused ({}); jobs are still enqueued and dispatch on the fallback "
         "poll. Grant the connection's ACL user PUBLISH on the notify channels to restore push latency; further "
         "refusals log at debug",
         refused_publish->text);
  } else {
    logf(LogLevel::Debug, kLogTarget, "push-dispatch: enqueue wake PUBLISH refused: {}", refused_publish->text);
  }
  return {};
}

void publish_wake_notify(const RedisBackend& backend, const std::optional<std::string>& ns, const std::string& queue,
                         std::int64_t scheduled_at) {
  auto conn = checkout_redis_connection(backend);
  if (!conn) {
    logf(LogLevel::Warn, kLogTarget, "push-dispatch: redis notify conn failed: {}", conn.error().display());
    return;
  }
  RedisCommand publish{"PUBLISH", notify_channel_key(backend.key_prefix, ns, queue)};
  publish.arg(scheduled_at);
  // A successful reply is the number of receivers and is not looked at: nobody listening is no
  // failure.
  if (auto published = conn->run_command(publish); !published) {
    logf(LogLevel::Warn, kLogTarget, "push-dispatch: redis PUBLISH notify failed: {}", published.error().display());
  }
}

std::optional<std::int64_t> parse_wake_payload(std::string_view payload) {
  while (!payload.empty() && is_space(payload.front())) payload.remove_prefix(1);
  while (!payload.empty() && is_space(payload.back())) payload.remove_suffix(1);
  // from_chars takes a minus sign but no plus sign.
  if (payload.starts_with('+')) {
    payload.remove_prefix(1);
    // Without this check "+-5" would lose its plus sign and parse as -5.
    if (payload.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), value);
  // from_chars stops at the first character it cannot use: "15x" gives 15 with `end` before the x,
  // so the end has to be compared too.
  if (payload.empty() || ec != std::errc() || end != payload.data() + payload.size()) return std::nullopt;
  return value;
}

namespace {

// Queues the wake (a full channel drops it) and rings the loop, which has something to take either
// way.
SendResult send_wake(ListenerState& state, Wake wake) {
  const SendResult sent = state.wakes.try_send(std::move(wake));
  if (sent != SendResult::Closed && state.ready) state.ready->notify_one();
  return sent;
}

}  // namespace

std::expected<RedisClient, RedisClientError> connect_listener(const ListenerState& state) {
  // The read time-out only guards a reply cut off midway; waiting for messages polls instead.
  return RedisClient::open(state.info, RedisTimeouts{kListenerConnectTimeout, kListenerReadWait});
}

void listener_backoff(ListenerState& state, std::string_view step, std::string_view error) {
  if (!state.failed_before) {
    logf(LogLevel::Error, kListenerTarget,
         "push-dispatch: redis listener {} failed: {}; dispatch falls back to polling and the listener keeps "
         "retrying (up to every {}s). If this Redis cannot SUBSCRIBE, turn push dispatch off (push_dispatch = false, "
         "or TARVOK_PUSH_DISPATCH=false on the server)",
         step, error, kListenerMaxBackoff.count() / 1000);
    state.failed_before = true;
  } else {
    logf(LogLevel::Debug, kListenerTarget, "push-dispatch: redis listener {} failed again: {}", step, error);
  }
  // This wait uses the current delay and the doubled one is stored for the next failure: 500,
  // 1000, 2000, 4000, 8000, 16000, then 30000 ms, where doubling would give 32000.
  const std::chrono::milliseconds wait = state.backoff;
  state.backoff = std::min(wait * 2, kListenerMaxBackoff);
  auto left = wait;
  while (left.count() > 0 && !state.wakes.is_closed()) {
    // Slicing lets a closed channel cut a 30 s delay short after at most one slice. The first
    // delay of 500 ms takes two.
    const auto slice = std::min(left, kListenerBackoffSlice);
    sleep_slice(state, slice);
    left -= slice;
  }
}

void run_redis_listener(ListenerState state) {
  state.backoff = kListenerFirstBackoff;
  state.failed_before = false;
  while (!state.wakes.is_closed()) {
    auto client = connect_listener(state);
    if (!client) {
      listener_backoff(state, "connect", client.error().display());
      continue;
    }
    std::deque<RedisReply> early;
    if (auto subscribed = subscribe(*client, state, early); !subscribed) {
      // subscribe reports a closed channel as an error too; checking here ends the thread without
      // logging a failure or backing off.
      if (state.wakes.is_closed()) return;
      listener_backoff(state, "SUBSCRIBE", subscribed.error());
      continue;  // `client` closes here
    }
    // The delay starts over; the advice does not: it is given once per listener.
    state.backoff = kListenerFirstBackoff;
    // Pub/sub keeps nothing for absent subscribers. Sent before the subscription, this wake would
    // leave a gap in which a published job goes unnoticed until the next poll.
    if (send_wake(state, std::nullopt) == SendResult::Closed) return;
    for (;;) {
      if (state.wakes.is_closed()) return;
      RedisReply reply;
      // Messages set aside while subscribing came first, so they are drained before the socket is
      // read again.
      if (!early.empty()) {
        reply = std::move(early.front());
        early.pop_front();
      } else {
        auto next = client->next_reply_within(kListenerReadWait);
        if (!next) {
          listener_backoff(state, "pub/sub read", next.error().display());
          // Leaves just the message loop; the outer loop then opens a new connection and
          // subscribes anew.
          break;
        }
        if (!*next) continue;  // quiet for a second: look at the channel again
        reply = std::move(**next);
      }
      const std::string* payload = message_payload(reply);
      if (payload == nullptr) continue;
      // A payload that does not parse gives nullopt, which is itself a valid wake: the scheduler
      // is told to look for work now, and the message is not lost.
      if (send_wake(state, parse_wake_payload(*payload)) == SendResult::Closed) return;
    }
  }
}

ChannelReceiver<Wake> start_redis_listener(const RedisBackend& backend, const std::optional<std::string>& ns,
                                           const std::vector<std::string>& queues,
                                           std::shared_ptr<NotifySignal> ready) {
  auto [sender, receiver] = make_bounded_channel<Wake>(kWakeChannelCapacity);
  ListenerState state;
  // Only the connection details come from the pool. The listener opens its own connection, since
  // it stays subscribed for as long as it lives.
  state.info = backend.pool->info();
  state.channels = notify_channel_keys(backend.key_prefix, ns, queues);
  state.wakes = std::move(sender);
  state.ready = std::move(ready);
  // Capturing a shared_ptr keeps the closure copyable even if the state is not. The body moves the
  // state out, so it may run just once.
  NamedThread("tarvok-redis-sub", [state = std::make_shared<ListenerState>(std::move(state))]() mutable {
    run_redis_listener(std::move(*state));
  }).detach();
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(receiver);
}

}  // namespace tarvok
