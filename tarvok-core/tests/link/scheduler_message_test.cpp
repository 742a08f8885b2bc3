// Scheduler messages: exact header bytes, the defaulted and absent fields, the array-form rules
// and refusals, and the conversions between a job record and its dispatch frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/job_frame.hpp"
#include "link/scheduler_message.hpp"

namespace tarvok {
namespace {

namespace m = scheduler_message;

// Feeds tables of message values and JSON headers through the scheduler message codec, then checks
// how a Job record turns into a dispatch frame and back. Encoding is compared byte for byte,
// decoding by comparing whole messages, and refusals by their full error text. The codec tests
// need no payload, since a header only carries its length; the frame tests pass the payload bytes
// separately. This constant is the list of tags that ends the unknown-variant errors, kept in one
// place because two refusal cases share it.
const std::string kAllTags = "expected one of `hello_ack`, `job`, `job_steps`, `step_ack`, `cancel`, `shutdown`";

// Each case goes through three steps: encode to the exact header, decode that header as text, and
// decode it as raw bytes. Since the encoded text is compared as a whole, the order of the keys and
// the choice between writing null and leaving a key out are both part of the contract.
TEST(SchedulerMessage, EveryVariantEncodesToExactBytesAndDecodesBack) {
  struct Case {
    SchedulerMessage message;
    std::string header;
  };
  // Empty lists are still written as [], for capabilities as well as disabled_middleware. Metadata
  // travels as a JSON string, not as a nested object, so its quotes and backslashes are escaped
  // once more: the value {"k":"v\n"}, where \n is two characters in the raw literal, becomes
  // "{\"k\":\"v\\n\"}" in the header.
  const std::vector<Case> cases = {
      {m::HelloAck{"prefork", 1, {"lease", "steps"}},
       R"({"type":"hello_ack","scheduler_id":"prefork","protocol_version":1,"capabilities":["lease","steps"]})"},
      {m::HelloAck{"s", 1, {}}, R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1,"capabilities":[]})"},
      // Without namespace and lease: namespace is null, lease is left out.
      {m::Job{"j1", "t", 3, 0, 3, "default", 30000, std::nullopt, {}, std::nullopt, std::nullopt},
       R"({"type":"job","id":"j1","task_name":"t","payload_len":3,"retry_count":0,"max_retries":3,"queue":"default",)"
       R"("timeout_ms":30000,"namespace":null,"disabled_middleware":[],"metadata":null})"},
      {m::Job{"j1", "t", 0, 2, 3, "q", -1, "ns", {"m1", "m2"}, R"({"k":"v\n"})", "L1"},
       R"({"type":"job","id":"j1","task_name":"t","payload_len":0,"retry_count":2,"max_retries":3,"queue":"q",)"
       R"("timeout_ms":-1,"namespace":"ns","disabled_middleware":["m1","m2"],"metadata":"{\"k\":\"v\\n\"}",)"
       R"("lease":"L1"})"},
      {m::JobSteps{"j1", 3}, R"({"type":"job_steps","job_id":"j1","payload_len":3})"},
      // A refusal without a wake-up time: ok and already false, error and failure, no wake_at.
      {m::StepAck{"j1", 2, false, false, std::nullopt, "nope", StepFailureKind::Permanent},
       R"({"type":"step_ack","job_id":"j1","seq":2,"ok":false,"already":false,"error":"nope","failure":"permanent"})"},
      {m::StepAck{"j1", 0, true, true, 5, std::nullopt, std::nullopt},
       R"({"type":"step_ack","job_id":"j1","seq":0,"ok":true,"already":true,"wake_at":5})"},
      {m::StepAck{"j1", 1, false, false, std::nullopt, "later", StepFailureKind::Retryable},
       R"({"type":"step_ack","job_id":"j1","seq":1,"ok":false,"already":false,"error":"later","failure":"retryable"})"},
      {m::Cancel{"j1"}, R"({"type":"cancel","job_id":"j1"})"},
      {m::Shutdown{}, R"({"type":"shutdown"})"},
  };
  for (const auto& c : cases) {
    auto header = encode_scheduler_message(c.message);
    ASSERT_TRUE(header) << c.header;
    EXPECT_EQ(*header, c.header);
    // The added newline checks that white space after the object is accepted. Other text after it
    // is not: the refusal test has a second object there, which gives "trailing characters".
    auto back = decode_scheduler_message(c.header + "\n");
    ASSERT_TRUE(back) << c.header << ": " << back.error().display();
    EXPECT_EQ(*back, c.message) << c.header;
    // The byte view handed to the decoder only borrows this string's storage, so the string has to
    // live until the call returns. This path gets the header without a newline.
    const std::string bytes = c.header;
    auto from_bytes =
        decode_scheduler_message_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(*from_bytes, c.message);
  }
}

// Decoding only: several headers here stand for the same message, so encoding the result would not
// give the input back. Absent optional fields become nullopt, absent lists become empty, and an
// absent already becomes false.
TEST(SchedulerMessage, MissingFieldsTakeTheirDefaults) {
  struct Case {
    std::string header;
    SchedulerMessage want;
  };
  // Keys may come in any order, as the header that starts with lease shows. A failure kind may be
  // a plain string or a one-key object whose value is {} or null. In the array form the first
  // element is the tag and the others are the fields by position; fields at the end may be left
  // out if they have a default. So ["job","j","t",0,0,0,"q",0,null] fills eight fields up to
  // namespace, and the middleware list, metadata and lease take their defaults.
  const std::vector<Case> cases = {
      {R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q",)"
       R"("timeout_ms":0})",
       m::Job{"j", "t", 0, 0, 0, "q", 0, std::nullopt, {}, std::nullopt, std::nullopt}},
      {R"({"lease":null,"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,)"
       R"("queue":"q","timeout_ms":0,"namespace":null,"metadata":null})",
       m::Job{"j", "t", 0, 0, 0, "q", 0, std::nullopt, {}, std::nullopt, std::nullopt}},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":2})", m::HelloAck{"s", 2, {}}},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":true})",
       m::StepAck{"j", 0, true, false, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":false,"failure":{"permanent":{}},"error":null})",
       m::StepAck{"j", 0, false, false, std::nullopt, std::nullopt, StepFailureKind::Permanent}},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":false,"failure":{"superseded":null}})",
       m::StepAck{"j", 0, false, false, std::nullopt, std::nullopt, StepFailureKind::Superseded}},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":false,"failure":null})",
       m::StepAck{"j", 0, false, false, std::nullopt, std::nullopt, std::nullopt}},
      // Shutdown ignores every other key, whatever it holds.
      {R"({"payload_len":9,"type":"shutdown","job_id":[1,{"a":null}],"type_":"x"})", m::Shutdown{}},
      {R"(["shutdown"])", m::Shutdown{}},
      {R"(["cancel","j1"])", m::Cancel{"j1"}},
      {R"(["hello_ack","s",1])", m::HelloAck{"s", 1, {}}},
      {R"(["job","j","t",0,0,0,"q",0,null])",
       m::Job{"j", "t", 0, 0, 0, "q", 0, std::nullopt, {}, std::nullopt, std::nullopt}},
      {R"(["job","j","t",0,0,0,"q",0,"ns",["m"],"{}","L"])", m::Job{"j", "t", 0, 0, 0, "q", 0, "ns", {"m"}, "{}", "L"}},
      {R"(["step_ack","j",1,true])", m::StepAck{"j", 1, true, false, std::nullopt, std::nullopt, std::nullopt}},
      {R"(["step_ack","j",1,false,false,null,"e","retryable"])",
       m::StepAck{"j", 1, false, false, std::nullopt, "e", StepFailureKind::Retryable}},
  };
  for (const auto& c : cases) {
    auto got = decode_scheduler_message(c.header);
    ASSERT_TRUE(got) << c.header << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.header;
  }
}

