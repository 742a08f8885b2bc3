// Executor messages: exact header bytes, the reader's tolerance (key order, "type" last, unknown
// keys, the array form) and its refusals with their texts, and the job results they become.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/executor_message.hpp"

namespace tarvok {
namespace {

namespace m = executor_message;

// Gives the header encoded again, or the error text of whichever step failed, so one string
// comparison covers both outcomes. An accepted header comes back in the writer's own key order,
// not in that of the input.
std::string decoded_or_error(std::string_view header) {
  auto msg = decode_executor_message(header);
  if (!msg) return msg.error().display();
  auto again = encode_executor_message(*msg);
  return again ? *again : again.error().display();
}

TEST(ExecutorMessage, EveryVariantEncodesToExactBytesAndDecodesBack) {
  struct Case {
    ExecutorMessage message;
    std::string header;
  };
  // Empty optional fields are written in two ways: `token`, `lease` and `wake_at` are left out,
  // while `extra_len` and `result_len` appear as null. An empty `capabilities` list is still
  // written as [].
  const std::vector<Case> cases = {
      {m::Hello{"e1", "python", "2.1.0", {"a", "b"}, 2, 1, {"steps", "lease"}, "tk"},
       R"({"type":"hello","executor_id":"e1","sdk":"python","version":"2.1.0","tasks":["a","b"],"slots":2,)"
       R"("protocol_version":1,"capabilities":["steps","lease"],"token":"tk"})"},
      {m::Hello{"e1", "python", "2.1.0", {}, 1, 1, {}, std::nullopt},
       R"({"type":"hello","executor_id":"e1","sdk":"python","version":"2.1.0","tasks":[],"slots":1,)"
       R"("protocol_version":1,"capabilities":[]})"},
      {m::Heartbeat{3}, R"({"type":"heartbeat","free_slots":3})"},
      {m::Progress{"j1", -5, "L"}, R"({"type":"progress","job_id":"j1","progress":-5,"lease":"L"})"},
      // Escapes: quote, backslash, \n \t, other controls as \u00xx; DEL and non-ASCII stay raw.
      {m::TaskLog{"j1", "t", "INFO", "a\"b\\c\n\t\x01\x1f\x7f\xc3\xa9", std::nullopt, std::nullopt},
       "{\"type\":\"task_log\",\"job_id\":\"j1\",\"task_name\":\"t\",\"level\":\"INFO\","
       "\"message\":\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f\xc3\xa9\",\"extra_len\":null}"},
      {m::TaskLog{"j1", "t", "WARNING", "m", 0, "L"},
       R"({"type":"task_log","job_id":"j1","task_name":"t","level":"WARNING","message":"m","extra_len":0,"lease":"L"})"},
      {m::Success{"j1", std::nullopt, "t", 5, std::nullopt},
       R"({"type":"success","job_id":"j1","result_len":null,"task_name":"t","wall_time_ns":5})"},
      {m::Success{"j1", 9, "t", 5, "L"},
       R"({"type":"success","job_id":"j1","result_len":9,"task_name":"t","wall_time_ns":5,"lease":"L"})"},
      {m::Failure{"j1", "boom", 1, 3, "t", 7, true, false, "L"},
       R"({"type":"failure","job_id":"j1","error":"boom","retry_count":1,"max_retries":3,"task_name":"t",)"
       R"("wall_time_ns":7,"should_retry":true,"timed_out":false,"lease":"L"})"},
      {m::Cancelled{"j1", "t", 0, std::nullopt},
       R"({"type":"cancelled","job_id":"j1","task_name":"t","wall_time_ns":0})"},
      {m::StepCommit{"j1", 2, "nap#0", StepKind::Sleep, 1700000000000, 0, "L"},
       R"({"type":"step_commit","job_id":"j1","seq":2,"step_key":"nap#0","kind":"sleep","wake_at":1700000000000,)"
       R"("payload_len":0,"lease":"L"})"},
      {m::StepCommit{"j1", 0, "a#0", StepKind::Run, std::nullopt, 3, std::nullopt},
       R"({"type":"step_commit","job_id":"j1","seq":0,"step_key":"a#0","kind":"run","payload_len":3})"},
      {m::Slept{"j1", "t", 99, -1, std::nullopt},
       R"({"type":"slept","job_id":"j1","task_name":"t","wake_at":99,"wall_time_ns":-1})"},
  };
  for (const auto& c : cases) {
    auto header = encode_executor_message(c.message);
    ASSERT_TRUE(header) << c.header;
    EXPECT_EQ(*header, c.header);
    // White space after the header, including a line ending, does not change what is decoded.
    for (const auto& text : {c.header, c.header + "\n", c.header + " \r\n"}) {
      auto back = decode_executor_message(text);
      ASSERT_TRUE(back) << text << ": " << back.error().display();
      EXPECT_EQ(*back, c.message) << text;
    }
  }
  // The length counted by hand: 20 characters up to the comma after "heartbeat", 13 for the key
  // and its colon, one digit and the closing brace make 35.
  EXPECT_EQ(encode_executor_message(m::Heartbeat{3})->size(), 35u);
}

TEST(ExecutorMessage, ReaderTakesAnyOrderUnknownKeysAndTheArrayForm) {
  struct Case {
    std::string header;
    ExecutorMessage want;
  };
  // Lenient reading, case by case: absent `capabilities` become an empty list, and an absent or
  // null optional becomes nullopt. `kind` may be a string or a map with one key whose value is
  // null or {}. In the array form the tag comes first and the fields follow in order, where
  // optional ones at the end can be left out.
  const std::vector<Case> cases = {
      {R"({"free_slots":3,"type":"heartbeat"})", m::Heartbeat{3}},
      {R"({"wall_time_ns":5,"task_name":"t","result_len":null,"job_id":"j1","type":"success"})",
       m::Success{"j1", std::nullopt, "t", 5, std::nullopt}},
      // Keys of no field are dropped whatever they hold, and may repeat; escaped keys still match.
      {R"({"type":"heartbeat","x":{"a":[1,{"b":null}]},"x":2,"free_\u0073lots":1})", m::Heartbeat{1}},
      {R"({"type":"hello","executor_id":"e","sdk":"python","version":"2.1.0","tasks":[],"slots":1,)"
       R"("protocol_version":1,"token":null})",
       m::Hello{"e", "python", "2.1.0", {}, 1, 1, {}, std::nullopt}},
      {R"({"type":"failure","job_id":"j","error":"e","retry_count":0,"max_retries":0,"task_name":"t",)"
       R"("wall_time_ns":0,"should_retry":false,"timed_out":true,"lease":null})",
       m::Failure{"j", "e", 0, 0, "t", 0, false, true, std::nullopt}},
      {R"({"type":"task_log","job_id":"j","task_name":"t","level":"l","message":"m"})",
       m::TaskLog{"j", "t", "l", "m", std::nullopt, std::nullopt}},
      {R"({"type":"step_commit","job_id":"j","seq":1,"step_key":"k","kind":{"sleep":null},"payload_len":0})",
       m::StepCommit{"j", 1, "k", StepKind::Sleep, std::nullopt, 0, std::nullopt}},
      {R"({"type":"step_commit","job_id":"j","seq":1,"step_key":"k","kind":{"run":{}},"payload_len":0})",
       m::StepCommit{"j", 1, "k", StepKind::Run, std::nullopt, 0, std::nullopt}},
      {R"(["progress","j1",50])", m::Progress{"j1", 50, std::nullopt}},
      {R"(["progress","j1",50,"L"])", m::Progress{"j1", 50, "L"}},
      {R"(["hello","e","python","2.1.0",["t"],1,1])", m::Hello{"e", "python", "2.1.0", {"t"}, 1, 1, {}, std::nullopt}},
      {R"(["hello","e","python","2.1.0",["t"],1,1,["steps"]])",
       m::Hello{"e", "python", "2.1.0", {"t"}, 1, 1, {"steps"}, std::nullopt}},
      {R"(["success","j",null,"t",1])", m::Success{"j", std::nullopt, "t", 1, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = decode_executor_message(c.header);
    // The header is part of the failure text because the cases have no names; the assertion also
    // guards the dereference below.
    ASSERT_TRUE(got) << c.header << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.header;
  }
}

TEST(ExecutorMessage, RefusedHeadersNameTheirFault) {
  // Left without its closing brace so that cases can append to it. It is 34 characters long, which
  // gives the columns below: in "} x" the brace is column 35 and the x is column 37.
  const std::string heartbeat = R"({"type":"heartbeat","free_slots":1)";
  // One bracket short of the limit. The header's object is level 1, so 126 arrays reach level 127,
  // which is accepted, and the extra "[" in the refused case opens level 128. Its column is 34
  // characters, plus 5 for the key, plus 127 brackets: 166.
  const std::string open_arrays(126, '['), close_arrays(126, ']');
  struct Case {
    std::string header;
    std::string want;
  };
  // Numbers are tried one step beyond their range: 4294967296 for u32 and 2147483648 for i32. A
  // number with an exponent is a floating point value even when whole, so 1e3 is refused as
  // `1000.0`. For arrays, the length found excludes the tag, while the expected count includes
  // optional fields: Progress wants 3 although 2 are enough.
  const std::vector<Case> cases = {
      // Faults in the fields carry no position.
      {R"({"type":"progress","job_id":"a","job_id":"b","progress":1})", "duplicate field `job_id`"},
      {R"({"type":"failure","job_id":"j","error":"e","retry_count":0,"max_retries":0,"task_name":"t",)"
       R"("wall_time_ns":0,"should_retry":false})",
       "missing field `timed_out`"},
      {R"({"type":"heartbeat"})", "missing field `free_slots`"},
      {R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1,)"
       R"("capabilities":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[1],"slots":1,"protocol_version":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"progress","job_id":null,"progress":1})", "invalid type: null, expected a string"},
      {R"({"type":"heartbeat","free_slots":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"heartbeat","free_slots":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"heartbeat","free_slots":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"type":"failure","job_id":"j","error":"e","retry_count":2147483648,"max_retries":0,"task_name":"t",)"
       R"("wall_time_ns":0,"should_retry":false,"timed_out":false})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"cancelled","job_id":"j","task_name":"t","wall_time_ns":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"cancelled","job_id":"j","task_name":"t","wall_time_ns":1e3})",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"type":"failure","job_id":"j","error":"e","retry_count":0,"max_retries":0,"task_name":"t",)"
       R"("wall_time_ns":0,"should_retry":1,"timed_out":false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"Run","payload_len":0})",
       "unknown variant `Run`, expected `run` or `sleep`"},
      {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":5,"payload_len":0})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":{},"payload_len":0})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":{"run":null,"sleep":null},"payload_len":0})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":{"run":1},"payload_len":0})",
       "invalid type: integer `1`, expected unit variant"},
      {R"(["progress","j1"])", "invalid length 1, expected struct variant ExecutorMessage::Progress with 3 elements"},
      {R"(["progress","j1",1,null,2])",
       "invalid length 4, expected struct variant ExecutorMessage::Progress with 3 elements"},
      {R"(["heartbeat"])", "invalid length 0, expected struct variant ExecutorMessage::Heartbeat with 1 element"},
      {R"(["hello","e","python","2.1.0",[],1])",
       "invalid length 5, expected struct variant ExecutorMessage::Hello with 8 elements"},
      // Without a lease the failure still needs every other field.
      {R"(["failure","j","e",0,0,"t",0,false])",
       "invalid length 7, expected struct variant ExecutorMessage::Failure with 9 elements"},
      {R"(["step_commit","j",0,"k","run"])",
       "invalid length 4, expected struct variant ExecutorMessage::StepCommit with 7 elements"},
      // Faults of the text, the tag or its value are positioned.
      {R"({"type":"heartbeat","type":"heartbeat","free_slots":1})", "duplicate field `type` at line 1 column 27"},
      {R"({"type":"Hello"})",
       "unknown variant `Hello`, expected one of `hello`, `heartbeat`, `progress`, `task_log`, `success`, `failure`, "
       "`cancelled`, `step_commit`, `slept` at line 1 column 15"},
      {R"({"type":"HELLO"})",
       "unknown variant `HELLO`, expected one of `hello`, `heartbeat`, `progress`, `task_log`, `success`, `failure`, "
       "`cancelled`, `step_commit`, `slept` at line 1 column 15"},
      {R"({"type":"job","id":"j"})",
       "unknown variant `job`, expected one of `hello`, `heartbeat`, `progress`, `task_log`, `success`, `failure`, "
       "`cancelled`, `step_commit`, `slept` at line 1 column 13"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"free_slots":1})", "missing field `type` at line 1 column 16"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ExecutorMessage at line 1 column 1"},
      {"\"hello\"",
       "invalid type: string \"hello\", expected internally tagged enum ExecutorMessage at line 1 column 7"},
      {" \t\n", "EOF while parsing a value at line 2 column 0"},
      {heartbeat + "} x", "trailing characters at line 1 column 37"},
      {heartbeat + "}}", "trailing characters at line 1 column 36"},
      {heartbeat + ",\"x\":" + open_arrays + "[" + close_arrays + "]}",
       "recursion limit exceeded at line 1 column 166"},
      {heartbeat + ",\"free_slots\":", "EOF while parsing a value at line 1 column 48"},
  };
  for (const auto& c : cases) {
    auto got = decode_executor_message(c.header);
    // Stops at the first header that is accepted by mistake, since asking for its error would not
    // be valid.
    ASSERT_FALSE(got) << c.header;
    EXPECT_EQ(got.error().display(), c.want) << c.header;
  }
  // 127 levels, the header's own object counting as the first, are read.
  auto deep = decode_executor_message(heartbeat + ",\"x\":" + open_arrays + close_arrays + "}");
  ASSERT_TRUE(deep) << deep.error().display();
  // The nested value belongs to an unknown key, so it is walked through for its depth and then
  // dropped, leaving a plain heartbeat.
  EXPECT_EQ(*deep, ExecutorMessage(m::Heartbeat{1}));
}

