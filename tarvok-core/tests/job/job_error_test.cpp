/*
 * Checks the JSON form of job errors and dead-letter entries in both directions: exact text on
 * writing, exact messages on refusal, and equality after a round trip. Document constants serve as
 * expected output and also as raw material that cases extend or cut. The reader takes an object
 * with named members or an array with values by position, and the two forms treat left-off values
 * differently. Tables that compare whole displays include line and column, while those using only
 * the message leave the position out.
 */
#include "job/job_error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "job/outcome.hpp"

namespace tarvok {
namespace {

using namespace std::string_literals;
using testing::display_of;
using testing::message_of;

const std::string kJobErrorDoc = R"({"id":"e1","job_id":"j1","attempt":2,"error":"x","failed_at":42})";

// Leaves the optional fields unset, so they are written as null. The payload includes 255, the
// largest value a byte can hold.
DeadJobEntry sample_dead_entry() {
  DeadJobEntry e;
  e.id = "d1"s;
  e.original_job_id = "j1"s;
  e.queue = "q"s;
  e.task_name = "t"s;
  e.payload = {1, 2, 255};
  e.failed_at = 7;
  e.max_retries = 3;
  e.timeout_ms = 300000;
  return e;
}

// Holds all 20 members in the order they are written, with null for absent optionals; no member is
// dropped for being empty or default.
const std::string kDeadDoc =
    R"({"id":"d1","original_job_id":"j1","queue":"q","task_name":"t","payload":[1,2,255],"error":null,)"
    R"("retry_count":0,"failed_at":7,"metadata":null,"notes":null,"priority":0,"max_retries":3,"timeout_ms":300000,)"
    R"("result_ttl_ms":null,"namespace":null,"dlq_retry_count":0,"shed":false,"origin_job_id":null,)"
    R"("job_metadata":null,"enqueued_by":null})";

// The required members of a dead-letter document, to which cases add or from which they drop.
const std::string kDeadRequired =
    R"("id":"d1","original_job_id":"j1","queue":"q","task_name":"t","payload":[1,2,255],"retry_count":0,)"
    R"("failed_at":7,"priority":0,"max_retries":3,"timeout_ms":300000)";

TEST(JobErrorJson, WritesTheDocument) {
  EXPECT_EQ(encode_job_error_json(JobError{"e1", "j1", 2, "x", 42}), kJobErrorDoc);
  // Only the writer's escapes: quote, backslash, short forms, \u00xx; é and / stay as they are.
  EXPECT_EQ(encode_job_error_json(JobError{"e", "j", -3, "a\"b\\c\nd\x01/\xc3\xa9", -1}),
            R"({"id":"e","job_id":"j","attempt":-3,"error":"a\"b\\c\nd\u0001/)"
            "\xc3\xa9"
            R"(","failed_at":-1})");
}

TEST(JobErrorJson, ReadsAndRefuses) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Positions follow from the text. The document is 64 bytes long, so after one leading space and
  // one separating space the stray x stands at column 67. A fifth array value missing is noticed
  // at the closing bracket, column 17, whereas a sixth value is refused at the comma before it,
  // column 20. The attempt 2147483648 is one above the 32-bit maximum, and 1.0 is refused although
  // it has no fractional part.
  const Case cases[] = {
      {kJobErrorDoc, "ok"},
      {kJobErrorDoc + "\n", "ok"},
      {" " + kJobErrorDoc + " x", "trailing characters at line 1 column 67"},
      {R"(["e1","j1",2,"x",42])", "ok"},
      {R"(["e1","j1",2,"x"])", "invalid length 4, expected struct JobError with 5 elements at line 1 column 17"},
      {R"(["e1","j1",2,"x",42,0])", "trailing characters at line 1 column 20"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"("e1")", "invalid type: string \"e1\", expected struct JobError at line 1 column 4"},
      {R"({"id":"e1","id":"e2"})", "duplicate field `id` at line 1 column 16"},
      {R"({"id":"e1","job_id":"j1","attempt":2147483648,"error":"x","failed_at":42})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 45"},
      {R"({"id":"e1","job_id":"j1","attempt":1.0,"error":"x","failed_at":42})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 38"},
      {R"({"id":"e1","job_id":"j1","attempt":2,"error":null,"failed_at":42})",
       "invalid type: null, expected a string at line 1 column 49"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_of(decode_job_error(c.text)), c.want) << c.text;

  // Negative numbers and an empty error text are valid, and the lowest 64-bit time must survive
  // without passing through a floating type.
  auto min = decode_job_error(R"({"id":"e","job_id":"j","attempt":-1,"error":"","failed_at":-9223372036854775808})");
  ASSERT_TRUE(min) << min.error().display();
  EXPECT_EQ(min->attempt, -1);
  EXPECT_EQ(min->failed_at, INT64_MIN);
}

TEST(DeadJobEntryJson, WritesEveryMemberInOrder) {
  EXPECT_EQ(encode_dead_job_entry_json(sample_dead_entry()), kDeadDoc);
  DeadJobEntry shed = sample_dead_entry();
  // An empty payload is written as an empty array, not as null.
  shed.payload = {};
  // Metadata is carried as a string that happens to contain JSON, so its quotes are escaped and it
  // is not nested as an object.
  shed.metadata = R"({"shed":"quota"})";
  shed.shed = true;
  const std::string doc = encode_dead_job_entry_json(shed);
  EXPECT_NE(doc.find(R"("payload":[],)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("metadata":"{\"shed\":\"quota\"}")"), std::string::npos) << doc;
}

TEST(DeadJobEntryJson, RoundTripsEveryCombinationOfOptionalFields) {
  // Each of the 8 bits switches one optional field, giving 256 combinations. Mask 5, for example,
  // sets error and notes, makes the retry count 5 % 3 = 2 and, being odd, sets shed.
  for (unsigned mask = 0; mask < 256; ++mask) {
    DeadJobEntry e = sample_dead_entry();
    auto bit = [&](unsigned b) { return (mask >> b) & 1U; };
    if (bit(0)) e.error = "boom";
    if (bit(1)) e.metadata = R"({"a":1})";
    // An empty string is a set value and has to come back as such, not as absent.
    if (bit(2)) e.notes = "";
    if (bit(3)) e.result_ttl_ms = -5;
    if (bit(4)) e.namespace_ = "ns";
    if (bit(5)) e.origin_job_id = "j0";
    if (bit(6)) e.job_metadata = "{}";
    if (bit(7)) e.enqueued_by = "me";
    e.dlq_retry_count = static_cast<std::int32_t>(mask % 3);
    e.shed = mask % 2 == 1;
    auto back = decode_dead_job_entry(encode_dead_job_entry_json(e));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, e) << mask;
  }
}

TEST(DeadJobEntryJson, DefaultsApplyOnlyToMissingKeys) {
  // The unknown key appears twice with different types. Unknown members are skipped, nested
  // content included, and the duplicate rule does not apply to them.
  auto e = decode_dead_job_entry("{" + kDeadRequired + ",\"topic\":[{\"x\":[]}],\"topic\":1}");
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->dlq_retry_count, 0);
  EXPECT_FALSE(e->shed);
  EXPECT_FALSE(e->error || e->metadata || e->notes || e->result_ttl_ms || e->namespace_ || e->origin_job_id ||
               e->job_metadata || e->enqueued_by);

  struct Case {
    std::string members;
    std::string want;
  };
  // A default stands in for a key that is absent; an explicit null is a value of the wrong type.
  // In the last row the repeated payload is also a string, yet the duplicate is what gets
  // reported, because the key is refused before its value is read.
  const Case cases[] = {
      {R"(,"dlq_retry_count":null)", "invalid type: null, expected i32"},
      {R"(,"shed":null)", "invalid type: null, expected a boolean"},
      {R"(,"dlq_retry_count":4,"shed":true)", "ok"},
      {R"(,"payload":"AQI=")", "duplicate field `payload`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(decode_dead_job_entry("{" + kDeadRequired + c.members + "}")), c.want) << c.members;
  }
}

TEST(DeadJobEntryJson, RefusesMissingKeysAndBadValues) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The head and tail hold the required members except the payload, so each row built from them
  // varies that one value.
  const std::string head = R"({"id":"d1","original_job_id":"j1","queue":"q","task_name":"t",)";
  const std::string tail = R"("retry_count":0,"failed_at":7,"priority":0,"max_retries":3,"timeout_ms":300000})";
  const Case cases[] = {
      {"{}", "missing field `id`"},
      {R"({"id":"d1","original_job_id":"j1","queue":"q","task_name":"t","payload":[],"retry_count":0,)"
       R"("failed_at":7,"priority":0,"max_retries":3})",
       "missing field `timeout_ms`"},
      {head + R"("payload":"AQI=",)" + tail, "invalid type: string \"AQI=\", expected a sequence"},
      {head + R"("payload":[256],)" + tail, "invalid value: integer `256`, expected u8"},
      {head + R"("payload":[-1],)" + tail, "invalid value: integer `-1`, expected u8"},
      {head + R"("payload":[0],)" + tail, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_dead_job_entry(c.text)), c.want) << c.text;
}

TEST(DeadJobEntryJson, ArrayFormLengths) {
  // Values stand in member order. The first 20 fill the entry and the last one is surplus, there
  // only for the length 21 case.
  const std::string values[] = {R"("d1")", R"("j1")", R"("q")", R"("t")", "[1]",  "null",   "0",
                                "7",       "null",    "null",   "0",      "3",    "300000", "null",
                                "null",    "2",       "true",   "null",   "null", "null",   "0"};
  auto array_of = [&](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + values[i];
    return out + "]";
  };
  struct Case {
    std::size_t n;
    std::string want;
  };
  // A value may be left off only if its position has a default. Nine values end before notes,
  // which is filled in, so the reader stops at the missing priority and reports length 10.
  // Thirteen values end after timeout_ms and fail, since result_ttl_ms has no default here. From
  // 14 on, everything still missing can be filled.
  const Case cases[] = {
      {0, "invalid length 0, expected struct DeadJobEntry with 20 elements"},
      {9, "invalid length 10, expected struct DeadJobEntry with 20 elements"},  // `notes` may be left off
      {10, "invalid length 10, expected struct DeadJobEntry with 20 elements"},
      {13, "invalid length 13, expected struct DeadJobEntry with 20 elements"},
      {14, "ok"},
      {17, "ok"},
      {20, "ok"},
      {21, "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_dead_job_entry(array_of(c.n))), c.want) << c.n;

  auto short_form = decode_dead_job_entry(array_of(14));
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->dlq_retry_count, 0);
  EXPECT_FALSE(short_form->shed);
  // Seventeen values reach just past dlq_retry_count and shed, so the given 2 and true must
  // replace the defaults seen in the short form.
  auto full = decode_dead_job_entry(array_of(17));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->dlq_retry_count, 2);
  EXPECT_TRUE(full->shed);
}

}  // namespace
}  // namespace tarvok
