#pragma once
// StepSession and StepDecision: the Python surface over one attempt's engine step session.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "binding/class.hpp"
#include "binding/convert.hpp"
#include "step/session.hpp"

namespace tarvok::py {

// The engine session behind a mutex. The mutex makes the object shareable between threads as the
// binding layer requires; a session still belongs to one attempt on one thread.
struct StepSessionState {
  explicit StepSessionState(::tarvok::StepSession s) : session(std::move(s)) {}
  std::mutex mu;
  bool poisoned = false;  // an operation was abandoned by an internal fault while holding `mu`
  ::tarvok::StepSession session;
};

struct StepSession {
  std::unique_ptr<StepSessionState> state;
};

struct StepDecision {
  std::optional<Bytes> memoized;  // the recorded result; none when the closure must run
  std::string step_key;
  std::string idempotency_key;
  std::optional<PendingStep> token;  // present only when the closure must run
};

// A new Python StepSession owning `session`.
PyResult<PyRef> step_session_object(::tarvok::StepSession session);

template <>
struct ClassInfo<StepSession> {
  static constexpr const char* name = "StepSession";
  static constexpr const char* module = "tarvok._tarvok";
  static constexpr const char* doc =
      "One attempt's durable steps.\n\n"
      "Built only by `open_step_session` of `WorkerSteps` or `AttachedSteps`, the only places the fence\n"
      "(which attempt may write) comes from; never from the queue handle a worker was started from.";
};

template <>
struct ClassInfo<StepDecision> {
  static constexpr const char* name = "StepDecision";
  static constexpr const char* module = "tarvok._tarvok";
  static constexpr const char* doc =
      "What `begin_run` decided, and the token `commit_run` needs back.\n\n"
      "The pending step stays inside rather than being handed out as a position and key a caller could\n"
      "invent: the position is the session's to assign.";
};

}  // namespace tarvok::py
