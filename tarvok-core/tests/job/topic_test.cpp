/*
 * Pins the JSON forms of TopicEntry and SubEntry. Texts go through the decode functions, and
 * message_of turns each result into "ok" or the bare failure message, which the tables compare
 * without a position. Both records read from an object, matched by key, or from an array, matched
 * by position, and are written back as an object with its keys in a fixed order. The exact texts
 * matter as much as the values, since a changed word or key order fails here.
 */
#include "job/topic.hpp"

#include <gtest/gtest.h>

#include <string>

#include "job/outcome.hpp"
#include "json/writer.hpp"

namespace tarvok {
namespace {

using namespace std::string_literals;
using testing::message_of;

constexpr auto kNone = std::nullopt;

TEST(TopicJson, TopicEntry) {
  auto t = decode_topic_entry(R"({"created_at":7,"mode":"log"})");
  ASSERT_TRUE(t);
  // The input names created_at first, yet the value lands in the third member and is written last:
  // keys decide on reading, the record's own order on writing.
  EXPECT_EQ(*t, (TopicEntry{"log", kNone, 7}));
  json::Writer w;
  serialize_topic_entry(w, *t);
  EXPECT_EQ(w.str(), R"({"mode":"log","retention_ms":null,"created_at":7})");

  struct Case {
    std::string text;
    std::string want;
  };
  // A whole number spelled 1.0 is still refused for an i64. In the array form a null must hold the
  // place of retention_ms, so ["log",null] stops one short of created_at.
  const Case cases[] = {
      {"{}", "missing field `mode`"},
      {R"({"mode":"log"})", "missing field `created_at`"},
      {R"({"mode":"log","created_at":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"mode":"log","created_at":"1"})", "invalid type: string \"1\", expected i64"},
      {R"(["log",null,1])", "ok"},
      {R"(["log",null])", "invalid length 2, expected struct TopicEntry with 3 elements"},
      {R"({"mode":"log","created_at":1} {})", "trailing characters"},
      {" {\"mode\":\"log\",\"created_at\":1}\n \n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_topic_entry(c.text)), c.want) << c.text;
}

TEST(TopicJson, SubEntryWritesAndRoundTrips) {
  const SubEntry fresh{"orders", "audit", "t", "default", true, true, kNone, 9, kNone, kNone, kNone, "fanout", kNone};
  EXPECT_EQ(encode_sub_entry_json(fresh),
            R"({"topic":"orders","subscription_name":"audit","task_name":"t","queue":"default","active":true,)"
            R"("durable":true,"owner_worker_id":null,"created_at":9,"priority":null,"max_retries":null,)"
            R"("timeout_ms":null,"mode":"fanout","cursor":null})");

  // Values here differ from the defaults where they can: INT32_MIN and a negative created_at test
  // the signs, "log" replaces "fanout", and the empty cursor must not collapse into null.
  const SubEntry full{"o", "s", "t", "q", false, false, "w1", -1, INT32_MIN, 3, 1000, "log", ""};
  auto back = decode_sub_entry(encode_sub_entry_json(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  EXPECT_EQ(back->cursor, ""s);  // empty, not absent
}

TEST(TopicJson, SubEntryReading) {
  // The object's body without braces, so that a case can append one more key. It leaves out
  // owner_worker_id, which may be absent.
  const std::string req =
      R"("topic":"o","subscription_name":"s","task_name":"t","queue":"q","active":true,"durable":false,)"
      R"("created_at":1)";
  struct Case {
    std::string text;
    std::string want;
  };
  // Leaving mode out is fine but null is not. The second `active` holds a string, yet the
  // duplicate is reported rather than the wrong type. Arrays are positional: without the null at
  // index 6, the 1 meant for created_at is read as owner_worker_id, and a fourteenth element is
  // surplus.
  const Case cases[] = {
      {"{" + req + "}", "ok"},
      {"{" + req + R"(,"mode":null})", "invalid type: null, expected a string"},
      {"{" + req + R"(,"priority":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"{" + req + R"(,"priority":-2147483648})", "ok"},
      {"{" + req + R"(,"active":"true"})", "duplicate field `active`"},
      {R"({"subscription_name":"s","task_name":"t","active":true,"durable":false,"created_at":1})",
       "missing field `topic`"},
      {R"({"topic":"o","subscription_name":"s","task_name":"t","queue":"q","active":1,"durable":false,)"
       R"("created_at":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["o","s","t","q",true,false,null,1])", "ok"},
      {R"(["o","s","t","q",true,false,1])", "invalid type: integer `1`, expected a string"},
      {R"(["o","s","t","q",true,false])", "invalid length 6, expected struct SubEntry with 13 elements"},
      {R"(["o","s","t","q",true,false,null,1,null,null,null,"log",null,0])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_sub_entry(c.text)), c.want) << c.text;

  // Both forms must fill the same defaults. The `mode` nested inside `extra` must not leak out, so
  // mode stays "fanout".
  const SubEntry defaults{"o", "s", "t", "q", true, false, kNone, 1, kNone, kNone, kNone, "fanout", kNone};
  for (const std::string& text :
       {"{" + req + R"(,"extra":{"mode":"log"}})", std::string(R"(["o","s","t","q",true,false,null,1])")}) {
    auto s = decode_sub_entry(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(*s, defaults) << text;
    // The skipped key is gone when the record is written back.
    EXPECT_EQ(encode_sub_entry_json(*s).find("extra"), std::string::npos);
  }
}

TEST(TopicJson, SubEntryFieldNumbers) {
  // Field numbers count from zero in the order of the array form, and the match is case-sensitive.
  EXPECT_EQ(visit_sub_entry_field("topic"), 0U);
  EXPECT_EQ(visit_sub_entry_field("created_at"), 7U);
  EXPECT_EQ(visit_sub_entry_field("cursor"), 12U);
  EXPECT_EQ(visit_sub_entry_field("Topic"), kNone);
  EXPECT_EQ(default_subscription_mode(), "fanout");
}

}  // namespace
}  // namespace tarvok
