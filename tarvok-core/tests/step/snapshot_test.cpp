// Step snapshots, stored step rows and the step-commit script's replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "step/snapshot.hpp"

namespace tarvok {
namespace {

// Copies the characters as they are, so a payload may contain line feeds and quotes.
Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// No result and an empty result are different inputs here: std::nullopt against Bytes{}. The
// default creation time differs from that of sleep_step, so a mixed-up entry shows in the expected
// text.
RecordedStep run_step(std::int32_t seq, std::string key, std::optional<Bytes> result, std::int64_t created_at = 5) {
  return RecordedStep{"j", std::move(key), seq, StepKind::Run, std::move(result), std::nullopt, created_at};
}

RecordedStep sleep_step(std::int32_t seq, std::string key, std::int64_t wake_at, std::int64_t created_at = 6) {
  return RecordedStep{"j", std::move(key), seq, StepKind::Sleep, std::nullopt, wake_at, created_at};
}

// A snapshot is a JSON array of entries on one line, a line feed, then the result bytes joined in
// step order with no separators. Only result_len tells where one result ends and the next begins.
TEST(StepSnapshot, EncodesEntriesThenResultsAndDecodesBack) {
  struct Case {
    std::vector<RecordedStep> steps;
    std::string want;
  };
  // In the last case the entries claim 10 and 5 bytes, so the decoder gives the first 10 bytes
  // after the metadata line to j#0 and the next 5 to nl#0, whatever they contain. A null
  // result_len claims nothing and decodes to no result, while 0 decodes to an empty one.
  const std::vector<Case> cases = {
      {{}, "[]\n"},
      {{run_step(0, "a#0", bytes("abc")), sleep_step(1, "nap#0", 99)},
       R"([{"seq":0,"step_key":"a#0","kind":"run","result_len":3,"wake_at":null,"created_at":5},)"
       R"({"seq":1,"step_key":"nap#0","kind":"sleep","result_len":null,"wake_at":99,"created_at":6}])"
       "\nabc"},
      // An empty result is present (0 bytes), distinct from none.
      {{run_step(0, "e#0", Bytes{}), run_step(1, "n#0", std::nullopt)},
       R"([{"seq":0,"step_key":"e#0","kind":"run","result_len":0,"wake_at":null,"created_at":5},)"
       R"({"seq":1,"step_key":"n#0","kind":"run","result_len":null,"wake_at":null,"created_at":5}])"
       "\n"},
      // Only the first line feed is special: results may hold JSON and line feeds.
      {{run_step(0, "j#0", bytes("{\"a\":[1]}\n")), run_step(1, "nl#0", bytes("\n\n[]\n"))},
       R"([{"seq":0,"step_key":"j#0","kind":"run","result_len":10,"wake_at":null,"created_at":5},)"
       R"({"seq":1,"step_key":"nl#0","kind":"run","result_len":5,"wake_at":null,"created_at":5}])"
       "\n{\"a\":[1]}\n\n\n[]\n"},
  };
  for (const auto& c : cases) {
    const Bytes encoded = encode_step_snapshot(c.steps);
    EXPECT_EQ(text(encoded), c.want);
    auto back = decode_step_snapshot("j", encoded);
    ASSERT_TRUE(back) << back.error().display();
    // The job id is not part of the encoded text. The comparison holds because decoding is given
    // the same "j" that the helpers use.
    EXPECT_EQ(*back, c.steps) << c.want;
  }
}

TEST(StepSnapshot, DecodedStepsBelongToTheGivenJob) {
  // Shows what the decoder tolerates: the kind written as an object with a null value, an unknown
  // field, and a missing result_len, which reads as no result. A lone step with seq 3 is also
  // accepted, so gaps in the sequence are not checked at this point.
  auto steps = decode_step_snapshot(
      "job-9", bytes(R"([{"seq":3,"step_key":"k:x","kind":{"sleep":null},"created_at":1,"wake_at":7,"extra":[]}])"
                     "\n"));
  ASSERT_TRUE(steps) << steps.error().display();
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ((*steps)[0], (RecordedStep{"job-9", "k:x", 3, StepKind::Sleep, std::nullopt, 7, 1}));
}

// A bad snapshot is refused as a whole, and JSON errors are wrapped in the same error type as
// missing or surplus bytes.
TEST(StepSnapshot, RefusalsAreStepUnavailableWithTheirTexts) {
  // Longer than the 48 characters of a key that the message shows before the ellipsis.
  const std::string long_key(60, 'k');
  struct Case {
    std::string payload;
    std::string want;
  };
  // The bytes after the metadata line must match the claimed lengths exactly. With "xx0123", a#0
  // takes 2 bytes and leaves 4 of the 10 that b#0 claims, so the snapshot is truncated. With "abc"
  // and a claim of 1, 2 bytes are left over. Even an empty list needs its closing line feed.
  const std::vector<Case> cases = {
      {"", "the step snapshot for job j has no metadata line"},
      {"[]", "the step snapshot for job j has no metadata line"},
      {"[]\nx", "the step snapshot for job j carries 1 byte(s) no step claims"},
      {R"([{"seq":0,"step_key":"a#0","kind":"run","result_len":1,"wake_at":null,"created_at":0}])"
       "\nabc",
       "the step snapshot for job j carries 2 byte(s) no step claims"},
      {R"([{"seq":0,"step_key":"a#0","kind":"run","result_len":2,"created_at":0},)"
       R"({"seq":1,"step_key":"b#0","kind":"run","result_len":10,"created_at":0}])"
       "\nxx0123",
       "the step snapshot for job j is truncated at step b#0 (4 of 10 bytes)"},
      {R"([{"seq":0,"step_key":")" + long_key + R"(","kind":"run","result_len":1,"created_at":0}])" + "\n",
       "the step snapshot for job j is truncated at step " + std::string(48, 'k') + "… (0 of 1 bytes)"},
      {"{}\n",
       "the step snapshot for job j has an unreadable metadata line: invalid type: map, expected a sequence at "
       "line 1 column 1"},
      {R"([{"seq":0,"kind":"run","created_at":0}])"
       "\n",
       "the step snapshot for job j has an unreadable metadata line: missing field `step_key` at line 1 column 38"},
      {R"([{"seq":0,"step_key":"a","kind":"Run","created_at":0}])"
       "\n",
       "the step snapshot for job j has an unreadable metadata line: unknown variant `Run`, expected `run` or `sleep` "
       "at line 1 column 37"},
      {"[] x\n", "the step snapshot for job j has an unreadable metadata line: trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto got = decode_step_snapshot("j", bytes(c.payload));
    ASSERT_FALSE(got) << c.payload;
    EXPECT_TRUE(got.error().is<core_error::StepUnavailable>()) << c.payload;
    EXPECT_EQ(got.error().display(), c.want) << c.payload;
  }
}

// A stored row is a decimal timestamp, a line feed and a JSON document whose result is base64, so
// "abc" is stored as YWJj. Job id and position are not in the row; the reader supplies them.
TEST(StepRow, DocumentAndTimestampReadBack) {
  const StepCommitRequest run{"j", "k#0", bytes("abc"), 3, StepKind::Run};
  // Committed at position 4 but read back below at position 3, which shows that the position comes
  // from the decode call and not from the document.
  const StepCommitRequest nap{"j", "nap#0", std::nullopt, 4, StepKind::Sleep};
  auto run_doc = step_doc_json(run, std::nullopt);
  ASSERT_TRUE(run_doc);
  EXPECT_EQ(*run_doc, R"({"step_key":"k#0","kind":"run","result":"YWJj","wake_at":null})");
  auto nap_doc = step_doc_json(nap, 99);
  ASSERT_TRUE(nap_doc);
  EXPECT_EQ(*nap_doc, R"({"step_key":"nap#0","kind":"sleep","result":null,"wake_at":99})");
  // The byte 0xff is not valid UTF-8, so the key cannot be written as JSON and the call reports an
  // error.
  EXPECT_TRUE(step_doc_json(StepCommitRequest{"j", "k\xff", std::nullopt, 0, StepKind::Run}, std::nullopt)
                  .error()
                  .is<core_error::Json>());

  struct Case {
    std::string row;
    RecordedStep want;
  };
  // The timestamp may carry one sign and may reach the largest 64-bit value. A missing wake_at
  // reads as none. An unknown kind is read as a run step here, whereas the snapshot decoder
  // refuses it, and a wake_at beside it is kept.
  const std::vector<Case> cases = {
      {"17\n" + *run_doc, RecordedStep{"j", "k#0", 3, StepKind::Run, bytes("abc"), std::nullopt, 17}},
      {"+17\n" + *nap_doc, RecordedStep{"j", "nap#0", 3, StepKind::Sleep, std::nullopt, 99, 17}},
      {"-5\n" + *nap_doc, RecordedStep{"j", "nap#0", 3, StepKind::Sleep, std::nullopt, 99, -5}},
      {"9223372036854775807\n{\"step_key\":\"k\",\"kind\":\"run\",\"result\":\"\"}",
       RecordedStep{"j", "k", 3, StepKind::Run, Bytes{}, std::nullopt, 9223372036854775807}},
      // Only "sleep" exactly is a sleep step.
      {"1\n{\"step_key\":\"k\",\"kind\":\"Sleep\",\"result\":null,\"wake_at\":5}",
       RecordedStep{"j", "k", 3, StepKind::Run, std::nullopt, 5, 1}},
      {"1\n{\"step_key\":\"k\",\"kind\":\"nap\",\"result\":null}",
       RecordedStep{"j", "k", 3, StepKind::Run, std::nullopt, std::nullopt, 1}},
  };
  for (const auto& c : cases) {
    auto got = decode_step_row("j", 3, c.row);
    ASSERT_TRUE(got) << c.row << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.row;
  }
}

// The timestamp needs at least one digit, at most one sign and nothing else, not even a leading
// space; 9223372036854775808 is one past the 64-bit maximum and is refused as well. The result
// field must be present, though it may be null. Columns in the JSON errors count from the start of
// the document, not of the row.
TEST(StepRow, MalformedRowsAreRefused) {
  const std::string doc = R"({"step_key":"k","kind":"run","result":null})";
  struct Case {
    std::string row;
    std::string want;
  };
  const std::vector<Case> cases = {
      {doc, "serialization error: malformed step row for job j at 3"},
      {"\n" + doc, "serialization error: malformed step timestamp for job j at 3"},
      {"-\n" + doc, "serialization error: malformed step timestamp for job j at 3"},
      {"+\n" + doc, "serialization error: malformed step timestamp for job j at 3"},
      {"+-1\n" + doc, "serialization error: malformed step timestamp for job j at 3"},
      {"--1\n" + doc, "serialization error: malformed step timestamp for job j at 3"},
      {"12a\n" + doc, "serialization error: malformed step timestamp for job j at 3"},
      {" 12\n" + doc, "serialization error: malformed step timestamp for job j at 3"},
      {"9223372036854775808\n" + doc, "serialization error: malformed step timestamp for job j at 3"},
      {"1\n{\"step_key\":\"k\",\"kind\":\"run\"}", "json error: missing field `result` at line 1 column 29"},
      {"1\n{\"step_key\":\"k\",\"kind\":\"run\",\"result\":\"YWJ\"}",
       "json error: invalid base64 length 3 at line 1 column 43"},
  };
  for (const auto& c : cases) {
    auto got = decode_step_row("j", 3, c.row);
    ASSERT_FALSE(got) << c.row;
    EXPECT_EQ(got.error().display(), c.want) << c.row;
    // True when the text starts with that word, since rfind from position 0 can match only there.
    // The expected error type follows from it: Serialization for the row's framing, Json for the
    // document.
    if (c.want.rfind("serialization", 0) == 0) {
      EXPECT_TRUE(got.error().is<core_error::Serialization>()) << c.row;
    } else {
      EXPECT_TRUE(got.error().is<core_error::Json>()) << c.row;
    }
  }
}

// The first word of a reply selects the error and the words after it fill in the details.
// Position, key and limits come from the request and the configured limits.
TEST(StepCommitReply, EachCodeExplainsTheRefusal) {
  const StepCommitRequest commit{"j", "k#0", bytes("x"), 2, StepKind::Run};
  const StepLimits limits{1024, 4096, 10};
  const std::string diverged = "step divergence on job j at position 2: ";
  struct Case {
    std::vector<std::string> reply;
    std::string want;
  };
  // Missing words are treated as empty text, which is why a bare "diverged" leaves two spaces
  // before "step". A count that is missing, negative, without digits or too large becomes 0, while
  // "+12" reads as 12. Codes are case-sensitive, so "Gap" is unexpected, and only the first word
  // is quoted.
  const std::vector<Case> cases = {
      {{"gap"}, diverged + "expected the next unused position, found position 2"},
      {{"key_taken", "0"}, diverged + "expected an unused step key, found 'k#0', already committed at position 0"},
      {{"diverged", "sleep", "nap#0"}, diverged + "expected a sleep step 'nap#0', found a run step 'k#0'"},
      {{"diverged"}, diverged + "expected a  step '', found a run step 'k#0'"},
      {{"diverged_result", "run", "k#0"},
       diverged + "expected the stored result of 'k#0', found a different result for the same step"},
      {{"too_big", "5000"}, "step 'k#0' exceeds the total bytes limit: 5000 > 4096"},
      {{"too_many"}, "step 'k#0' exceeds the step count limit: 0 > 10"},
      {{"too_many", "+12"}, "step 'k#0' exceeds the step count limit: 12 > 10"},
      {{"too_many", "-1"}, "step 'k#0' exceeds the step count limit: 0 > 10"},
      {{"too_many", "+"}, "step 'k#0' exceeds the step count limit: 0 > 10"},
      {{"too_many", "99999999999999999999"}, "step 'k#0' exceeds the step count limit: 0 > 10"},
      {{"claim_lost"}, "execution claim lost for job j"},
      {{}, "unexpected step reply for job j: <empty>"},
      {{"Gap", "1"}, "unexpected step reply for job j: Gap"},
  };
  for (const auto& c : cases) {
    const CoreError e = interpret_step_commit_reply(commit, limits, c.reply);
    EXPECT_EQ(e.display(), c.want) << (c.reply.empty() ? "<empty>" : c.reply[0]);
  }
  EXPECT_TRUE(
      interpret_step_commit_reply(commit, limits, std::vector<std::string>{"gap"}).is<core_error::StepDivergence>());
  // A missing number does not change the kind of error; the caller still gets a limit error.
  EXPECT_TRUE(interpret_step_commit_reply(commit, limits, std::vector<std::string>{"too_big"})
                  .is<core_error::StepLimitExceeded>());
  EXPECT_TRUE(
      interpret_step_commit_reply(commit, limits, std::vector<std::string>{"claim_lost"}).is<core_error::ClaimLost>());
  // An unknown code is reported as steps being unavailable, not as divergence or a lost claim.
  EXPECT_TRUE(
      interpret_step_commit_reply(commit, limits, std::vector<std::string>{"nope"}).is<core_error::StepUnavailable>());
}

}  // namespace
}  // namespace tarvok
