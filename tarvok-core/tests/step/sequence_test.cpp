/*
 * Checks how a job's steps are matched against those recorded for it earlier. A sequence is built
 * from the recorded steps and then asked for one step after another: a match replays the stored
 * result, a new step comes back pending and must be committed before the next may begin, and a
 * mismatch is refused as a changed sequence. Numbered steps have to follow the recorded order,
 * while keyed steps are found by their key. Sleeps follow the same path but are judged by their
 * recorded deadline. Each sequence keeps its own position and used keys, so the cases build a new
 * one each time.
 */
#include "step/sequence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvok {
namespace {

// A run step carries result bytes and no deadline; the sleep step below carries a deadline and no
// result. Both belong to job j1, the job of each sequence here.
RecordedStep run_step(std::int32_t seq, std::string key, std::string result = "r") {
  return RecordedStep{"j1", std::move(key), seq, StepKind::Run, Bytes(result.begin(), result.end()), std::nullopt, 1};
}
RecordedStep sleep_step(std::int32_t seq, std::string key, std::optional<std::int64_t> wake_at) {
  return RecordedStep{"j1", std::move(key), seq, StepKind::Sleep, std::nullopt, wake_at, 1};
}

// The three results differ so that a replay shows which recorded step it came from.
std::vector<RecordedStep> fetch_fetch_charge() {
  return {run_step(0, "fetch#0", "a"), run_step(1, "fetch#1", "b"), run_step(2, "charge:order-17", "c")};
}

// The replayed step key and result, or the error's display text.
std::string ask(StepSequence& s, const std::string& name, std::optional<std::string> key = std::nullopt) {
  // A fresh answer leaves its step pending, and this helper never commits. Any further ask on that
  // sequence is then refused, which is why a fresh step comes last in a list of asks.
  auto r = s.begin_run(name, key);
  if (!r) return r.error().display();
  if (auto* replay = std::get_if<RunReplay>(&*r)) {
    return "replay " + replay->step_key + "=" + std::string(replay->result.begin(), replay->result.end());
  }
  const auto& p = std::get<PendingStep>(*r);
  return "fresh " + p.step_key + "@" + std::to_string(p.seq);
}

// The closing advice shared by all the texts for a changed sequence.
const char kAdvice[] =
    "A memoized result would answer a different question than the step asking for it. Drain or dead-letter this "
    "task's in-flight jobs before deploying a change to its step sequence.";

// The first "fetch" becomes fetch#0 and the second fetch#1, each matched at the next recorded
// position. "charge" with its key is looked up directly, so asking for it first does not disturb
// the numbering. With positions 0 to 2 recorded, a new step gets 3, even when recorded steps are
// still waiting.
TEST(StepSequence, ReplaysNumberedStepsInOrderAndKeyedStepsAnywhere) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::optional<std::string>>> asks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"recorded order",
       {{"fetch", std::nullopt}, {"fetch", std::nullopt}, {"charge", "order-17"}},
       {"replay fetch#0=a", "replay fetch#1=b", "replay charge:order-17=c"}},
      {"keyed step first",
       {{"charge", "order-17"}, {"fetch", std::nullopt}, {"fetch", std::nullopt}},
       {"replay charge:order-17=c", "replay fetch#0=a", "replay fetch#1=b"}},
      {"a new step after the recording takes the next position",
       {{"fetch", std::nullopt}, {"fetch", std::nullopt}, {"charge", "order-17"}, {"fetch", std::nullopt}},
       {"replay fetch#0=a", "replay fetch#1=b", "replay charge:order-17=c", "fresh fetch#2@3"}},
      {"a new keyed step while recorded ones remain", {{"charge", "order-18"}}, {"fresh charge:order-18@3"}},
  };
  for (const auto& c : cases) {
    StepSequence s("j1", fetch_fetch_charge());
    std::vector<std::string> got;
    for (const auto& [name, key] : c.asks) got.push_back(ask(s, name, key));
    EXPECT_EQ(got, c.want) << c.label;
  }
}

