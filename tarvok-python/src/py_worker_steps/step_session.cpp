/*
 * Exposes an engine step session to Python, with a mutex and a poison flag that guard it across
 * threads. A run step starts with begin_run, whose decision carries either a stored result or a
 * pending token; the closure is needed only for a token, and commit_run accepts only a decision
 * that has one. A sleep is a single call that returns the deadline in force. Apart from finish,
 * the methods reach the engine through with_session, and from_step turns its errors into Python
 * ones.
 */
#include "py_worker_steps/step_session.hpp"

#include <exception>

#include "binding/methods.hpp"
#include "py_worker_steps/step_sleep_outcome.hpp"
#include "util/clock.hpp"

namespace tarvok::py {

namespace {

// Runs `op` on the engine session under its mutex with the interpreter lock released. A poisoned
// session refuses; an internal fault escaping `op` poisons it.
template <class F>
auto with_session(const StepSession& s, F&& op) -> decltype(op(s.state->session)) {
  // The interpreter lock is dropped before the mutex is awaited. In the other order, a thread
  // waiting for the mutex would keep the lock from the thread inside, whose commit may need it to
  // call a relay, and both would hang.
  return without_gil([&]() -> decltype(op(s.state->session)) {
    std::lock_guard lock(s.state->mu);
    // Read under the mutex, so a thread that waited while another one faulted sees the flag.
    if (s.state->poisoned) return std::unexpected(CoreError(core_error::StepUnavailable{"step session is poisoned"}));
    // Declared after the lock and so destroyed before it: the flag is written with the mutex still
    // held. Only an escaping exception sets it; an error returned as a Result leaves the session
    // usable.
    struct PoisonOnFault {
      StepSessionState& state;
      // The count at entry is kept so that an exception already unwinding around this call is not
      // mistaken for a fault of op.
      int faults = std::uncaught_exceptions();
      ~PoisonOnFault() {
        if (std::uncaught_exceptions() > faults) state.poisoned = true;
      }
    } guard{*s.state};
    return op(s.state->session);
  });
}

// Run key "r1" and step key "pay#0" give "r1:pay#0". Building on the run key, not the job id,
// keeps the result stable when a new job continues the same run.
std::string idempotency_key_of(const std::string& run_key, std::string_view step_key) {
  std::string key = run_key;
  key += ':';
  key += step_key;
  return key;
}

constexpr const char* step_begin_run_params[] = {"name", "key"};
constexpr FunctionDescription step_begin_run_desc{"begin_run", "StepSession", step_begin_run_params, 1};

PyResult<PyRef> step_begin_run(const StepSession& s, const Args& a) {
  // Arguments become C++ values before with_session, because Python objects must not be touched
  // once the interpreter lock is released.
  auto name = TRY(a.get<std::string>(0));
  auto key = TRY(a.get<std::optional<std::string>>(1));
  auto decided = TRY(from_step(with_session(s, [&](::tarvok::StepSession& session) -> Result<StepDecision> {
    RunBegin begun = TRY(session.sequence().begin_run(name, key));
    StepDecision d;
    // A replay leaves the token unset, and commit_run later recognises a memoized decision by
    // exactly that.
    if (auto* replay = std::get_if<RunReplay>(&begun)) {
      d.memoized = std::move(replay->result);
      d.step_key = std::move(replay->step_key);
    } else {
      d.token = std::get<PendingStep>(std::move(begun));
      // Read from the token, since begun has been moved from by now.
      d.step_key = d.token->step_key;
    }
    d.idempotency_key = idempotency_key_of(session.run_key(), d.step_key);
    return d;
  })));
  // The Python object is created out here because that needs the interpreter lock, which
  // with_session has taken back on return.
  return PyClass<StepDecision>::create(std::move(decided));
}

constexpr const char* commit_run_params[] = {"decision", "encoded"};
constexpr FunctionDescription commit_run_desc{"commit_run", "StepSession", commit_run_params, 2};

PyResult<PyRef> commit_run(const StepSession& s, const Args& a) {
  // This downcast serves only to name the argument in the error; the borrow below is what gives
  // access to the decision.
  if (auto checked = PyClass<StepDecision>::downcast(a.raw(0)); !checked) {
    checked.error().add_note("while processing 'decision'");
    return std::unexpected(std::move(checked.error()));
  }
  auto decision = TRY((Borrow<StepDecision, false>::take(a.raw(0))));
  auto encoded = TRY(a.get<Bytes>(1));
  // Refused before the session is locked, so a memoized decision passed by mistake changes nothing
  // in it.
  if (!decision.value().token) {
    return std::unexpected(runtime_error("commit_run was given a memoized decision, which has nothing to commit"));
  }
  // Copied while the interpreter lock is held, so the part that runs without it works on its own
  // token and not on the Python-owned decision.
  const PendingStep token = *decision.value().token;
  TRY(from_step(with_session(s, [&](::tarvok::StepSession& session) -> Result<bool> {
    return session.check_commit_limits(token, std::move(encoded));
  })));
  return into_py(None{});
}

// Serves both kinds of sleep: a duration, when set, counts from now and wake_at is ignored;
// otherwise wake_at is the absolute deadline.
PyResult<PyRef> sleep_outcome(const StepSession& s, std::optional<std::int64_t> duration, std::int64_t wake_at,
                              const std::optional<std::string>& name, const std::optional<std::string>& key) {
  auto slept = TRY(from_step(with_session(s, [&](::tarvok::StepSession& session) {
    // The clock is read once; the deadline is only a candidate that a recorded sleep overrides.
    const std::int64_t now = now_ms();
    // At 1000, a duration of 500 asks for 1500. The sum saturates, so a huge duration means a far
    // deadline and does not wrap into the past. As the clock is read under the mutex, time spent
    // waiting for it does not shorten the sleep.
    return session.sleep(name, key, duration ? saturating_add(now, *duration) : wake_at, now);
  })));
  // The deadline handed to Python is the engine's answer, which may differ from the candidate
  // passed in.
  return PyClass<StepSleepOutcome>::create(StepSleepOutcome{slept.elapsed, std::move(slept.step_key), slept.wake_at});
}

constexpr const char* sleep_for_params[] = {"duration_ms", "name", "key"};
constexpr FunctionDescription sleep_for_desc{"sleep_for", "StepSession", sleep_for_params, 1};

PyResult<PyRef> sleep_for(const StepSession& s, const Args& a) {
  auto duration = TRY(a.get<std::int64_t>(0));
  auto name = TRY(a.get<std::optional<std::string>>(1));
  auto key = TRY(a.get<std::optional<std::string>>(2));
  // The 0 only fills the wake_at place; a set duration means it is not used.
  return sleep_outcome(s, duration, 0, name, key);
}

constexpr const char* sleep_until_params[] = {"wake_at", "name", "key"};
constexpr FunctionDescription sleep_until_desc{"sleep_until", "StepSession", sleep_until_params, 1};

PyResult<PyRef> sleep_until(const StepSession& s, const Args& a) {
  auto wake_at = TRY(a.get<std::int64_t>(0));
  auto name = TRY(a.get<std::optional<std::string>>(1));
  auto key = TRY(a.get<std::optional<std::string>>(2));
  // Without a duration the instant goes to the engine as given; one already past is not refused
  // here.
  return sleep_outcome(s, std::nullopt, wake_at, name, key);
}

// The lambda returns a copy made under the mutex, so the conversion to Python afterwards reads
// nothing the session still owns.
PyResult<PyRef> run_key(const StepSession& s) {
  auto key = TRY(from_step(
      with_session(s, [](::tarvok::StepSession& session) -> Result<std::string> { return session.run_key(); })));
  return into_py(key);
}

constexpr const char* idempotency_key_params[] = {"step_key"};
constexpr FunctionDescription idempotency_key_desc{"idempotency_key", "StepSession", idempotency_key_params, 1};

// Prefixes whatever text it is given, without checking that such a step exists. For a key from
// begin_run it gives the same value as that decision's idempotency_key.
PyResult<PyRef> idempotency_key(const StepSession& s, const Args& a) {
  auto step_key = TRY(a.get<std::string>(0));
  auto key = TRY(from_step(with_session(s, [&](::tarvok::StepSession& session) -> Result<std::string> {
    return idempotency_key_of(session.run_key(), step_key);
  })));
  return into_py(key);
}

PyResult<PyRef> finish(const StepSession& s) {
  // With the interpreter lock held, and on a poisoned session too: the side effects already happened.
  std::lock_guard lock(s.state->mu);
  s.state->session.finish();
  return into_py(None{});
}

const PyMethodDef session_methods[] = {
    method<StepSession, step_begin_run_desc, &step_begin_run>(
        "begin_run($self, name, key=None)\n--\n\n"
        "Decide what this step must do, without running anything.\n\n"
        "A divergence from the recorded steps surfaces here, before the closure runs."),
    method<StepSession, commit_run_desc, &commit_run>(
        "commit_run($self, decision, encoded)\n--\n\n"
        "Commit the encoded result of the step `begin_run` handed out.\n\n"
        "`encoded` is post-serializer and post-codec: those are the bytes stored, and the bytes the size\n"
        "limits are measured on."),
    method<StepSession, sleep_for_desc, &sleep_for>(
        "sleep_for($self, duration_ms, name=None, key=None)\n--\n\n"
        "Sleep for `duration_ms`, ending the attempt if the deadline is ahead.\n\n"
        "The clock is read once, inside the engine, and the deadline it gives is only a candidate: storage\n"
        "keeps whatever a sleep at this position already holds, so a replayed one-hour sleep wakes at the\n"
        "instant first recorded rather than an hour later every time the job crashed into it."),
    method<StepSession, sleep_until_desc, &sleep_until>("sleep_until($self, wake_at, name=None, key=None)\n--\n\n"
                                                        "Sleep until an absolute instant, in Unix milliseconds."),
    method_noargs<StepSession, &run_key>(
        "run_key",
        "run_key($self)\n--\n\n"
        "The id this durable run began under: the job's own, except across a `retry_dead`, which mints\n"
        "a new job for the same run."),
    method<StepSession, idempotency_key_desc, &idempotency_key>(
        "idempotency_key($self, step_key)\n--\n\n"
        "The key to hand the downstream service for `step_key`."),
    method_noargs<StepSession, &finish>(
        "finish",
        "finish($self)\n--\n\n"
        "Close the attempt out, warning if the job has recorded steps this code no longer runs.\n\n"
        "Never raises, because the side effects already happened."),
};
MethodBlock session_block{.ordinal = 1, .methods = session_methods};
// Has static storage, as does the block it refers to, so both last as long as the class that uses
// them.
const BlockRegistration session_registration{PyClass<StepSession>::registry, session_block};

// The token has no entry here: Python sees a pending step only as memoized being None and hands
// the whole decision back to commit_run.
const PyGetSetDef decision_getsets[] = {
    field<&StepDecision::memoized>("memoized", "The step's stored result, or None when the closure must run."),
    field<&StepDecision::step_key>("step_key", "This step's identity: \"name#occurrence\" or \"name:key\"."),
    field<&StepDecision::idempotency_key>("idempotency_key", "The key to hand the downstream service for this step."),
};
MethodBlock decision_block{.ordinal = 1, .getsets = decision_getsets};
const BlockRegistration decision_registration{PyClass<StepDecision>::registry, decision_block};

}  // namespace

// The state sits behind a pointer because its mutex cannot be moved, while the StepSession around
// it has to move into the Python object.
PyResult<PyRef> step_session_object(::tarvok::StepSession session) {
  return PyClass<StepSession>::create(StepSession{std::make_unique<StepSessionState>(std::move(session))});
}

}  // namespace tarvok::py
