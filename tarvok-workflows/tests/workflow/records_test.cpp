// Run states and node statuses by their stored texts, the settled sets, and the workflow errors'
// texts as callers see them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "workflow/records.hpp"

namespace tarvok::workflow {
namespace {

// Every row is checked both ways, enum to text and text to enum, so a slip in one mapping shows
// even when the other is right. The rows are written by hand, so a new state is covered only once
// it gets a row here with its own terminal flag.
TEST(WorkflowStateText, EveryMemberReadsBackFromItsText) {
  const struct {
    WorkflowState state;
    const char* text;
    bool terminal;
  } cases[] = {
      {WorkflowState::Pending, "pending", false},
      {WorkflowState::Running, "running", false},
      {WorkflowState::Paused, "paused", false},
      {WorkflowState::Completed, "completed", true},
      {WorkflowState::CompletedWithFailures, "completed_with_failures", true},
      {WorkflowState::Failed, "failed", true},
      {WorkflowState::Cancelled, "cancelled", true},
      {WorkflowState::Compensating, "compensating", false},
      {WorkflowState::Compensated, "compensated", true},
      {WorkflowState::CompensationFailed, "compensation_failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(workflow_state_text(c.state), c.text);
    EXPECT_EQ(parse_workflow_state(c.text), c.state);
    // Compensating is still open while Compensated and CompensationFailed are settled, so the flag
    // cannot be guessed from a shared word in the text.
    EXPECT_EQ(is_terminal(c.state), c.terminal);
  }
}

// Node statuses have a set of their own. "skipped", "waiting_approval" and "cache_hit" have no row
// among the run states, and is_terminal is called here with a NodeStatus, so both tables are
// needed.
TEST(NodeStatusText, EveryMemberReadsBackFromItsText) {
  const struct {
    NodeStatus status;
    const char* text;
    bool terminal;
  } cases[] = {
      {NodeStatus::Pending, "pending", false},        {NodeStatus::Running, "running", false},
      {NodeStatus::Completed, "completed", true},     {NodeStatus::Failed, "failed", true},
      {NodeStatus::Skipped, "skipped", true},         {NodeStatus::WaitingApproval, "waiting_approval", false},
      {NodeStatus::CacheHit, "cache_hit", true},      {NodeStatus::Compensating, "compensating", false},
      {NodeStatus::Compensated, "compensated", true}, {NodeStatus::CompensationFailed, "compensation_failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(node_status_text(c.status), c.text);
    EXPECT_EQ(parse_node_status(c.text), c.status);
    EXPECT_EQ(is_terminal(c.status), c.terminal);
  }
}

// Two readers meet the same bad text in different ways: the parse functions report it as nullopt,
// while the stored functions turn it into Pending.
TEST(StoredTexts, MatchExactlyAndUnknownOnesReadAsPending) {
  // Neither trimming nor case folding; a run state is no node status and the other way round.
  for (const char* text : {"Completed", " running", "running ", "", "PENDING", "waiting_approval", "done"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_workflow_state(text), std::nullopt);
    EXPECT_EQ(stored_workflow_state(text), WorkflowState::Pending);
  }
  for (const char* text : {"Cache_hit", "paused", "cancelled", "", "skipped\n", "completed_with_failures"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_node_status(text), std::nullopt);
    EXPECT_EQ(stored_node_status(text), NodeStatus::Pending);
  }
  // Without these two lines, stored readers that answered Pending to everything would pass both
  // loops above.
  EXPECT_EQ(stored_workflow_state("cancelled"), WorkflowState::Cancelled);
  EXPECT_EQ(stored_node_status("cache_hit"), NodeStatus::CacheHit);
}

// The text must come out the same before and after the conversion, so the core error may not add a
// prefix of its own. NodeNotFound takes the node first and the run second: {"b", "r1"} reads as
// node 'b' in run r1.
TEST(WorkflowErrorText, DisplaysAndCarriesItsTextUnchangedIntoTheCoreError) {
  const struct {
    WorkflowError error;
    const char* text;
  } cases[] = {
      {{workflow_error::RunNotFound{"r9"}}, "workflow run not found: r9"},
      {{workflow_error::NodeNotFound{"b", "r1"}}, "node 'b' not found in workflow run r1"},
      {{workflow_error::InvalidStepMetadata{"invalid JSON: expected value at line 1 column 1"}},
       "invalid step_metadata: invalid JSON: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt_workflow_error(c.error), c.text);
    const CoreError core = workflow_error_into_core(c.error);
    ASSERT_TRUE(core.is<core_error::StepUnavailable>());
    EXPECT_EQ(core.display(), c.text);
  }
}

}  // namespace
}  // namespace tarvok::workflow
