/*
 * Pins the JSON form of metric, replay history and log entries, and the failures their readers
 * report. The first two tests compare written text and send records through encoder and decoder;
 * the reading tests feed handwritten texts to the decoders alone. The readers take an object or an
 * array in field order, and the two forms differ in what may be left out.
 */
#include "job/task_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "job/outcome.hpp"

namespace tarvok {
namespace {

using namespace std::string_literals;
using testing::message_of;

TEST(TaskRecordsJson, WritesTheDocuments) {
  // memory_bytes and succeeded are not set, so the text shows the struct's initial values, 0 and
  // false. The reader has no such default and reports either one as missing.
  MetricEntry m;
  m.id = "m1"s;
  m.task_name = "t"s;
  m.job_id = "j1"s;
  m.wall_time_ns = 150;
  m.recorded_at = 42;
  EXPECT_EQ(encode_metric_entry_json(m),
            R"({"id":"m1","task_name":"t","job_id":"j1","wall_time_ns":150,"memory_bytes":0,"succeeded":false,)"
            R"("recorded_at":42,"namespace":null})");

  ReplayHistoryEntry r;
  r.id = "r"s;
  r.original_job_id = "a"s;
  r.replay_job_id = "b"s;
  r.replayed_at = 1;
  r.original_result = Bytes{0, 255};
  EXPECT_EQ(encode_replay_history_entry_json(r),
            R"({"id":"r","original_job_id":"a","replay_job_id":"b","replayed_at":1,"original_result":[0,255],)"
            R"("replay_result":null,"original_error":null,"replay_error":null})");

  LogEntry l;
  l.id = "l"s;
  l.job_id = "j"s;
  l.task_name = "t"s;
  l.level = "info"s;
  // The message holds a quote, a backslash followed by the letter t, a real tab, the control byte
  // 1f and a two-byte UTF-8 letter. Quote, backslash, tab and control byte are escaped; the letter
  // is copied as it is.
  l.message = "q\"b\\t\t\x1f\xc3\xa9"s;
  l.logged_at = 3;
  // A raw literal would keep hex escapes as plain characters, so the two bytes of the letter sit
  // in an ordinary literal between two raw ones.
  EXPECT_EQ(encode_log_entry_json(l),
            R"({"id":"l","job_id":"j","task_name":"t","level":"info","message":"q\"b\\t\t\u001f)"
            "\xc3\xa9"
            R"(","extra":null,"logged_at":3,"namespace":null})");
}

TEST(TaskRecordsJson, RoundTripsEveryCombinationOfOptionalFields) {
  // Four bits give 16 combinations. The log entry uses bits 0 and 1, the metric entry 2 and 3, and
  // the replay entry all four. Mask 5, for example, sets extra, succeeded, original_result and
  // original_error.
  for (unsigned mask = 0; mask < 16; ++mask) {
    auto bit = [&](unsigned b) { return ((mask >> b) & 1U) != 0; };
    LogEntry l{"l", "j", "t", "warn", "m", std::nullopt, -7, std::nullopt};
    if (bit(0)) l.extra = "{\"k\":1}"s;
    // An empty string must come back as present, not as null.
    if (bit(1)) l.namespace_ = ""s;
    auto lb = decode_log_entry(encode_log_entry_json(l));
    ASSERT_TRUE(lb) << lb.error().display();
    EXPECT_EQ(*lb, l);

    // The limits of int64 must pass through the text exactly; a detour through double would change
    // INT64_MAX.
    MetricEntry m{"m", "t", "j", INT64_MAX, -1, bit(2), INT64_MIN, std::nullopt};
    if (bit(3)) m.namespace_ = "ns"s;
    auto mb = decode_metric_entry(encode_metric_entry_json(m));
    ASSERT_TRUE(mb) << mb.error().display();
    EXPECT_EQ(*mb, m);

    ReplayHistoryEntry r{"r", "a", "b", 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (bit(0)) r.original_result = Bytes{};
    if (bit(1)) r.replay_result = Bytes{9, 0};
    if (bit(2)) r.original_error = ""s;
    if (bit(3)) r.replay_error = "e"s;
    auto rb = decode_replay_history_entry(encode_replay_history_entry_json(r));
    ASSERT_TRUE(rb) << rb.error().display();
    EXPECT_EQ(*rb, r);
  }
}

TEST(TaskRecordsJson, LogEntryReading) {
  const std::string req = R"("id":"l","job_id":"j","task_name":"t","level":"info","message":"m","logged_at":3)";
  struct Case {
    std::string text;
    std::string want;
  };
  // Unknown keys are skipped with whatever is nested in them and may repeat, while job_id may not.
  // A newline after the document is allowed, other text is not. Seven array elements are enough
  // because only namespace comes after logged_at.
  const Case cases[] = {
      {"{" + req + "}", "ok"},
      {"{" + req + R"(,"result":{"a":[1,{"b":null}]},"result":2})", "ok"},
      {"{" + req + R"(,"job_id":"k"})", "duplicate field `job_id`"},
      {R"({"id":"l","job_id":"j","task_name":"t","message":"m","logged_at":3})", "missing field `level`"},
      {"{}", "missing field `id`"},
      {"{" + req + "}\n", "ok"},
      {"{" + req + "}x", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct LogEntry"},
      {R"(["l","j","t","info","m",null,3])", "ok"},
      {R"(["l","j","t","info","m",null,3,"ns"])", "ok"},
      {R"(["l","j","t","info","m",null])", "invalid length 6, expected struct LogEntry with 8 elements"},
      {R"(["l","j","t","info","m",null,3,"ns",1])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_log_entry(c.text)), c.want) << c.text;

  auto bare = decode_log_entry("{" + req + "}");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->extra);
  EXPECT_FALSE(bare->namespace_);
}

TEST(TaskRecordsJson, MetricEntryReading) {
  const std::string head = R"({"id":"m1","task_name":"t","job_id":"j1",)";
  struct Case {
    std::string text;
    std::string want;
  };
  // 9223372036854775808 is one more than INT64_MAX. 1e3 is refused although its value is whole,
  // because the exponent makes it a floating point number, shown as 1000.0.
  const Case cases[] = {
      {head + R"("wall_time_ns":150,"memory_bytes":0,"recorded_at":42})", "missing field `succeeded`"},
      {head + R"("wall_time_ns":150,"succeeded":true,"recorded_at":42})", "missing field `memory_bytes`"},
      {head + R"("wall_time_ns":150,"memory_bytes":0,"succeeded":1,"recorded_at":42})",
       "invalid type: integer `1`, expected a boolean"},
      {head + R"("wall_time_ns":9223372036854775808,"memory_bytes":0,"succeeded":true,"recorded_at":42})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {head + R"("wall_time_ns":1e3,"memory_bytes":0,"succeeded":true,"recorded_at":42})",
       "invalid type: floating point `1000.0`, expected i64"},
      {head + R"("wall_time_ns":"1","memory_bytes":0,"succeeded":true,"recorded_at":42})",
       "invalid type: string \"1\", expected i64"},
      {R"(["m1","t","j1",150,0,false,42])", "ok"},
      {R"(["m1","t","j1",150,0,false])", "invalid length 6, expected struct MetricEntry with 8 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_metric_entry(c.text)), c.want) << c.text;

  auto seven = decode_metric_entry(R"(["m1","t","j1",150,0,false,42])");
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, (MetricEntry{"m1", "t", "j1", 150, 0, false, 42, std::nullopt}));
}

TEST(TaskRecordsJson, ReplayHistoryEntryReading) {
  const std::string req = R"("id":"r","original_job_id":"a","replay_job_id":"b","replayed_at":1)";
  struct Case {
    std::string text;
    std::string want;
  };
  // Bytes are read from numbers of 0 to 255, not from base64 text as in a step document. An object
  // may omit the result and error fields, but an array must hold its eight elements, nulls
  // included, while a metric entry may drop its last.
  const Case cases[] = {
      {"{" + req + "}", "ok"},
      {"{" + req + R"(,"original_result":"AA=="})", "invalid type: string \"AA==\", expected a sequence"},
      {"{" + req + R"(,"replay_result":[1,256]})", "invalid value: integer `256`, expected u8"},
      {"{}", "missing field `id`"},
      {R"(["r","a","b",1,[],null,null,null])", "ok"},
      {R"(["r","a","b",1,[],null,null])", "invalid length 7, expected struct ReplayHistoryEntry with 8 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_replay_history_entry(c.text)), c.want) << c.text;

  auto bare = decode_replay_history_entry("{" + req + "}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (ReplayHistoryEntry{"r", "a", "b", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  auto empty = decode_replay_history_entry(R"(["r","a","b",1,[],null,null,null])");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->original_result, Bytes{});  // present and empty, not absent
}

}  // namespace
}  // namespace tarvok