TEST(ExecutorMessage, FieldErrorsComeBeforeTrailingCharacters) {
  // The fields are checked before the rest of the text. With `free_slots` present, the same
  // trailing x is reported as trailing characters; here the absent field wins and the x is never
  // mentioned.
  EXPECT_EQ(decoded_or_error(R"({"type":"heartbeat"} x)"), "missing field `free_slots`");
}

TEST(ExecutorMessage, StringsThatAreNotUtf8AreRefusedBeforeWriting) {
  // The byte 0xFF occurs in no valid UTF-8 text. The check belongs to encoding, so such a string
  // yields an error and no header at all.
  auto header = encode_executor_message(m::Progress{"j\xff", 1, std::nullopt});
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().display(), "a string of the message is not valid UTF-8");
}

TEST(ExecutorMessage, PayloadLengthFollowsTheVariant) {
  // The length is taken from a different field for each variant: `extra_len` for a log,
  // `result_len` for a success, `payload_len` for a step. A null length counts as 0, and so does a
  // variant without such a field, like Heartbeat.
  EXPECT_EQ(executor_payload_len(m::TaskLog{"j", "t", "l", "m", std::nullopt, std::nullopt}), 0u);
  EXPECT_EQ(executor_payload_len(m::TaskLog{"j", "t", "l", "m", 4, std::nullopt}), 4u);
  EXPECT_EQ(executor_payload_len(m::Success{"j", std::nullopt, "t", 0, std::nullopt}), 0u);
  EXPECT_EQ(executor_payload_len(m::Success{"j", 7, "t", 0, std::nullopt}), 7u);
  EXPECT_EQ(executor_payload_len(m::StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, 9, std::nullopt}), 9u);
  EXPECT_EQ(executor_payload_len(m::Heartbeat{5}), 0u);
}

