/*
 * Delivers batches through RedisStreamSink to a Redis server and reads the stream back over a
 * separate connection, so the checks rest on what the server stored as well as on the reported
 * outcome. The sink takes its URL from an environment variable that the build helper sets first.
 * One test needs no server and maps client errors straight to outcomes; another runs a server of
 * its own so that it can stop and restart it.
 */
#include "events/sink/redis_stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/redis_test_keys.hpp"
#include "support/server_process.hpp"
#include "support/sink_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tarvok::events {
namespace {

using testing::outcome_text;
using testing::ScopedEnv;

constexpr const char* kUrlVariable = "TARVOK_TEST_STREAM_SINK_URL";

RedisSinkConfig stream_config(std::string stream, std::uint64_t max_len = 100000, bool include_payload = false) {
  RedisSinkConfig c;
  c.name = "stream";
  c.url_env = kUrlVariable;
  c.stream = std::move(stream);
  c.max_len = max_len;
  c.include_payload = include_payload;
  return c;
}

std::unique_ptr<RedisStreamSink> build(const RedisSinkConfig& config, const std::string& url) {
  ScopedEnv env(kUrlVariable, url);
  auto sink = RedisStreamSink::from_config(config, "/tests");
  // EXPECT and not ASSERT, since ASSERT can return only from a void function. A failed build
  // therefore yields null, and callers must check the pointer before using it.
  EXPECT_TRUE(sink) << sink.error().display();
  return sink ? std::move(*sink) : nullptr;
}

// The fixed attempt 0 and epoch 7 return in the entry id: a Started event of j-1 gets
// j-1:0:7:job.started.
SharedEvent event_of(JobEventType type, std::string job, std::optional<std::string> ns, std::int64_t time_ms) {
  JobEvent e;
  e.event_type = type;
  e.job_id = std::move(job);
  e.namespace_ = std::move(ns);
  e.queue = "mail";
  e.task = "send";
  e.attempt = 0;
  e.epoch = 7;
  e.time_ms = time_ms;
  // These two bytes are aGk= in base64, the text that the payload check searches for.
  e.payload = Bytes{'h', 'i'};
  return std::make_shared<const JobEvent>(std::move(e));
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Every entry of the stream, oldest first, as its field-value pairs.
std::vector<Fields> stream_entries(RedisConnection& conn, const std::string& stream) {
  auto reply = conn.run_command(RedisCommand{"XRANGE", stream, "-", "+"});
  EXPECT_TRUE(reply) << reply.error().display();
  std::vector<Fields> out;
  // A failed command has already been reported above; the empty result lets the caller's size
  // check fail instead of reading a missing reply.
  if (!reply) return out;
  for (const auto& entry : reply->elements) {
    Fields fields;
    // An XRANGE entry is an array of two: the entry id at 0 and a flat list of alternating names
    // and values at 1.
    const auto& flat = entry.elements.at(1).elements;
    // Sixteen strings give eight pairs, with i going from 0 to 14. The bound i + 1 keeps a name
    // without a value from reading past the end.
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) fields.emplace_back(flat[i].text, flat[i + 1].text);
    out.push_back(std::move(fields));
  }
  return out;
}

TEST(RedisStreamSink, AppendsOneEntryPerEventInBatchOrderWithTheEightFields) {
  TARVOK_REDIS_TEST_KEYS(keys);
  for (bool include_payload : {false, true}) {
    SCOPED_TRACE(include_payload ? "with payload" : "without payload");
    // Each round has its own key, so the second round does not find the first round's entries.
    const std::string stream = keys.key(include_payload ? "with" : "without");
    auto sink = build(stream_config(stream, 100000, include_payload), testing::redis_test_url());
    ASSERT_TRUE(sink);
    // The times cover a date with milliseconds, the epoch itself and one millisecond before it,
    // which must become 23:59:59.999 of the previous day. A missing namespace is written as
    // default.
    const std::vector<SharedEvent> batch = {
        event_of(JobEventType::Started, "j-1", std::nullopt, 1735787045678),
        event_of(JobEventType::Completed, "j-1", std::nullopt, 0),
        event_of(JobEventType::Failed, "j-2", "acme", -1),
    };
    EXPECT_EQ(outcome_text(sink->deliver(batch)), "Delivered");

    RedisConnection conn = keys.connection();
    const auto entries = stream_entries(conn, stream);
    // The loop below indexes three expected rows by entry, so a different count has to stop the
    // test here.
    ASSERT_EQ(entries.size(), 3u);
    const struct {
      const char* id;
      const char* type;
      const char* time;
      const char* ns;
    } expected[] = {
        {"j-1:0:7:job.started", "org.harnstel.tarvok.job.started", "2025-01-02T03:04:05.678Z", "default"},
        {"j-1:0:7:job.completed", "org.harnstel.tarvok.job.completed", "1970-01-01T00:00:00.000Z", "default"},
        {"j-2:0:7:job.failed", "org.harnstel.tarvok.job.failed", "1969-12-31T23:59:59.999Z", "acme"},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(expected[i].id);
      const auto& fields = entries[i];
      ASSERT_EQ(fields.size(), 8u);
      // The last field holds the JSON and is checked apart. The other seven are compared as an
      // ordered list, so a changed field order fails as well.
      const Fields head(fields.begin(), fields.end() - 1);
      EXPECT_EQ(head, (Fields{{"id", expected[i].id},
                              {"type", expected[i].type},
                              {"source", "/tests"},
                              {"time", expected[i].time},
                              {"namespace", expected[i].ns},
                              {"queue", "mail"},
                              {"task", "send"}}));
      EXPECT_EQ(fields.back().first, "event");
      EXPECT_EQ(fields.back().second, encode_cloud_event_json(*batch[i], "/tests", include_payload));
      // The comparison above uses the encoder's own output, so this search checks separately that
      // the payload is there exactly when it was asked for.
      EXPECT_EQ(fields.back().second.find("\"payload_base64\":\"aGk=\"") != std::string::npos, include_payload);
    }
  }
}

TEST(RedisStreamSink, AShortCapStillAppendsAndTrimsOnlyApproximately) {
  TARVOK_REDIS_TEST_KEYS(keys);
  const std::string stream = keys.key("capped");
  auto sink = build(stream_config(stream, 1), testing::redis_test_url());
  ASSERT_TRUE(sink);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(outcome_text(sink->deliver(testing::started_events(2))), "Delivered");
  }
  RedisConnection conn = keys.connection();
  auto length = conn.run_command(RedisCommand{"XLEN", stream});
  ASSERT_TRUE(length);
  // "~" lets the server trim by whole nodes, so a small stream keeps more than the cap.
  EXPECT_GE(length->integer, 1);
  // Three rounds of two events append six entries, which is the count if the server trims nothing.
  EXPECT_LE(length->integer, 6);
}