// A numbered step is compared with the recorded step at the cursor, not searched for. In the
// second case fetch#0 is recorded at position 1, but charge:order-17 at position 0 has not been
// replayed, so the ask is refused. Keyed steps are found wherever they stand, yet their kind must
// match too. The "running" list ends with the step that was refused.
TEST(StepSequence, SequenceChangedTexts) {
  struct Case {
    const char* label;
    std::vector<RecordedStep> recorded;
    std::vector<std::pair<std::string, std::optional<std::string>>> asks;  // the last one is refused
    std::string want;
  };
  const Case cases[] = {
      {"another name at position 0",
       fetch_fetch_charge(),
       {{"load", std::nullopt}},
       "step sequence changed for job j1 at position 0\n  recorded: fetch#0, fetch#1, charge:order-17\n  running:  "
       "load#0\n  step 0 was 'fetch#0', now 'load#0'\n" +
           std::string(kAdvice)},
      {"an unreplayed keyed step under the cursor",
       {run_step(0, "charge:order-17"), run_step(1, "fetch#0")},
       {{"fetch", std::nullopt}},
       "step sequence changed for job j1 at position 0\n  recorded: charge:order-17, fetch#0\n  running:  "
       "fetch#0\n  step 0 was 'charge:order-17', now 'fetch#0'\n" +
           std::string(kAdvice)},
      {"same key, other kind",
       {sleep_step(0, "fetch#0", 5)},
       {{"fetch", std::nullopt}},
       "step sequence changed for job j1 at position 0\n  recorded: fetch#0\n  running:  fetch#0\n  step 0 was "
       "'fetch#0' as a sleep step, now 'fetch#0' as a run step\n" +
           std::string(kAdvice)},
      {"keyed step recorded as another kind",
       {run_step(0, "fetch#0"), sleep_step(1, "nap:k", 5)},
       {{"fetch", std::nullopt}, {"nap", "k"}},
       "step sequence changed for job j1 at position 1\n  recorded: fetch#0, nap:k\n  running:  fetch#0, nap:k\n  "
       "step 1 was 'nap:k' as a sleep step, now 'nap:k' as a run step\n" +
           std::string(kAdvice)},
  };
  for (const auto& c : cases) {
    StepSequence s("j1", c.recorded);
    std::string last;
    // Earlier asks only bring the sequence to the point of refusal, so just the last answer is
    // kept.
    for (const auto& [name, key] : c.asks) last = ask(s, name, key);
    EXPECT_EQ(last, c.want) << c.label;
  }
}

// The two sides differ only in the kind of step. The key has 62 characters and is not shortened
// here, unlike a long name in a refused key derivation.
TEST(StepSequence, KeysOfEqualStepsAreQuotedWhole) {
  const std::string key = std::string(60, 'n') + "#0";
  StepSequence s("j1", {sleep_step(0, key, 5)});
  auto r = s.begin_run(std::string(60, 'n'), std::nullopt);
  ASSERT_FALSE(r);
  const auto* changed = r.error().get<core_error::StepSequenceChanged>();
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->was, "'" + key + "' as a sleep step");
  EXPECT_EQ(changed->now, "'" + key + "' as a run step");
}

TEST(StepSequence, FreshStepsOneAtATime) {
  StepSequence s("j1", {});
  auto first = s.begin_run("fetch", std::nullopt);
  ASSERT_TRUE(first);
  const PendingStep p0 = std::get<PendingStep>(*first);
  EXPECT_EQ(p0, (PendingStep{"fetch#0", 0, StepKind::Run}));
  // The refusal names fetch#1 because the pending fetch#0 has already counted as the first
  // occurrence.
  EXPECT_EQ(ask(s, "fetch"),
            "config error: step 'fetch#1' of job j1 started while step 'fetch#0' is still uncommitted");

  // A commit one position off is refused and the pending step survives for the right one.
  EXPECT_EQ(s.commit(PendingStep{"fetch#0", 1, StepKind::Run}).error().display(),
            "config error: step 'fetch#0' of job j1 was committed out of turn");
  // Key and position are right here; the differing kind alone is enough to refuse the commit.
  EXPECT_EQ(s.commit(PendingStep{"fetch#0", 0, StepKind::Sleep}).error().display(),
            "config error: step 'fetch#0' of job j1 was committed out of turn");
  ASSERT_TRUE(s.commit(p0));
  EXPECT_FALSE(s.commit(p0)) << "nothing is pending any more";
  // A new step takes its position from this count, which the test sets by hand to stand for one
  // stored step.
  s.committed_count = 1;

  // The refused begin above used nothing up.
  EXPECT_EQ(ask(s, "fetch"), "fresh fetch#1@1");
}

TEST(StepSequence, StepAskedAgainAfterAChangeOfSequence) {
  // The changed step counted no occurrence but used its key, so asking again is refused.
  StepSequence s("j1", {run_step(0, "load#0")});
  EXPECT_TRUE(ask(s, "fetch").starts_with("step sequence changed for job j1 at position 0"));
  EXPECT_EQ(ask(s, "fetch"),
            "config error: step key 'fetch#0' was used twice in one attempt of job j1; give each "
            "keyed step a key of its own");
  // Neither refusal moved the cursor, so the recorded step at position 0 can still be replayed.
  EXPECT_EQ(ask(s, "load"), "replay load#0=r");
}

TEST(StepSequence, KeyedStepTwiceInOneAttempt) {
  StepSequence s("j1", fetch_fetch_charge());
  // A replay uses the key up just as a new step would, though it leaves nothing to commit.
  EXPECT_EQ(ask(s, "charge", "order-17"), "replay charge:order-17=c");
  EXPECT_EQ(ask(s, "charge", "order-17"),
            "config error: step key 'charge:order-17' was used twice in one attempt of "
            "job j1; give each keyed step a key of its own");
}

// The name is checked before anything is noted: no key counts as begun, and the next "fetch" is
// still occurrence 0 at position 0.
TEST(StepSequence, InvalidNamesChangeNothing) {
  StepSequence s("j1", fetch_fetch_charge());
  EXPECT_EQ(ask(s, "a#b"), "config error: step name 'a#b' contains '#', which separates a name from its key");
  EXPECT_TRUE(s.begun_keys().empty());
  EXPECT_EQ(ask(s, "fetch"), "replay fetch#0=a");
}