TEST(ExecutorMessage, TerminalMessagesBecomeJobResultsWithoutTheirLease) {
  // Two bytes, matching the `result_len` of 2 in the message below. The bytes travel beside the
  // header, so they are passed as a separate argument.
  const Bytes payload = {'o', 'k'};
  auto success = job_result_from_message(m::Success{"j1", 2, "t", 5, "L"}, payload);
  ASSERT_TRUE(success);
  // std::get throws if the result holds another alternative, so a wrong mapping fails the test at
  // this point.
  const auto& s = std::get<job_result::Success>(*success);
  EXPECT_EQ(s.job_id, "j1");
  EXPECT_EQ(s.task_name, "t");
  EXPECT_EQ(s.wall_time_ns, 5);
  EXPECT_EQ(s.result, payload);
  // The message carried the lease "L", but the result's `dispatch` stays unset: the conversion
  // does not pass the lease on.
  EXPECT_FALSE(s.dispatch);

  // No result and an empty one differ.
  auto none = job_result_from_message(m::Success{"j1", std::nullopt, "t", 5, std::nullopt}, {});
  EXPECT_EQ(std::get<job_result::Success>(*none).result, std::nullopt);
  // The payload is empty in both calls, so only `result_len` can tell them apart: nullopt means
  // the job returned nothing, 0 means it returned an empty value.
  auto empty = job_result_from_message(m::Success{"j1", 0, "t", 5, std::nullopt}, {});
  EXPECT_EQ(std::get<job_result::Success>(*empty).result, Bytes{});

  // The two flags have opposite values, and so do the counts 1 and 3 differ, so fields swapped
  // during the conversion would show up below.
  auto failure = job_result_from_message(m::Failure{"j2", "boom", 1, 3, "t", 7, false, true, "L"}, {});
  const auto& f = std::get<job_result::Failure>(*failure);
  EXPECT_EQ(f.job_id, "j2");
  EXPECT_EQ(f.error, "boom");
  EXPECT_EQ(f.task_name, "t");
  EXPECT_EQ(f.wall_time_ns, 7);
  EXPECT_EQ(f.retry_count, 1);
  EXPECT_EQ(f.max_retries, 3);
  EXPECT_FALSE(f.should_retry);
  EXPECT_TRUE(f.timed_out);
  EXPECT_FALSE(f.dispatch);

  auto cancelled = job_result_from_message(m::Cancelled{"j3", "t", 8, "L"}, {});
  const auto& c = std::get<job_result::Cancelled>(*cancelled);
  // Ties the fields together to compare them in one step. `dispatch` is not part of this
  // comparison.
  EXPECT_EQ(std::tie(c.job_id, c.task_name, c.wall_time_ns), std::make_tuple("j3", "t", 8));

  auto slept = job_result_from_message(m::Slept{"j4", "t", 99, 9, "L"}, {});
  // `wake_at` and `wall_time_ns` are both integers, so the test gives them different values, 99
  // and 9, to reveal a mix-up.
  const auto& sl = std::get<job_result::Slept>(*slept);
  EXPECT_EQ(std::tie(sl.job_id, sl.task_name, sl.wake_at, sl.wall_time_ns), std::make_tuple("j4", "t", 99, 9));

  // The remaining five variants report on a job or on the executor without ending a job, so
  // converting them must give an empty result rather than some default one.
  for (const ExecutorMessage& other :
       std::vector<ExecutorMessage>{m::Hello{}, m::Heartbeat{1}, m::Progress{"j", 1, std::nullopt},
                                    m::TaskLog{"j", "t", "l", "m", std::nullopt, std::nullopt},
                                    m::StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, 0, std::nullopt}}) {
    EXPECT_FALSE(job_result_from_message(other, {})) << executor_message_type_name(other);
  }
}

}  // namespace
}  // namespace tarvok
