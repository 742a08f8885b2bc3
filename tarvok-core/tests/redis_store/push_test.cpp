/*
 * Checks how an enqueue wakes a waiting scheduler through Redis PUBLISH and SUBSCRIBE, on a real
 * server. The sending side adds a PUBLISH to the write's pipeline, and a refusal of that command
 * alone is logged and does not fail the write. The listener thread subscribes to one channel per
 * queue, queues a wake without a time once it is subscribed, and then turns messages into wakes on
 * a bounded channel. Tests wait for that first wake before they publish, because Redis keeps no
 * messages for later subscribers. Connection cuts, missing rights, back-off and shutdown are
 * checked through captured log lines and timings.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "redis_store/backend_fixture.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/push.hpp"
#include "support/log_capture.hpp"
#include "support/tcp_proxy.hpp"
#include "util/random.hpp"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using testing::AclUser;

// Log targets by which the tests pick their lines out of the captured log, one for the listener
// and one for the rest of the backend.
constexpr std::string_view kListenerTarget = "tarvok_core::storage::redis_backend::listener";
constexpr std::string_view kBackendTarget = "tarvok_core::storage::redis_backend";

// Whitespace around the number is accepted but not within it. One above the int64 maximum gives no
// time and does not wrap, while both limits themselves are read.
TEST(RedisWakePayload, ReadsSignedDecimalsOnly) {
  struct Case {
    std::string payload;
    std::optional<std::int64_t> wake;
  };
  const Case cases[] = {
      {"1700000000000", 1700000000000},
      {"  42 \n", 42},
      {"+17", 17},
      {"-5", -5},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"12a", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wake_payload(c.payload), c.wake) << "'" << c.payload << "'";
}

// A lost wake does not undo an enqueue, so a user who may write but not publish must still get the
// job stored.
TEST(RedisWakePublish, ARefusedPublishAloneDoesNotFailTheWrite) {
  TARVOK_REDIS_TEST_KEYS(keys);
  testing::CapturedLog* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  // This connection keeps its full rights. It creates the restricted user and reads back what that
  // user wrote.
  RedisConnection admin = keys.connection();
  // Redis applies ACL rules from left to right, so the removal of PUBLISH has to follow the grant
  // of everything.
  AclUser user(admin, {"+@all", "-publish"});
  ASSERT_TRUE(user.ok()) << user.error();
  auto backend = open_redis_backend(user.url(), keys.prefix());
  ASSERT_TRUE(backend) << backend.error().display();
  const std::string channel = notify_channel_key(backend->key_prefix, std::nullopt, "q");
  // The pipeline is no transaction, so Redis runs SET even though the PUBLISH after it is refused.
  const auto enqueue_like = [&](std::string_view value) {
    RedisPipeline pipeline;
    pipeline.add(RedisCommand{"SET", keys.key("job"), value}).add(RedisCommand{"PUBLISH", channel, "5"});
    RedisConnection conn = *checkout_redis_connection(*backend);
    return log_wake_publish_refused(*backend, pipeline, conn);
  };
  ASSERT_TRUE(enqueue_like("one"));
  ASSERT_TRUE(enqueue_like("two"));
  // The second value is stored, so the write went through although its wake was refused.
  EXPECT_EQ(admin.run_command(RedisCommand{"GET", keys.key("job")})->text, "two");
  auto lines = log->of_target(kBackendTarget);
  // Other lines of the backend under the same target would upset the count below.
  std::erase_if(lines, [](const auto& l) { return !l.second.starts_with("push-dispatch: enqueue wake"); });
  ASSERT_EQ(lines.size(), 2u);
  // The first refusal warns and the next one is logged at debug, so a lasting lack of rights does
  // not flood the log.
  EXPECT_EQ(lines[0].first, LogLevel::Warn);
  EXPECT_TRUE(lines[0].second.starts_with("push-dispatch: enqueue wake PUBLISH refused (NOPERM")) << lines[0].second;
  EXPECT_EQ(lines[1].first, LogLevel::Debug);
  EXPECT_TRUE(lines[1].second.starts_with("push-dispatch: enqueue wake PUBLISH refused: NOPERM")) << lines[1].second;

  // Any other refusal fails the write, PUBLISH refused or not; so does a transaction.
  ASSERT_TRUE(admin.run_command(RedisCommand{"RPUSH", keys.key("list"), "x"}));
  RedisPipeline wrong;
  // INCR on a list fails with WRONGTYPE. Both commands are refused here, and the error returned is
  // that of the write.
  wrong.add(RedisCommand{"INCR", keys.key("list")}).add(RedisCommand{"PUBLISH", channel, "5"});
  RedisConnection conn = *checkout_redis_connection(*backend);
  auto failed = log_wake_publish_refused(*backend, wrong, conn);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("redis error: WRONGTYPE")) << failed.error().display();
  // Redis aborts a transaction when one of its commands is refused while being queued, so "three"
  // is not stored and the call has to fail.
  RedisPipeline tx = RedisPipeline::transaction();
  tx.add(RedisCommand{"SET", keys.key("job"), "three"}).add(RedisCommand{"PUBLISH", channel, "5"});
  EXPECT_FALSE(log_wake_publish_refused(*backend, tx, conn));
}

// A wake that arrived and carries no time (outer engaged, inner empty).
const std::optional<Wake> kWakeNow{std::in_place};

// Waits up to `limit` for the next wake.
std::optional<Wake> next_wake(ChannelReceiver<Wake>& wakes, std::chrono::milliseconds limit = 5s) {
  // Polls every 5 ms. A timeout gives an empty outer optional, which differs from kWakeNow, where
  // a wake came without a time.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto wake = wakes.try_recv()) return wake;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Returns how many subscribers got the message, or -1 when the command failed, so that a failure
// is not mistaken for nobody listening.
std::int64_t publish(RedisConnection& conn, const std::string& channel, std::string_view payload) {
  auto receivers = conn.run_command(RedisCommand{"PUBLISH", channel, payload});
  return receivers ? receivers->integer : -1;
}

TEST(RedisListener, WakesOnPublishesAndResubscribesAfterACut) {
  TARVOK_REDIS_TEST_KEYS(keys);
  testing::CapturedLog* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  auto info = parse_redis_url(testing::redis_test_url());
  // The backend's traffic runs through this proxy, so a cut breaks the listener's connection while
  // the publishing one below goes on working.
  testing::TcpProxy proxy(info->host, info->port);
  auto backend = open_redis_backend(testing::redis_url_through(proxy), keys.prefix());
  ASSERT_TRUE(backend) << backend.error().display();
  ChannelReceiver<Wake> wakes = start_redis_listener(*backend, std::string("ns"), {"q", "r"});
  // Waiting here also makes sure the subscription stands. A message published earlier would reach
  // nobody.
  EXPECT_EQ(next_wake(wakes), kWakeNow);  // the wake-now after SUBSCRIBE

  RedisConnection conn = keys.connection();
  const std::string q = notify_channel_key(keys.prefix(), std::string("ns"), "q");
  const std::string r = notify_channel_key(keys.prefix(), std::string("ns"), "r");
  // Both channels are served by one connection, so a publish on either counts one receiver.
  EXPECT_EQ(publish(conn, q, "1700000000000"), 1);
  EXPECT_EQ(next_wake(wakes), std::optional<Wake>(1700000000000));
  // A payload that is not a number still wakes the scheduler, just without a time.
  EXPECT_EQ(publish(conn, r, "soon"), 1);
  EXPECT_EQ(next_wake(wakes), kWakeNow);
  // The same queue name without a namespace is a different channel, to which nobody is subscribed.
  EXPECT_EQ(publish(conn, notify_channel_key(keys.prefix(), std::nullopt, "q"), "1"), 0);

  proxy.cut();
  // Messages sent during the gap are lost, so the listener queues a wake without a time after each
  // new subscription.
  EXPECT_EQ(next_wake(wakes), kWakeNow);  // reconnected and subscribed again
  auto lines = log->of_target(kListenerTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogLevel::Error);
  EXPECT_TRUE(lines[0].second.starts_with("push-dispatch: redis listener pub/sub read failed: ")) << lines[0].second;
  // One receiver again shows that the old subscription is gone and the new one is in place.
  EXPECT_EQ(publish(conn, q, "7"), 1);
  EXPECT_EQ(next_wake(wakes), std::optional<Wake>(7));

  // The advice is given once per listener: a later cut, after a good SUBSCRIBE, is a debug line.
  proxy.cut();
  EXPECT_EQ(next_wake(wakes), kWakeNow);
  lines = log->of_target(kListenerTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].first, LogLevel::Debug);
  EXPECT_TRUE(lines[1].second.starts_with("push-dispatch: redis listener pub/sub read failed again: "))
      << lines[1].second;
  // Closing the receiver is what lets the listener thread end.
  wakes.close();
}

// The run loop waits on the ready signal: each wake queued rings it, the wake-now after SUBSCRIBE
// included, so a published job is polled for at once rather than on the next tick.
TEST(RedisListener, EachQueuedWakeRingsTheReadySignal) {
  TARVOK_REDIS_TEST_KEYS(keys);
  auto backend = open_redis_backend(testing::redis_test_url(), keys.prefix());
  ASSERT_TRUE(backend) << backend.error().display();
  auto ready = std::make_shared<NotifySignal>();
  ChannelReceiver<Wake> wakes = start_redis_listener(*backend, std::nullopt, {"q"}, ready);
  ASSERT_TRUE(ready->wait_for(5s));
  EXPECT_EQ(wakes.try_recv(), kWakeNow);
  // One wake gives one ring. The wait above has used it up, so nothing is left to take.
  EXPECT_FALSE(ready->try_take());
  RedisConnection conn = keys.connection();
  EXPECT_EQ(publish(conn, notify_channel_key(keys.prefix(), std::nullopt, "q"), "42"), 1);
  ASSERT_TRUE(ready->wait_for(5s));
  EXPECT_EQ(wakes.try_recv(), std::optional<Wake>(42));
  wakes.close();
}

// Calls the back-off directly on a hand-made state, so the delays can be checked without a server
// and without waiting them out.
TEST(RedisListener, BacksOffDoublingToThirtySecondsAndStopsWhenTheReceiverGoes) {
  testing::CapturedLog* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  auto [sender, receiver] = make_bounded_channel<Wake>(kWakeChannelCapacity);
  ListenerState state;
  state.wakes = std::move(sender);
  std::chrono::milliseconds slept{0};
  // Adds up the slices without sleeping. Short slices matter because the real wait can notice a
  // dropped receiver between two of them.
  state.sleep = [&](std::chrono::milliseconds slice) {
    EXPECT_LE(slice, kListenerBackoffSlice);
    slept += slice;
  };
  // The delay doubles from 500 ms to 16000, and the next step would be 32000 but is capped at
  // 30000.
  const std::int64_t expected_ms[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::int64_t expected : expected_ms) {
    slept = 0ms;
    listener_backoff(state, "connect", "refused");
    EXPECT_EQ(slept.count(), expected);
  }
  // A listener thread of an earlier case may still be winding down and logging under the same target.
  std::vector<std::pair<LogLevel, std::string>> lines;
  for (auto& line : log->of_target(kListenerTarget)) {
    if (line.second.find("connect failed") != std::string::npos) lines.push_back(std::move(line));
  }
  // Eight calls give eight lines: the first an error with the advice, the others at debug.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].first, LogLevel::Error);
  EXPECT_EQ(lines[0].second,
            "push-dispatch: redis listener connect failed: refused; dispatch falls back to polling and the listener "
            "keeps retrying (up to every 30s). If this Redis cannot SUBSCRIBE, turn push dispatch off (push_dispatch "
            "= false, or TARVOK_PUSH_DISPATCH=false on the server)");
  EXPECT_EQ(lines[1], (std::pair{LogLevel::Debug, std::string("push-dispatch: redis listener connect failed again: "
                                                              "refused")}));

  // With the real sleep, a 30 s back-off ends soon after the receiver is dropped.
  state.sleep = nullptr;
  std::thread waiting([&] { listener_backoff(state, "connect", "refused"); });
  // Gives the thread time to be inside its back-off before the receiver goes.
  std::this_thread::sleep_for(100ms);
  const auto dropped = std::chrono::steady_clock::now();
  receiver.close();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
}

TEST(RedisListener, EndsSoonAfterTheReceiverIsDroppedWhileSubscribed) {
  TARVOK_REDIS_TEST_KEYS(keys);
  auto backend = open_redis_backend(testing::redis_test_url(), keys.prefix());
  ASSERT_TRUE(backend);
  auto [sender, receiver] = make_bounded_channel<Wake>(kWakeChannelCapacity);
  ListenerState state;
  // The state is put together by hand because start_redis_listener returns just the receiver, and
  // this test needs the thread itself to join it and time its end.
  state.info = backend->pool->info();
  state.channels = {notify_channel_key(keys.prefix(), std::nullopt, "q")};
  state.wakes = std::move(sender);
  // The lambda is mutable so that the captured state can be moved on into the listener.
  std::thread listener([s = std::move(state)]() mutable { run_redis_listener(std::move(s)); });
  EXPECT_EQ(next_wake(receiver), kWakeNow);
  const auto dropped = std::chrono::steady_clock::now();
  // Nothing is published after this, so the listener has to notice the closed receiver without a
  // message to wake it.
  receiver.close();
  listener.join();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1500ms);
}

// A user the server refuses SUBSCRIBE gets the advice once; the retries after it log at debug.
TEST(RedisListener, AUserWithoutSubscribeGetsTheAdviceOnceThenDebugLines) {
  TARVOK_REDIS_TEST_KEYS(keys);
  testing::CapturedLog* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  RedisConnection admin = keys.connection();
  AclUser user(admin, {"+@all", "-subscribe"});
  ASSERT_TRUE(user.ok()) << user.error();
  auto backend = open_redis_backend(user.url(), keys.prefix());
  ASSERT_TRUE(backend) << backend.error().display();
  auto [sender, receiver] = make_bounded_channel<Wake>(kWakeChannelCapacity);
  ListenerState state;
  state.info = backend->pool->info();
  state.channels = {notify_channel_key(keys.prefix(), std::nullopt, "q")};
  state.wakes = std::move(sender);
  // Each slice of the back-off takes 1 ms here, so several retries fit into a short test.
  state.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
  std::thread listener([s = std::move(state)]() mutable { run_redis_listener(std::move(s)); });
  // The prefix covers both wordings, "failed:" and "failed again:", so first and later refusals
  // are counted together.
  const auto refusals = [&] {
    std::vector<std::pair<LogLevel, std::string>> lines;
    for (auto& line : log->of_target(kListenerTarget)) {
      if (line.second.starts_with("push-dispatch: redis listener SUBSCRIBE failed")) lines.push_back(std::move(line));
    }
    return lines;
  };
  // Waits until three attempts have been refused, or at most ten seconds.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (refusals().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(receiver.try_recv(), std::nullopt);  // never subscribed, so no wake-now
  receiver.close();
  listener.join();
  const auto lines = refusals();
  // More retries may run before the close is noticed, so three is a lower bound.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, LogLevel::Error);
  EXPECT_TRUE(lines[0].second.starts_with("push-dispatch: redis listener SUBSCRIBE failed: NOPERM")) << lines[0].second;
  EXPECT_TRUE(lines[0].second.ends_with(
      "; dispatch falls back to polling and the listener keeps retrying (up to every 30s). If this Redis cannot "
      "SUBSCRIBE, turn push dispatch off (push_dispatch = false, or TARVOK_PUSH_DISPATCH=false on the server)"))
      << lines[0].second;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first, LogLevel::Debug);
    EXPECT_TRUE(lines[i].second.starts_with("push-dispatch: redis listener SUBSCRIBE failed again: NOPERM"))
        << lines[i].second;
  }
}

// A busy scheduler reads nothing for a while: the channel keeps at most 64 wakes and drops the rest.
TEST(RedisListener, AFullWakeChannelDropsTheExtraMessages) {
  TARVOK_REDIS_TEST_KEYS(keys);
  auto backend = open_redis_backend(testing::redis_test_url(), keys.prefix());
  ASSERT_TRUE(backend) << backend.error().display();
  ChannelReceiver<Wake> wakes = start_redis_listener(*backend, std::nullopt, {"q"});
  // The first wake is taken out, so the channel is empty before the burst.
  EXPECT_EQ(next_wake(wakes), kWakeNow);
  RedisConnection conn = keys.connection();
  const std::string q = notify_channel_key(keys.prefix(), std::nullopt, "q");
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(publish(conn, q, std::to_string(i)), 1);
  std::this_thread::sleep_for(500ms);  // the listener reads them all meanwhile
  // A wake without a time would show up as -1 and break the order checked below.
  std::vector<std::int64_t> buffered;
  while (auto wake = wakes.try_recv()) buffered.push_back(wake->value_or(-1));
  EXPECT_LE(buffered.size(), kWakeChannelCapacity);
  EXPECT_GE(buffered.size(), 1u);
  // The channel keeps the oldest wakes and refuses newer ones while it is full, so the first
  // message survives and the rest stay in order.
  EXPECT_EQ(buffered.front(), 1);
  EXPECT_TRUE(std::is_sorted(buffered.begin(), buffered.end()));
  wakes.close();
}

}  // namespace
}  // namespace tarvok