TEST(RedisStreamSink, AKeyOfAnotherTypeIsRefusedAndTheNextBatchConnectsAgain) {
  TARVOK_REDIS_TEST_KEYS(keys);
  const std::string stream = keys.key("taken");
  RedisConnection conn = keys.connection();
  // A plain string under the stream's key makes the append fail with WRONGTYPE.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", stream, "a string"}));
  auto sink = build(stream_config(stream), testing::redis_test_url());
  ASSERT_TRUE(sink);
  const std::string refused = outcome_text(sink->deliver(testing::started_events(2)));
  EXPECT_TRUE(refused.starts_with("Rejected: redis refused the batch: WRONGTYPE ")) << refused;
  ASSERT_TRUE(conn.run_command(RedisCommand{"DEL", stream}));
  EXPECT_EQ(outcome_text(sink->deliver(testing::started_events(1))), "Delivered");
  // One entry means that the two refused events were neither stored nor sent again with the later
  // batch.
  EXPECT_EQ(stream_entries(conn, stream).size(), 1u);
}

TEST(RedisStreamSink, ErrorRepliesAreRefusalsUnlessTheServerIsPassingThroughAState) {
  // The leading word of an error reply decides the outcome, and it must match whole: BUSY is
  // retryable while BUSYKEY is rejected. I/O and protocol errors are retryable, and their text
  // also gains the kind and the detail, as in "I/O error - Io: timed out".
  const struct {
    RedisClientError error;
    std::string outcome;
  } cases[] = {
      {{RedisErrorKind::ErrorReply, "WRONGTYPE Operation against a key holding the wrong kind of value", {}},
       "Rejected: redis refused the batch: WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{RedisErrorKind::ErrorReply, "NOAUTH Authentication required.", {}},
       "Rejected: redis refused the batch: NOAUTH Authentication required."},
      {{RedisErrorKind::ErrorReply, "BUSYKEY Target key name already exists.", {}},
       "Rejected: redis refused the batch: BUSYKEY Target key name already exists."},
      {{RedisErrorKind::ErrorReply, "LOADING Redis is loading the dataset in memory", {}},
       "Retryable: redis unavailable: LOADING Redis is loading the dataset in memory"},
      {{RedisErrorKind::ErrorReply, "BUSY Redis is busy running a script.", {}},
       "Retryable: redis unavailable: BUSY Redis is busy running a script."},
      {{RedisErrorKind::ErrorReply, "MASTERDOWN Link with MASTER is down", {}},
       "Retryable: redis unavailable: MASTERDOWN Link with MASTER is down"},
      {{RedisErrorKind::ErrorReply, "TRYAGAIN Multiple keys request during rehashing of slot", {}},
       "Retryable: redis unavailable: TRYAGAIN Multiple keys request during rehashing of slot"},
      {{RedisErrorKind::Io, "I/O error", "timed out"}, "Retryable: redis unavailable: I/O error - Io: timed out"},
      {{RedisErrorKind::Protocol, "protocol error", "bad"},
       "Retryable: redis unavailable: protocol error - Protocol: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(classify_redis_sink_error(c.error)), c.outcome);
}

TEST(RedisStreamSink, AStoppedServerIsRetryableAndTheSinkReconnectsAfterARestart) {
  testing::TempDir dir;
  const std::uint16_t port = testing::free_loopback_port();
  // Both starts use the same port, so the sink's URL still holds after the restart. Saving and the
  // append-only file are turned off, so a restarted server begins empty.
  auto start = [&] {
    return std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                 "--save", "", "--appendonly", "no", "--dir", dir.path().string()},
        port);
  };
  auto server = start();
  if (!server->ok()) GTEST_SKIP() << "redis-server did not start on port " << port;
  const std::string url = fmt::format("redis://127.0.0.1:{}", port);
  auto sink = build(stream_config("events"), url);
  ASSERT_TRUE(sink);
  EXPECT_EQ(outcome_text(sink->deliver(testing::started_events(1))), "Delivered");

  server->stop();
  // The sink still holds a connection from the first delivery, and how a dead connection fails can
  // vary, so only the general prefix is checked. The next attempt has to connect afresh and must
  // report that it could not.
  const std::string down = outcome_text(sink->deliver(testing::started_events(1)));
  EXPECT_TRUE(down.starts_with("Retryable: redis unavailable: ")) << down;
  const std::string still_down = outcome_text(sink->deliver(testing::started_events(1)));
  EXPECT_TRUE(still_down.starts_with("Retryable: redis unavailable: could not connect to 127.0.0.1:")) << still_down;

  // The new process starts before the assignment destroys the old object, so the port must already
  // have been freed by stop().
  server = start();
  ASSERT_TRUE(server->ok());
  EXPECT_EQ(outcome_text(sink->deliver(testing::started_events(2))), "Delivered");
  auto client = RedisClient::open(*parse_redis_url(url), {});
  ASSERT_TRUE(client);
  RedisConnection conn(std::move(*client));
  EXPECT_EQ(stream_entries(conn, "events").size(), 2u);  // the restarted server kept nothing
}

}  // namespace
}  // namespace tarvok::events