// Positions are signed 32-bit numbers, so 2147483647 is the last one that can be given out. The
// count itself is wider and can reach 2147483648, where the next step must be refused rather than
// wrap to a negative position.
TEST(StepSequence, PositionsEndAtTheLargest32BitNumber) {
  StepSequence s("j1", {});
  s.committed_count = 2147483647;
  EXPECT_EQ(ask(s, "a"), "fresh a#0@2147483647");
  StepSequence full("j1", {});
  full.committed_count = 2147483648;
  EXPECT_EQ(ask(full, "a"), "config error: job j1 asked for more steps than a sequence can hold");
}

// A deadline equal to the current time has passed: 100 at 100 is elapsed, 101 at 100 is resumed. A
// resumed sleep keeps its recorded position. A recorded sleep without a deadline cannot be judged
// either way and is reported as a divergence.
TEST(StepSequence, Sleeps) {
  struct Case {
    const char* label;
    std::vector<RecordedStep> recorded;
    std::int64_t now;
    std::string want;
  };
  const Case cases[] = {
      {"new", {}, 100, "fresh sleep#0@0"},
      {"recorded deadline passed", {sleep_step(0, "sleep#0", 100)}, 100, "elapsed sleep#0 at 100"},
      {"recorded deadline ahead", {sleep_step(0, "sleep#0", 101)}, 100, "resumed sleep#0@0"},
      {"recorded without a deadline",
       {sleep_step(0, "sleep#0", std::nullopt)},
       100,
       "step divergence on job j1 at position 0: expected a sleep step with a deadline, found 'sleep#0' with none"},
  };
  for (const auto& c : cases) {
    StepSequence s("j1", c.recorded);
    // Without a name the step is called "sleep" and numbered like any other, hence sleep#0.
    auto r = s.begin_sleep(std::nullopt, std::nullopt, c.now);
    std::string got;
    if (!r) {
      got = r.error().display();
    } else if (auto* e = std::get_if<SleepElapsed>(&*r)) {
      got = "elapsed " + e->step_key + " at " + std::to_string(e->wake_at);
    } else if (auto* f = std::get_if<SleepFresh>(&*r)) {
      got = "fresh " + f->step.step_key + "@" + std::to_string(f->step.seq);
    } else {
      const auto& p = std::get<SleepResumed>(*r).step;
      got = "resumed " + p.step_key + "@" + std::to_string(p.seq);
    }
    EXPECT_EQ(got, c.want) << c.label;
  }
}

// A sleep whose deadline lies ahead is pending again although it is already recorded, so it blocks
// the next step just as a new one does.
TEST(StepSequence, ResumedSleepMustBeCommittedBeforeTheNextStep) {
  StepSequence s("j1", {sleep_step(0, "nap#0", 500), run_step(1, "fetch#0")});
  auto r = s.begin_sleep("nap", std::nullopt, 100);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<SleepResumed>(*r));
  EXPECT_EQ(ask(s, "fetch"), "config error: step 'fetch#0' of job j1 started while step 'nap#0' is still uncommitted");
  ASSERT_TRUE(s.commit(std::get<SleepResumed>(*r).step));
  // The commit consumed nap#0, while the refused ask for fetch#0 did not consume that step.
  EXPECT_EQ(s.unconsumed_keys(), std::vector<std::string>{"fetch#0"});
}

// The failure kind picks the type of error: Superseded means the claim is lost, Permanent a
// rejected step, and Retryable or no kind at all an unavailable one. A lost claim has a text of
// its own and drops the given "gone"; the other kinds pass the given text on, and a fixed sentence
// stands in when there is none.
TEST(StepSequence, CommitRefusals) {
  struct Case {
    std::optional<std::string> text;
    std::optional<StepFailureKind> failure;
    bool claim_lost;
    bool rejected;
    std::string want;
  };
  const Case cases[] = {
      {"gone", StepFailureKind::Superseded, true, false, "execution claim lost for job j1"},
      {"no such step", StepFailureKind::Permanent, false, true, "no such step"},
      {"busy", StepFailureKind::Retryable, false, false, "busy"},
      {std::nullopt, std::nullopt, false, false, "a step commit for job j1 was refused without saying why"},
  };
  for (const auto& c : cases) {
    const CoreError e = step_commit_refusal_error("j1", c.text, c.failure);
    EXPECT_EQ(e.display(), c.want);
    EXPECT_EQ(e.is<core_error::ClaimLost>(), c.claim_lost) << c.want;
    EXPECT_EQ(e.is<core_error::StepRejected>(), c.rejected) << c.want;
    // Derived from the other two flags, so each refusal is held to exactly one of the three types.
    EXPECT_EQ(e.is<core_error::StepUnavailable>(), !c.claim_lost && !c.rejected) << c.want;
  }
}

}  // namespace
}  // namespace tarvok
