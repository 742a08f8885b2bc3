/*
 * Pins the JSON form of a retention configuration with its nested windows, and the setting key
 * derived from a namespace. Encoded text must decode to an equal value, while
 * write_retention_windows adds only the inner object to a writer the caller has already opened.
 * Unset windows are written as null, and the reader accepts both null and a missing key for them.
 */
#include "job/retention.hpp"

#include <gtest/gtest.h>

#include <string>

#include "job/outcome.hpp"
#include "json/writer.hpp"

namespace tarvok {
namespace {

using testing::message_of;

TEST(RetentionJson, WritesTheDocument) {
  // The windows are in milliseconds: 604800000 is 7 days, 2592000000 is 30 and 259200000 is 3.
  // They follow the order of the written keys, so the 3 days belong to the task logs.
  RetentionConfig defaults{true, true, "default", 1700000000000,
                           EffectiveRetention{604800000, 2592000000, 259200000, 604800000, 604800000}};
  EXPECT_EQ(encode_retention_config_json(defaults),
            R"({"enabled":true,"defaulted":true,"namespace":"default","reported_at":1700000000000,)"
            R"("windows":{"archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":2592000000,)"
            R"("task_logs_ttl_ms":259200000,"task_metrics_ttl_ms":604800000,"job_errors_ttl_ms":604800000}})");

  RetentionConfig off{false, false, "ns", 5, EffectiveRetention{}};
  EXPECT_EQ(encode_retention_config_json(off),
            R"({"enabled":false,"defaulted":false,"namespace":"ns","reported_at":5,)"
            R"("windows":{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,)"
            R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");

  // The windows writer appends one value into a document being written.
  json::Writer w;
  w.begin_array();
  w.integer(1);
  // The caller opens and closes the array but writes no comma; the one after 1 has to appear by
  // itself. A window of 0 is a value and must not be written as null.
  write_retention_windows(EffectiveRetention{std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt}, w);
  w.end_array();
  EXPECT_EQ(w.str(), R"([1,{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":0,"task_logs_ttl_ms":null,)"
                     R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}])");
}

TEST(RetentionJson, Reading) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The windows object is required and may not be null, but it may be empty. namespace must be a
  // string here, although effective_retention_setting_key accepts an absent one.
  const Case cases[] = {
      {R"({"enabled":true,"defaulted":false,"namespace":"n","reported_at":1,"windows":{}})", "ok"},
      {R"({"enabled":true,"defaulted":false,"namespace":"n","reported_at":1,"windows":{"task_logs_ttl_ms":null}})",
       "ok"},
      {R"({"enabled":true,"defaulted":false,"namespace":"n","reported_at":1})", "missing field `windows`"},
      {R"({"defaulted":false,"namespace":"n","reported_at":1,"windows":{}})", "missing field `enabled`"},
      {R"({"enabled":true,"defaulted":false,"namespace":null,"reported_at":1,"windows":{}})",
       "invalid type: null, expected a string"},
      {R"({"enabled":true,"defaulted":false,"namespace":"n","reported_at":1,"windows":null})",
       "invalid type: null, expected struct EffectiveRetention"},
      {R"({"enabled":true,"defaulted":false,"namespace":"n","reported_at":1,"windows":{"job_errors_ttl_ms":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_retention_config(c.text)), c.want) << c.text;

  for (const auto& config :
       {RetentionConfig{true, false, "n", -1, EffectiveRetention{1, std::nullopt, 3, std::nullopt, 5}},
        RetentionConfig{false, true, "", 0, EffectiveRetention{}}}) {
    auto back = decode_retention_config(encode_retention_config_json(config));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, config);
  }
}

TEST(RetentionJson, SettingKey) {
  EXPECT_EQ(effective_retention_setting_key(std::nullopt), "retention:effective:default");
  // The number is the length of the name that follows: "tenant-a" has 8 characters.
  EXPECT_EQ(effective_retention_setting_key("tenant-a"), "retention:effective:ns:8:tenant-a");
  // A namespace named "default" is not the absent namespace.
  EXPECT_EQ(effective_retention_setting_key("default"), "retention:effective:ns:7:default");
}

}  // namespace
}  // namespace tarvok
