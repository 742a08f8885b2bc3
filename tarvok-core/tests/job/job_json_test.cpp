/*
 * Fixes how a Job is read from and written to JSON: accepted forms, refusal texts with their
 * positions, member order, and equality after a round trip. Most cases start from one string of
 * required members, which they extend, cut or patch, and then compare either the displayed outcome
 * or a whole Job. The array form has its own tests because there position, not name, decides which
 * field a value fills. Status code and name conversions and the independence of cloned jobs are
 * covered at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/job.hpp"

namespace tarvok {
namespace {

// The twelve required members, in field order; cases append or replace members.
const std::string kRequired =
    R"("id":"j1","queue":"q","task_name":"t","payload":[1,2,255],"status":"Pending","priority":0,)"
    R"("created_at":10,"scheduled_at":20,"retry_count":0,"max_retries":3,"timeout_ms":300000,)"
    R"("cancel_requested":false)";

// The extra text goes in verbatim behind the last required member, so it must begin with its own
// comma.
std::string doc(const std::string& extra = "") {
  return "{" + kRequired + extra + "}";
}

// Folds both results into one string, so a table row can expect success or a full error text with
// its position in the same way.
std::string outcome(std::string_view text) {
  auto job = decode_job(text);
  return job ? "ok" : job.error().display();
}

// Where a fault is noticed depends on its kind. A wrong type is seen after the value, so null in
// the id member ends at column 10. A status must begin with a quote or a brace, so anything else
// is refused at its first byte, column 11. A second key in a status map is refused at the colon
// behind it, column 32. For numbers, 9223372036854775808 is still read as an integer and refused
// as out of range, while 100000000000000000000 is too large for that and is reported as floating
// point.
TEST(DecodeJob, RefusalsCarryTheirTextAndPosition) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Columns count bytes from 1 and point at the last byte read when the fault was noticed.
  const Case cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\n  \"id\": \"x\"\n}", "missing field `queue` at line 3 column 1"},
      {R"({"queue":"q"})", "missing field `id` at line 1 column 13"},
      {"{" + kRequired.substr(0, kRequired.rfind(",\"cancel_requested\"")) + "}",
       "missing field `cancel_requested` at line 1 column " + std::to_string(kRequired.rfind(",\"cancel") + 2)},
      {doc(R"(,"id":"again")"),  // at the colon after the second key
       "duplicate field `id` at line 1 column " + std::to_string(doc().size() + 5)},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"status":"Completed"})",
       "unknown variant `Completed`, expected one of `Pending`, `Running`, `Complete`, "
       "`Failed`, `Dead`, `Cancelled` at line 1 column 21"},
      {R"({"status":"complete"})",
       "unknown variant `complete`, expected one of `Pending`, `Running`, `Complete`, "
       "`Failed`, `Dead`, `Cancelled` at line 1 column 20"},
      {R"({"status":2})", "expected value at line 1 column 11"},
      {R"({"status":null})", "expected value at line 1 column 11"},
      {R"({"status":["Pending"]})", "expected value at line 1 column 11"},
      {R"({"status":{"Complete":1}})", "invalid type: integer `1`, expected null at line 1 column 23"},
      {R"({"status":{"Nope":null}})",
       "unknown variant `Nope`, expected one of `Pending`, `Running`, `Complete`, "
       "`Failed`, `Dead`, `Cancelled` at line 1 column 18"},
      {R"({"status":{}})", "invalid type: map, expected map with a single key at line 1 column 12"},
      {R"({"status":{"Dead":null,"Failed":null}})",
       "invalid type: map, expected map with a single key at line 1 column 32"},
      {R"({"payload":"AQI="})", "invalid type: string \"AQI=\", expected a sequence at line 1 column 17"},
      {R"({"payload":[0,256]})", "invalid value: integer `256`, expected u8 at line 1 column 17"},
      {R"({"payload":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 14"},
      {R"({"payload":[1.5]})", "invalid type: floating point `1.5`, expected u8 at line 1 column 15"},
      {R"({"result":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 13"},
      {R"({"priority":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 22"},
      {R"({"priority":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 23"},
      {R"({"progress":1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 15"},
      {R"({"created_at":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 17"},
      {R"({"created_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {R"({"created_at":100000000000000000000})",
       "invalid type: floating point `1.0e+20`, expected i64 at line 1 column 35"},
      {R"({"created_at":"10"})", "invalid type: string \"10\", expected i64 at line 1 column 18"},
      {R"({"has_deps":null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"cancel_requested":0})", "invalid type: integer `0`, expected a boolean at line 1 column 21"},
      {"5", "invalid type: integer `5`, expected struct Job at line 1 column 1"},
      {"null", "invalid type: null, expected struct Job at line 1 column 4"},
      {R"("job")", "invalid type: string \"job\", expected struct Job at line 1 column 5"},
      {doc() + "x", "trailing characters at line 1 column " + std::to_string(doc().size() + 1)},
      {doc() + "{}", "trailing characters at line 1 column " + std::to_string(doc().size() + 1)},
      {R"({"id":"x",})", "trailing comma at line 1 column 11"},
      {R"({"id":"x")", "EOF while parsing an object at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

TEST(DecodeJob, AcceptanceRules) {
  // Only the required members: every optional field absent, has_deps false.
  auto minimal = decode_job(doc());
  ASSERT_TRUE(minimal) << minimal.error().display();
  // Only fields that differ from a default Job are set. The comparison therefore also relies on
  // the defaults matching the document: status Pending, priority and retry count 0, and no cancel
  // request.
  Job want;
  want.id = "j1";
  want.queue = "q";
  want.task_name = "t";
  want.payload = {1, 2, 255};
  want.created_at = 10;
  want.scheduled_at = 20;
  want.max_retries = 3;
  want.timeout_ms = 300000;
  EXPECT_EQ(*minimal, want);

  struct Case {
    std::string text;
    void (*edit)(Job&);
  };
  // Null for an optional field equals leaving it out, but an empty string or empty array is a set
  // value. Unknown members are skipped, even when repeated with another type. The first row cuts
  // the id from the front and appends it at the end to show that order does not matter. The counts
  // given to replace, 9 and 12, are the lengths of the texts searched for, so they must change
  // together with those texts.
  const Case cases[] = {
      {"{" + kRequired.substr(kRequired.find("\"queue\"")) + R"(,"id":"j1"})", [](Job&) {}},  // any order
      {doc(R"(,"topic":[{"deep":[1,{"x":null}]}],"subscription_name":"s","topic":1.5)"), [](Job&) {}},
      {doc(R"(,"error":null,"namespace":null,"result":null)"), [](Job&) {}},
      {doc(R"(,"error":"boom","namespace":"","result":[])"),
       [](Job& j) {
         j.error = "boom";
         j.namespace_ = "";
         // Sets a result that is present but empty, which is not equal to an absent one.
         j.result = Bytes{};
       }},
      {doc(R"(,"has_deps":true,"progress":-5)"),
       [](Job& j) {
         j.has_deps = true;
         j.progress = -5;
       }},
      {"{" + std::string(kRequired).replace(kRequired.find("\"Pending\""), 9, R"({"Complete":null})") + "}",
       [](Job& j) { j.status = JobStatus::Complete; }},
      {"{" + std::string(kRequired).replace(kRequired.find("\"priority\":0"), 12, R"("priority":-5)") + "}",
       [](Job& j) { j.priority = -5; }},
      {"{" + std::string(kRequired).replace(kRequired.find("[1,2,255]"), 9, "[]") + "}",
       [](Job& j) { j.payload.clear(); }},
      {" \r\n\t" + doc() + "\n ", [](Job&) {}},
  };
  for (const auto& c : cases) {
    auto got = decode_job(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().display();
    // Starts from a fresh copy for each row, so one row's edit does not reach the next.
    Job expected = want;
    c.edit(expected);
    EXPECT_EQ(*got, expected) << c.text;
  }
}

// Values are not checked against each other or against the system's rules.
TEST(DecodeJob, ReadsValuesAsTheyStand) {
  // A complete job without a completion time, a retry count of -1 and a progress of 101 are all
  // accepted; the reader checks types and ranges of the number types only. Each replacement
  // searches anew, which matters because "Complete" is one character longer than "Pending" and
  // moves what follows.
  std::string text = doc(R"(,"progress":101,"completed_at":null)");
  text.replace(text.find("\"Pending\""), 9, "\"Complete\"");
  text.replace(text.find("\"retry_count\":0"), 15, "\"retry_count\":-1");
  auto job = decode_job(text);
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->status, JobStatus::Complete);
  EXPECT_FALSE(job->completed_at);
  EXPECT_EQ(job->retry_count, -1);
  EXPECT_EQ(job->progress, 101);
}

// The array form: field values by position, absent optionals as null.
std::string array_of(std::size_t n) {
  // One value for each of the 26 fields, in field order. The argument must not exceed 26, as
  // values are taken by index without a check.
  const std::vector<std::string> values = {
      R"("j1")", R"("q")", R"("t")", "[1]",  R"("Running")", "-5",   "10",     "20",    "null",
      "null",    "1",      "3",      "[7]",  R"("e")",       "300",  "null",   "50",    "null",
      "null",    "false",  "null",   "null", R"("ns")",      "true", R"("d")", R"("u")"};
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

TEST(DecodeJob, ArrayForm) {
  auto full = decode_job(array_of(26));
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->status, JobStatus::Running);
  EXPECT_EQ(full->result, Bytes{7});
  EXPECT_EQ(full->namespace_, "ns");
  EXPECT_TRUE(full->has_deps);
  EXPECT_EQ(full->enqueued_by, "u");

  // Twenty-three values end with the namespace. The three fields behind it may be left off and
  // then read as false or absent.
  auto through_namespace = decode_job(array_of(23));
  ASSERT_TRUE(through_namespace) << through_namespace.error().display();
  EXPECT_FALSE(through_namespace->has_deps);
  EXPECT_FALSE(through_namespace->debounce_key);
  EXPECT_FALSE(through_namespace->enqueued_by);

  struct Case {
    std::string text;
    std::string want;
  };
  // Optional does not mean omissible here: with 22 values the namespace is missing and the read
  // fails, although null would do in its place. The last two rows insert text just before the
  // closing bracket, turning a full array into one with a surplus value or a dangling comma.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Job with 26 elements at line 1 column 2"},
      {array_of(22), "invalid length 22, expected struct Job with 26 elements"},
      // `notes` (position 18) has a default, so the first value missing without one is 19.
      {array_of(18), "invalid length 19, expected struct Job with 26 elements"},
      {array_of(3), "invalid length 3, expected struct Job with 26 elements"},
      {array_of(26).insert(array_of(26).size() - 1, ",1"), "trailing characters"},
      {array_of(26).insert(array_of(26).size() - 1, ","), "trailing comma"},
  };
  for (const auto& c : cases) {
    auto got = decode_job(c.text);
    ASSERT_FALSE(got) << c.text;
    if (c.want.find(" at line ") != std::string::npos) {
      EXPECT_EQ(got.error().display(), c.want);
    } else {
      EXPECT_EQ(got.error().message, c.want) << c.text;
      EXPECT_EQ(got.error().line, 1u);
    }
  }
}

// Absent optionals are written as null, so the member list has the same length for each job.
// Metadata stays a string with escaped quotes.
TEST(EncodeJob, WritesAllMembersInFieldOrder) {
  Job job;
  job.id = "0190b8b0-0000-7000-8000-000000000000";
  job.queue = "default";
  job.task_name = "send\n\"mail\"";
  job.payload = {1, 2, 255};
  job.created_at = 1700000000000;
  job.scheduled_at = 1700000000000;
  job.max_retries = 3;
  job.timeout_ms = 300000;
  job.metadata = R"({"k":"v"})";
  job.notes = std::string("\x01\x7f\xc3\xa9");
  EXPECT_EQ(encode_job_json(job),
            R"({"id":"0190b8b0-0000-7000-8000-000000000000","queue":"default","task_name":"send\n\"mail\"",)"
            R"("payload":[1,2,255],"status":"Pending","priority":0,"created_at":1700000000000,)"
            R"("scheduled_at":1700000000000,"started_at":null,"completed_at":null,"retry_count":0,)"
            R"("max_retries":3,"result":null,"error":null,"timeout_ms":300000,"unique_key":null,"progress":null,)"
            R"("metadata":"{\"k\":\"v\"}","notes":"\u0001)"
            "\x7f\xc3\xa9"
            R"(","cancel_requested":false,"expires_at":null,"result_ttl_ms":null,"namespace":null,)"
            R"("has_deps":false,"debounce_key":null,"enqueued_by":null})");
}

TEST(EncodeJob, RoundTripsEveryCombinationOfOptionalFields) {
  // One mask bit per optional field, so the loop below runs 8192 times. A new optional field needs
  // a higher count and its own line in the loop.
  constexpr int kOptionals = 13;
  Job extremes;
  extremes.id = std::string(36, 'a');
  extremes.queue = std::string(1, 'q');
  extremes.task_name = std::string(1, 't');
  extremes.payload = {0, 128, 255};
  // The limits of the number types have to survive the round trip exactly, so the times must not
  // pass through a floating type, which cannot hold them all.
  extremes.priority = std::numeric_limits<std::int32_t>::min();
  extremes.created_at = std::numeric_limits<std::int64_t>::min();
  extremes.scheduled_at = std::numeric_limits<std::int64_t>::max();
  extremes.max_retries = -1;
  for (int mask = 0; mask < (1 << kOptionals); ++mask) {
    Job job = extremes;
    // The six status codes are 0 to 5, so the remainder is always a valid status and the masks
    // cycle through all of them.
    job.status = static_cast<JobStatus>(mask % 6);
    job.retry_count = mask;
    // The two flags reuse bits 0 and 1, which also control started_at and completed_at, so each
    // flag varies together with that field. Mask 6, for example, gives status Pending, no cancel
    // request, has_deps true, a completion time of 2 and an empty result.
    job.cancel_requested = mask & 1;
    job.has_deps = mask & 2;
    auto on = [&](int bit) { return (mask >> bit) & 1; };
    if (on(0)) job.started_at = -1;
    if (on(1)) job.completed_at = 2;
    // Empty but present values, here and for unique_key, must not come back as absent.
    if (on(2)) job.result = Bytes{};
    // Contains a tab, a backslash and quotes, so that writing and reading back exercises the
    // escapes.
    if (on(3)) job.error = "tab\there \\ \"q\"";
    if (on(4)) job.unique_key = "";
    if (on(5)) job.progress = 100;
    if (on(6)) job.metadata = R"({"a":[1,{"b":null}]})";
    if (on(7)) job.notes = "{}";
    if (on(8)) job.expires_at = 9;
    if (on(9)) job.result_ttl_ms = 0;
    if (on(10)) job.namespace_ = "tenant\xc3\xa9";
    if (on(11)) job.debounce_key = "d";
    if (on(12)) job.enqueued_by = "tok";
    auto back = decode_job(encode_job_json(job));
    // Stops at the first failing mask and names it; its bits tell which fields were set.
    ASSERT_TRUE(back) << mask << ": " << back.error().display();
    ASSERT_EQ(*back, job) << mask;
  }
}

TEST(JobStatusConversions, CodesAndNames) {
  // The order of the rows is part of the test: the index serves as the code, so each status must
  // stand at its own number.
  const std::pair<JobStatus, const char*> all[] = {
      {JobStatus::Pending, "Pending"}, {JobStatus::Running, "Running"}, {JobStatus::Complete, "Complete"},
      {JobStatus::Failed, "Failed"},   {JobStatus::Dead, "Dead"},       {JobStatus::Cancelled, "Cancelled"}};
  for (std::int32_t code = 0; code < 6; ++code) {
    const auto [status, name] = all[code];
    EXPECT_EQ(job_status_code(status), code);
    EXPECT_EQ(job_status_from_code(code), status);
    EXPECT_EQ(job_status_name(status), name);
    EXPECT_EQ(job_status_from_name(name), status);
  }
  // Codes just outside 0 to 5 on both sides give no status, and a name must match exactly:
  // "Completed" is refused though "Complete" is known.
  EXPECT_FALSE(job_status_from_code(6));
  EXPECT_FALSE(job_status_from_code(-1));
  EXPECT_FALSE(job_status_from_name("Completed"));
}

TEST(CloneJob, SharesNothingWithItsSource) {
  Job job;
  job.id = "j";
  job.payload = {1};
  job.metadata = "{}";
  Job copy = clone_job(job);
  // Changes the source in place after cloning, once through the payload's elements and once
  // through the metadata string. If the copy shared either buffer, it would show 2 or "{}x" below.
  job.payload[0] = 2;
  job.metadata->append("x");
  EXPECT_EQ(copy.payload, Bytes{1});
  EXPECT_EQ(copy.metadata, "{}");
}

}  // namespace
}  // namespace tarvok