TEST(SchedulerMessage, RefusedHeadersNameTheirFault) {
  // Ends in a comma so that a case can append its own keys. It leaves out retry_count and
  // payload_len, the two fields the cases vary; every other required field of a job is already
  // there, so the error can come only from what is appended.
  const std::string job_head = R"({"type":"job","id":"j","task_name":"t","queue":"q","timeout_ms":0,"max_retries":0,)";
  struct Case {
    std::string header;
    std::string want;
  };
  // The numbers sit one step outside their range: 2147483648 is one more than an i32 holds,
  // 4294967296 one more than a u32. An explicit null is refused for a list or for already, though
  // leaving the key out is allowed. The lengths in the array errors do not count the tag:
  // ["cancel","j1","x"] has length 2. Errors in the tag or in the JSON itself carry a position,
  // while those about a field do not. In {"type":"HELLO_ACK"} column 19 is the closing quote of
  // the tag, 8 characters of key and colon plus 11 of value.
  const std::vector<Case> cases = {
      {job_head + R"("retry_count":0,"payload_len":-1})", "invalid value: integer `-1`, expected u64"},
      {job_head + R"("retry_count":2147483648,"payload_len":0})", "invalid value: integer `2147483648`, expected i32"},
      {job_head + R"("retry_count":0,"payload_len":0,"disabled_middleware":null})",
       "invalid type: null, expected a sequence"},
      {job_head + R"("retry_count":0})", "missing field `payload_len`"},
      {R"({"type":"job","id":"j"})", "missing field `task_name`"},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1,"capabilities":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":true,"already":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":false,"failure":"Permanent"})",
       "unknown variant `Permanent`, expected one of `retryable`, `permanent`, `superseded`"},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":false,"failure":{"permanent":1}})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":false,"failure":7})",
       "invalid type: integer `7`, expected string or map"},
      {R"({"type":"cancel","job_id":"a","job_id":"b"})", "duplicate field `job_id`"},
      {R"(["cancel","j1","x"])", "invalid length 2, expected struct variant SchedulerMessage::Cancel with 1 element"},
      {R"(["cancel"])", "invalid length 0, expected struct variant SchedulerMessage::Cancel with 1 element"},
      {R"(["job","j","t",0,0,0,"q",0])",
       "invalid length 7, expected struct variant SchedulerMessage::Job with 11 elements"},
      {R"(["job","j","t",0,0,0,"q",0,null,[],null,null,1])",
       "invalid length 12, expected struct variant SchedulerMessage::Job with 11 elements"},
      {R"(["hello_ack","s"])", "invalid length 1, expected struct variant SchedulerMessage::HelloAck with 3 elements"},
      {R"(["job_steps","j"])", "invalid length 1, expected struct variant SchedulerMessage::JobSteps with 2 elements"},
      {R"(["step_ack","j",1])", "invalid length 2, expected struct variant SchedulerMessage::StepAck with 7 elements"},
      {R"(["shutdown",1])", "invalid length 1, expected struct variant SchedulerMessage::Shutdown with 0 elements"},
      {R"({"type":"HELLO_ACK"})", "unknown variant `HELLO_ACK`, " + kAllTags + " at line 1 column 19"},
      {R"({"type":"heartbeat","free_slots":1})", "unknown variant `heartbeat`, " + kAllTags + " at line 1 column 19"},
      {"null", "invalid type: null, expected internally tagged enum SchedulerMessage at line 1 column 4"},
      {R"({"type":"shutdown"} {})", "trailing characters at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto got = decode_scheduler_message(c.header);
    // Has to be fatal: the next line reads error(), which exists only when decoding failed.
    ASSERT_FALSE(got) << c.header;
    EXPECT_EQ(got.error().display(), c.want) << c.header;
  }
}

