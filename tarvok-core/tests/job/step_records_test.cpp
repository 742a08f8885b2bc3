/*
 * Pins how step kinds, snapshot entries, step documents, failure kinds and frame preambles are
 * read, and the text written for snapshots and step documents. Tables pair an input with a
 * readable form of the decoded value or the exact failure text, so one comparison covers both
 * outcomes. Step results travel as base64 inside JSON, so the messages of the strict base64
 * decoder return in the step document cases. Failure kinds are read from an already parsed
 * json::Value, and their messages carry no position.
 */
#include "job/step_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/frame_preamble.hpp"
#include "job/outcome.hpp"
#include "job/step_failure_kind.hpp"
#include "job/step_kind.hpp"
#include "json/value.hpp"
#include "util/base64.hpp"

namespace tarvok {
namespace {

using testing::message_of;

constexpr auto kNone = std::nullopt;

TEST(StepKindJson, NamesAndForms) {
  struct Case {
    std::string text;
    std::string want;  // "run", "sleep" or the failure
  };
  // A kind is accepted as a bare name or as an object with that name and a null value. Names are
  // case-sensitive. A null, a number or an array gives "expected value" and not a type error.
  const Case cases[] = {
      {R"("run")", "run"},
      {R"("sleep")", "sleep"},
      {R"({"sleep":null})", "sleep"},
      {R"("Sleep")", "unknown variant `Sleep`, expected `run` or `sleep`"},
      {R"({"sleep":1})", "invalid type: integer `1`, expected null"},
      {"null", "expected value"},
      {"0", "expected value"},
      {"[]", "expected value"},
  };
  for (const auto& c : cases) {
    auto k = decode_step_kind(c.text);
    EXPECT_EQ(k ? std::string(step_kind_name(*k)) : k.error().message, c.want) << c.text;
  }
}

TEST(SnapshotEntryJson, WritesAndReadsBack) {
  const SnapshotEntry run{0, "fetch#0", StepKind::Run, 12, kNone, 100};
  const SnapshotEntry sleep{1, "nap:k", StepKind::Sleep, kNone, 5000, 101};
  const SnapshotEntry bare{2, "x#1", StepKind::Run, kNone, kNone, 102};
  EXPECT_EQ(encode_snapshot_list({}), "[]");
  const std::vector<SnapshotEntry> entries = {run, sleep, bare};
  const std::string line = encode_snapshot_list(entries);
  EXPECT_EQ(line, R"([{"seq":0,"step_key":"fetch#0","kind":"run","result_len":12,"wake_at":null,"created_at":100},)"
                  R"({"seq":1,"step_key":"nap:k","kind":"sleep","result_len":null,"wake_at":5000,"created_at":101},)"
                  R"({"seq":2,"step_key":"x#1","kind":"run","result_len":null,"wake_at":null,"created_at":102}])");
  auto back = decode_snapshot_list(line);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, entries);
}

TEST(SnapshotEntryJson, Reading) {
  struct Case {
    std::string text;
    std::string want;
  };
  // result_len and wake_at are optional in an object, yet an array needs its full six elements
  // because created_at, which is required, comes last. A quoted "3" is not converted to a number.
  const Case cases[] = {
      {R"({"seq":0,"step_key":"a","kind":"run","created_at":1})", "ok"},
      {R"({"seq":0,"step_key":"a","kind":{"sleep":null},"created_at":1,"wake_at":null})", "ok"},
      {R"({"seq":0,"step_key":"a","kind":"run"})", "missing field `created_at`"},
      {R"({"step_key":"a","created_at":1})", "missing field `seq`"},
      {R"({"seq":0,"step_key":"a","kind":"Sleep","created_at":1})",
       "unknown variant `Sleep`, expected `run` or `sleep`"},
      {R"({"seq":0,"step_key":"a","kind":"run","created_at":1,"result_len":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"seq":0,"step_key":"a","kind":"run","created_at":1,"result_len":"3"})",
       "invalid type: string \"3\", expected u64"},
      {R"({"seq":0,"step_key":"a","kind":"run","created_at":1,"seq":1})", "duplicate field `seq`"},
      {R"([0,"a","run",null,null,1])", "ok"},
      {R"([0,"a","run",null,null])", "invalid length 5, expected struct SnapshotEntry with 6 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct SnapshotEntry"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_snapshot_entry(c.text)), c.want) << c.text;

  auto sleep = decode_snapshot_entry(R"({"seq":0,"step_key":"a","kind":{"sleep":null},"created_at":1})");
  ASSERT_TRUE(sleep);
  EXPECT_EQ(sleep->kind, StepKind::Sleep);

  EXPECT_EQ(message_of(decode_snapshot_list(R"({"seq":0})")), "invalid type: map, expected a sequence");
  // Elements in array and object form may share a list. One bad element fails the whole list, and
  // the message is the element's own.
  EXPECT_EQ(message_of(decode_snapshot_list(R"([[0,"a","run",null,null,1],{"seq":1}])")), "missing field `step_key`");
  EXPECT_EQ(message_of(decode_snapshot_list("[] []")), "trailing characters");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    std::string want;  // the decoded bytes as text, or the failure
  };
  // A symbol outside the alphabet is reported before a bad length: the text ending in a newline
  // has 5 characters, but code 10 is what gets named. The - and _ of the URL-safe alphabet are
  // refused. Two symbols carry 12 bits for one 8-bit byte, so the low four bits of the second must
  // be zero: g is 32 (100000) and passes, h is 33 (100001) and fails. As a third symbol the low
  // two bits must be zero: 8 is 60 (111100) and passes, 9 is 61 (111101) and fails.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zm9v\n", "invalid base64 symbol 10 at offset 4"},
      {"Zm 9v", "invalid base64 symbol 32 at offset 2"},
      {"-_-_", "invalid base64 symbol 45 at offset 0"},
      {"Zg", "invalid base64 length 2"},
      {"Zm8", "invalid base64 length 3"},
      {"Zg=", "invalid base64 length 3"},
      {"Z===", "invalid base64 padding at offset 1"},
      {"Zg==Zg==", "invalid base64 padding at offset 2"},
      {"Z=g=", "invalid base64 padding at offset 1"},
      {"Zh==", "invalid base64 last symbol h at offset 1"},  // low bits of "h" carry no data
      {"Zm9=", "invalid base64 last symbol 9 at offset 2"},
  };
  for (const auto& c : cases) {
    auto b = base64_decode_strict(c.text);
    EXPECT_EQ(b ? std::string(b->begin(), b->end()) : b.error(), c.want) << c.text;
  }
  // Lengths 0 to 6 reach each remainder by 3 at least twice, and so cover no padding, two signs
  // and one sign.
  for (std::size_t n = 0; n < 7; ++n) {
    Bytes bytes;
    // The sum passes 255 at i = 3 (240 + 21 = 261), and the cast wraps it to 5.
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(0xF0 + i * 7));
    auto back = base64_decode_strict(base64_encode(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
  }
  // The 16 bits split into 62, 63 and, with two zero bits added, 60, which gives +, / and 8; one =
  // fills the group.
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(StepDocJson, WritesAndReads) {
  const StepDoc run{"fetch#0", "run", Bytes{'h', 'i'}, kNone};
  EXPECT_EQ(encode_step_doc(run), R"({"step_key":"fetch#0","kind":"run","result":"aGk=","wake_at":null})");
  const StepDoc sleep{"nap#0", "sleep", kNone, 9};
  EXPECT_EQ(encode_step_doc(sleep), R"({"step_key":"nap#0","kind":"sleep","result":null,"wake_at":9})");
  // kind is plain text here, unlike in SnapshotEntry, so "anything" must survive. The empty result
  // must not come back as null.
  for (const auto& doc : {run, sleep, StepDoc{"e", "anything", Bytes{}, -1}}) {
    auto back = decode_step_doc(encode_step_doc(doc));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, doc);
  }

  struct Case {
    std::string text;
    std::string want;
  };
  // result must be present but may be null, while wake_at may be left out of an object. An array
  // needs its four elements, so leaving off wake_at fails there. The newline in one result is a
  // JSON escape that is resolved before the base64 is decoded, hence symbol 10 at offset 4.
  const Case cases[] = {
      {R"({"step_key":"k","kind":"run","result":null})", "ok"},
      {R"({"step_key":"k","kind":"run","result":""})", "ok"},
      {R"({"step_key":"k","kind":"run"})", "missing field `result`"},
      {R"({"kind":"run"})", "missing field `step_key`"},
      {R"({"step_key":"k","kind":"run","result":"aGk=\n"})", "invalid base64 symbol 10 at offset 4"},
      {R"({"step_key":"k","kind":"run","result":"aGk"})", "invalid base64 length 3"},
      {R"({"step_key":"k","kind":"run","result":"-_8="})", "invalid base64 symbol 45 at offset 0"},
      {R"({"step_key":"k","kind":"run","result":[1]})", "invalid type: sequence, expected a string"},
      {R"({"step_key":"k","kind":"run","result":null,"result":null})", "duplicate field `result`"},
      {R"({"step_key":"k","kind":7,"result":null})", "invalid type: integer `7`, expected a string"},
      {R"(["k","run",null,null])", "ok"},
      {R"(["k","run",null])", "invalid length 3, expected struct StepDoc with 4 elements"},
      {R"(["k","run",null,null,1])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_step_doc(c.text)), c.want) << c.text;

  auto none = decode_step_doc(R"({"step_key":"k","kind":"run","result":null})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->result, kNone);
  auto empty = decode_step_doc(R"({"step_key":"k","kind":"run","result":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->result, Bytes{});
  // The decoder's message is placed at the end of the offending string.
  EXPECT_EQ(decode_step_doc(R"({"step_key":"k","kind":"run","result":"aGk"})").error().display(),
            "invalid base64 length 3 at line 1 column 43");
}

TEST(StepFailureKindJson, FromBufferedValues) {
  struct Case {
    std::string text;
    std::string want;  // the kind's name or the failure
  };
  // The value beside a name may be null or an empty object, but not a filled one. An object must
  // hold exactly one name, so two valid names are refused as a whole.
  const Case cases[] = {
      {R"("retryable")", "retryable"},
      {R"("superseded")", "superseded"},
      {R"({"permanent":null})", "permanent"},
      {R"({"permanent":{}})", "permanent"},
      {R"({"permanent":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"permanent":{"a":1}})", "invalid type: map, expected unit variant"},
      {R"("Permanent")", "unknown variant `Permanent`, expected one of `retryable`, `permanent`, `superseded`"},
      {R"({"lost":null})", "unknown variant `lost`, expected one of `retryable`, `permanent`, `superseded`"},
      {R"({"permanent":null,"retryable":null})", "invalid type: map, expected enum StepFailureKind"},
      {"1", "invalid type: integer `1`, expected enum StepFailureKind"},
      {"null", "invalid type: null, expected enum StepFailureKind"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_value(c.text);
    ASSERT_TRUE(v) << c.text;
    auto k = deserialize_step_failure_kind(*v);
    EXPECT_EQ(k ? std::string(step_failure_kind_name(*k)) : k.error().display(), c.want) << c.text;
  }
}

TEST(StepFailureKindJson, VariantParts) {
  struct Case {
    json::Value variant;
    std::string want;
  };
  // A variant may be given by name or by index: 0 is retryable and 2 is superseded. 3 is past the
  // end of the three variants and fails by range, while -1 fails by type, as something that cannot
  // be an index.
  const Case cases[] = {
      {json::Value("permanent"), "permanent"},
      {json::Value(0), "retryable"},
      {json::Value(2), "superseded"},
      {json::Value(3), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {json::Value(-1), "invalid type: integer `-1`, expected variant identifier"},
      {json::Value(true), "invalid type: boolean `true`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    // A 7 would be refused as the value of a whole failure kind, but this call only splits the
    // kind from its value and does not check the latter.
    auto k = content_to_step_failure_kind(c.variant, json::Value(7));
    EXPECT_EQ(k ? std::string(step_failure_kind_name(k->kind)) : k.error().message, c.want) << c.want;
    if (k) {
      EXPECT_EQ(k->value, json::Value(7));  // handed back untouched
    }
  }

  const std::uint8_t superseded[] = {'s', 'u', 'p', 'e', 'r', 's', 'e', 'd', 'e', 'd'};
  EXPECT_EQ(visit_step_failure_kind(superseded), StepFailureKind::Superseded);
  // 0xff cannot occur in UTF-8, and 0xe2 0x82 starts a three-byte character that breaks off. Each
  // becomes one U+FFFD, written EF BF BD, so the cut-off pair gives a single replacement and not
  // two.
  const std::uint8_t bad[] = {'p', 0xff, 'x', 0xe2, 0x82};
  EXPECT_EQ(visit_step_failure_kind(bad).error().message,
            "unknown variant `p\xEF\xBF\xBDx\xEF\xBF\xBD`, expected one of `retryable`, `permanent`, `superseded`");
}

TEST(FramePreambleJson, Reading) {
  struct Case {
    std::string text;
    std::string want;  // "type/len" (len "-" when absent) or the failure
  };
  // payload_len, extra_len and result_len name one field, so two of them together are a duplicate
  // even if the first is null, and the message says payload_len whichever was written. Unknown
  // keys may repeat. Column 41 is the colon after the second name; a missing type is found at the
  // closing brace, column 17. An array may leave off the length but not the type.
  const Case cases[] = {
      {R"({"type":"telemetry","extra_len":12,"junk":[1,[2]],"junk":{}})", "telemetry/12"},
      {R"({"type":"telemetry"})", "telemetry/-"},
      {R"({"payload_len":null,"type":"x"})", "x/-"},
      {R"({"type":"x","result_len":67108865})", "x/67108865"},
      {R"({"type":"x","payload_len":1,"result_len":1})", "duplicate field `payload_len` at line 1 column 41"},
      {R"({"type":"x","extra_len":null,"payload_len":1})", "duplicate field `payload_len` at line 1 column 43"},
      {R"({"type":"x","type":"y"})", "duplicate field `type` at line 1 column 19"},
      {R"({"payload_len":1})", "missing field `type` at line 1 column 17"},
      {R"({"type":"x","payload_len":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"type":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"(["x"])", "x/-"},
      {R"(["x",5])", "x/5"},
      {R"([])", "invalid length 0, expected struct FramePreamble with 2 elements at line 1 column 2"},
      {R"(["x",5,6])", "trailing characters at line 1 column 7"},
      {R"("x")", "invalid type: string \"x\", expected struct FramePreamble at line 1 column 3"},
      {R"({"type":"x"} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto p = decode_frame_preamble(c.text);
    // An absent length shows as "-", which keeps it apart from a length of 0.
    const std::string got =
        p ? p->type + "/" + (p->payload_len ? std::to_string(*p->payload_len) : "-") : p.error().display();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(FramePreambleJson, SchedulerMessageTypes) {
  EXPECT_EQ(visit_scheduler_message_type("hello_ack"), SchedulerMessageType::HelloAck);
  EXPECT_EQ(visit_scheduler_message_type("step_ack"), SchedulerMessageType::StepAck);
  EXPECT_EQ(visit_scheduler_message_type("shutdown"), SchedulerMessageType::Shutdown);
  EXPECT_EQ(scheduler_message_type_name(SchedulerMessageType::JobSteps), "job_steps");
  // The input is a bare name and not JSON text, so even display gives no position.
  EXPECT_EQ(visit_scheduler_message_type("telemetry").error().display(),
            "unknown variant `telemetry`, expected one of `hello_ack`, `job`, `job_steps`, `step_ack`, `cancel`, "
            "`shutdown`");
}

}  // namespace
}  // namespace tarvok
