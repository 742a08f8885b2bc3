/*
 * Fixes the JSON form of job events sent as CloudEvents, along with the event type names and the
 * timestamp format they rely on. Events come from one helper with a constant id and time, so whole
 * encoded strings can be compared byte for byte. Optional fields are then set or left empty to
 * show what each adds to the data object and to the event id.
 */
#include "events/event.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "util/rfc3339.hpp"

namespace tarvok::events {
namespace {

constexpr const char* kJob = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";

// Fills in only what these events have in common. The namespace and the optional fields stay
// unset, so a test sees exactly what it adds. The time is 2025-01-02T03:04:05.678Z.
JobEvent sample(JobEventType type) {
  JobEvent e;
  e.event_type = type;
  e.job_id = kJob;
  e.queue = "emails";
  e.task = "send_mail";
  e.time_ms = 1735787045678;
  return e;
}

TEST(CloudEvent, FullEventGolden) {
  JobEvent e = sample(JobEventType::Failed);
  e.namespace_ = "acme";
  e.attempt = 2;
  // This is 2 to the power 62, far beyond 32 bits, and it must come out digit for digit. The epoch
  // shows up only in the id, not in the data object.
  e.epoch = 4611686018427387904;
  e.error = "boom \"quoted\"";
  e.timed_out = true;
  e.wake_at_ms = 1735787050000;
  e.wall_time_ns = 1234567;
  e.reason = "why";
  // Includes a zero byte and 0xff, so the payload cannot be treated as text. The first three bytes
  // encode to AP8Q and the last two to aGk=, padded.
  e.payload = Bytes{0x00, 0xff, 0x10, 'h', 'i'};
  // Keys are expected in alphabetical order at both levels. The id joins job id, attempt, epoch
  // and type name with colons.
  EXPECT_EQ(encode_cloud_event_json(e, "/svc", true),
            "{\"data\":{\"attempt\":2,\"error\":\"boom \\\"quoted\\\"\",\"job_id\":\"" + std::string(kJob) +
                "\",\"namespace\":\"acme\",\"payload_base64\":\"AP8QaGk=\",\"queue\":\"emails\",\"reason\":\"why\","
                "\"task\":\"send_mail\",\"timed_out\":true,\"wake_at_ms\":1735787050000,\"wall_time_ns\":1234567},"
                "\"datacontenttype\":\"application/json\",\"id\":\"" +
                kJob +
                ":2:4611686018427387904:job.failed\",\"source\":\"/svc\",\"specversion\":\"1.0\","
                "\"subject\":\"" +
                kJob +
                "\",\"tarvoknamespace\":\"acme\",\"tarvokqueue\":\"emails\",\"tarvoktask\":\"send_mail\","
                "\"time\":\"2025-01-02T03:04:05.678Z\",\"type\":\"org.harnstel.tarvok.job.failed\"}");
}

TEST(CloudEvent, MinimalEventHasNoNullsAndDefaultNamespace) {
  JobEvent e = sample(JobEventType::Cancelled);
  // Zero is a real time and is written as the start of 1970, not left out. The missing attempt and
  // epoch each become "-" in the id.
  e.time_ms = 0;
  EXPECT_EQ(encode_cloud_event_json(e, "/tarvok", false),
            "{\"data\":{\"job_id\":\"" + std::string(kJob) +
                "\",\"namespace\":\"default\",\"queue\":\"emails\",\"task\":\"send_mail\"},"
                "\"datacontenttype\":\"application/json\",\"id\":\"" +
                kJob + ":-:-:job.cancelled\",\"source\":\"/tarvok\",\"specversion\":\"1.0\",\"subject\":\"" + kJob +
                "\",\"tarvoknamespace\":\"default\",\"tarvokqueue\":\"emails\",\"tarvoktask\":\"send_mail\","
                "\"time\":\"1970-01-01T00:00:00.000Z\",\"type\":\"org.harnstel.tarvok.job.cancelled\"}");
}

TEST(CloudEvent, PayloadOnlyWhenAskedFor) {
  struct Case {
    std::optional<Bytes> payload;
    bool include;
    std::optional<std::string> expected;  // payload_base64, absent when nullopt
  };
  // An empty payload and no payload differ: the first gives an empty string, the second no key at
  // all. Without the flag, even a present payload leaves no trace.
  const Case cases[] = {
      {Bytes{'a', 'b', 'c'}, false, std::nullopt},
      {Bytes{'a', 'b', 'c'}, true, "YWJj"},
      {Bytes{}, true, ""},
      {std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    JobEvent e = sample(JobEventType::Started);
    e.payload = c.payload;
    const json::Value v = encode_cloud_event(e, "/tarvok", c.include);
    const json::Value* data = v.find("data");
    ASSERT_NE(data, nullptr);
    const json::Value* p = data->find("payload_base64");
    if (!c.expected) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(*p->as_string(), *c.expected);
    }
  }
}

// A lone "-" stands for a missing number, while "-3" is the number itself, so the two stay
// distinct in the id.
TEST(CloudEvent, NegativeAttemptInIdAndData) {
  JobEvent e = sample(JobEventType::Retrying);
  e.attempt = -3;
  EXPECT_EQ(cloud_event_id(e), std::string(kJob) + ":-3:-:job.retrying");
  EXPECT_EQ(encode_cloud_event(e, "/t", false).find("data")->find("attempt")->as_i64(), -3);
  // Swaps the roles: now the attempt is missing and the epoch is negative, giving `:-:-9:`.
  e.attempt.reset();
  e.epoch = -9;
  EXPECT_EQ(cloud_event_id(e), std::string(kJob) + ":-:-9:job.retrying");
}

TEST(CloudEvent, WithoutPayloadKeepsEverythingElse) {
  JobEvent e = sample(JobEventType::Dead);
  e.reason = "shed";
  e.payload = Bytes{1, 2};
  JobEvent copy = e.without_payload();
  EXPECT_FALSE(copy.payload);
  // With the payload put back, equal encodings show that the copy lost nothing else that is
  // encoded.
  copy.payload = e.payload;
  EXPECT_EQ(encode_cloud_event_json(copy, "/t", true), encode_cloud_event_json(e, "/t", true));
}

TEST(EventType, NamesRoundTripExactly) {
  // Casting the index relies on the enum values running from 0 in the same order as the name
  // table.
  for (std::size_t i = 0; i < kJobEventTypeNames.size(); ++i) {
    const auto t = static_cast<JobEventType>(i);
    EXPECT_EQ(parse_event_type(event_type_name(t)), t);
  }
  // The round trip would still pass if two names were swapped, so one pairing is pinned here.
  EXPECT_EQ(event_type_name(JobEventType::Sleeping), "job.sleeping");
  // Matching is exact: letter case, the "job." prefix and a trailing blank all count.
  for (const char* bad : {"job.Failed", "failed", "job.failed ", ""}) EXPECT_FALSE(parse_event_type(bad)) << bad;
}

TEST(EventType, NewEventStampsTheClock) {
  const JobEvent e = job_event(JobEventType::Enqueued, kJob, "q", "t", std::nullopt);
  // The bound lies in November 2023 in milliseconds. A clock read in seconds would be about a
  // thousand times smaller and fail.
  EXPECT_GT(e.time_ms, 1700000000000);
  EXPECT_FALSE(e.attempt || e.epoch || e.error || e.timed_out || e.wake_at_ms || e.wall_time_ns || e.reason ||
               e.payload);
}

TEST(Rfc3339, Millis) {
  // Times before 1970 round down: -1 is one second before the epoch plus 999 ms. Years past 9999
  // gain a plus sign and years before 0 a minus sign. The two extremes of the 64-bit range fall
  // back to the text for 0.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {1735787045678, "2025-01-02T03:04:05.678Z"},
      {951868799999, "2000-02-29T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "+10000-01-01T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, "-0001-12-31T23:59:59.999Z"},
      {std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_rfc3339_millis(ms), text) << ms;
}

}  // namespace
}  // namespace tarvok::events