// The two variants with a payload_len field report it, 4 and 6 here; the control messages tested
// report 0 and so announce no payload.
TEST(SchedulerMessage, PayloadLengthIsThatOfJobAndJobSteps) {
  EXPECT_EQ(scheduler_payload_len(m::Job{"j", "t", 4, 0, 0, "q", 0, {}, {}, {}, {}}), 4u);
  EXPECT_EQ(scheduler_payload_len(m::JobSteps{"j", 6}), 6u);
  EXPECT_EQ(scheduler_payload_len(m::Cancel{"j"}), 0u);
  EXPECT_EQ(scheduler_payload_len(m::Shutdown{}), 0u);
}

TEST(JobFrame, CarriesTheDispatchedFieldsAndComesBackAsARunningJob) {
  // The fields a frame does not carry also get values, such as started_at 12, the result and the
  // error. If one of them leaked through the round trip, the comparison with a mostly fresh Job
  // below would fail.
  const Job job{.id = "j1",
                .queue = "q",
                .task_name = "t",
                .payload = {1, 2, 3},
                .status = JobStatus::Pending,
                .priority = 7,
                .created_at = 10,
                .scheduled_at = 11,
                .started_at = 12,
                .completed_at = 13,
                .retry_count = 2,
                .max_retries = 5,
                .result = Bytes{9},
                .error = "e",
                .timeout_ms = 3000,
                .unique_key = "u",
                .progress = 50,
                .metadata = R"({"a":1})",
                .notes = "[]",
                .cancel_requested = true,
                .expires_at = 14,
                .result_ttl_ms = 15,
                .namespace_ = "ns",
                .has_deps = true,
                .debounce_key = "d",
                .enqueued_by = "w"};
  // The 3 in the frame is the size of the payload {1, 2, 3}; the bytes themselves are not in the
  // frame. The middleware list and the lease are not part of the Job record, so they come in as
  // arguments.
  const auto frame = job_frame_from_job(job, {"mw"}, "L1");
  EXPECT_EQ(frame, (m::Job{"j1", "t", 3, 2, 5, "q", 3000, "ns", {"mw"}, R"({"a":1})", "L1"}));

  // Only the dispatched fields survive; the rest is fixed, the lease dropped.
  Job want;  // every other field as a fresh job has it
  want.id = "j1";
  want.queue = "q";
  want.task_name = "t";
  want.payload = {1, 2, 3};
  // The source job was Pending. The conversion sets Running by itself, since the frame has no
  // status field.
  want.status = JobStatus::Running;
  want.retry_count = 2;
  want.max_retries = 5;
  want.timeout_ms = 3000;
  want.metadata = R"({"a":1})";
  want.namespace_ = "ns";
  // The payload is passed beside the frame because the frame knows only its length.
  auto back = attached_steps_from_job_frame(frame, job.payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, want);

  // A job without namespace or metadata keeps them absent both ways.
  Job bare = job;
  bare.namespace_.reset();
  bare.metadata.reset();
  const auto bare_frame = job_frame_from_job(bare, {}, std::nullopt);
  EXPECT_EQ(bare_frame, (m::Job{"j1", "t", 3, 2, 5, "q", 3000, std::nullopt, {}, std::nullopt, std::nullopt}));
  // The frame still says payload_len 3 while the bytes given are empty. The conversion takes the
  // bytes as they are and does not compare the two, so the job comes back with an empty payload.
  auto bare_back = attached_steps_from_job_frame(bare_frame, {});
  ASSERT_TRUE(bare_back);
  EXPECT_EQ(bare_back->namespace_, std::nullopt);
  EXPECT_EQ(bare_back->metadata, std::nullopt);
  EXPECT_TRUE(bare_back->payload.empty());
}

TEST(JobFrame, ControlFramesDescribeNoJob) {
  // The list holds the five variants other than Job. JobSteps is among them although it has a
  // payload length, so a length alone does not make a frame describe a job. The element type is
  // spelled out so that the different variants convert to one type.
  for (const SchedulerMessage& other :
       std::vector<SchedulerMessage>{m::HelloAck{"s", 1, {}}, m::JobSteps{"j", 0},
                                     m::StepAck{"j", 0, true, false, {}, {}, {}}, m::Cancel{"j"}, m::Shutdown{}}) {
    EXPECT_FALSE(attached_steps_from_job_frame(other, {}));
  }
}

}  // namespace
}  // namespace tarvok
