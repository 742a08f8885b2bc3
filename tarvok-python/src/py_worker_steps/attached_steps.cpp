/*
 * Opens durable-step sessions for the one job whose dispatch frame it was built from. The
 * constructor decodes that job and keeps the snapshot; opening a session checks the caller's job
 * id and attempt against it and puts a RelayStepStore behind the engine session. The store loads
 * recorded steps from the snapshot and sends commits to the Python relay, whose answer is read
 * into a StepAck and becomes either a result or an error. Sessions share the snapshot read-only,
 * while each store holds its own relay reference.
 */
#include "py_worker_steps/attached_steps.hpp"

#include <fmt/format.h>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "link/job_frame.hpp"
#include "link/scheduler_message.hpp"
#include "py_queue/payload.hpp"
#include "py_worker_steps/step_session.hpp"
#include "step/sequence.hpp"
#include "step/snapshot.hpp"

namespace tarvok::py {

namespace {

// One member of the relay's acknowledgement: none when the lookup fails or gives None.
template <class T>
PyResult<std::optional<T>> ack_member(PyObject* ack, const char* key) {
  PyRef value = PyRef::steal(PyMapping_GetItemString(ack, key));
  if (!value) {
    // Left set, the exception would surface in a later, unrelated Python call. Any exception is
    // cleared, not just a missing key.
    PyErr_Clear();
    return std::optional<T>();
  }
  if (value.get() == Py_None) return std::optional<T>();
  return std::optional<T>(TRY(from_py<T>(value.get())));
}

PyResult<scheduler_message::StepAck> read_ack(PyObject* ack) {
  scheduler_message::StepAck out;
  // A missing "ok" counts as false. An answer that is no mapping at all, such as None, fails every
  // lookup and so ends as a refusal, not as a commit.
  out.ok = TRY(ack_member<bool>(ack, "ok")).value_or(false);
  out.already = TRY(ack_member<bool>(ack, "already")).value_or(false);
  out.wake_at = TRY(ack_member<std::int64_t>(ack, "wake_at"));
  out.error = TRY(ack_member<std::string>(ack, "error"));
  if (auto failure = TRY(ack_member<std::string>(ack, "failure"))) {
    // The text is compared with the engine's own names for the kinds, so no spelling is repeated
    // here.
    for (StepFailureKind kind : {StepFailureKind::Retryable, StepFailureKind::Permanent, StepFailureKind::Superseded}) {
      if (*failure == step_failure_kind_name(kind)) out.failure = kind;
    }
  }
  return out;
}

// Hands one commit to the relay and reads its answer back, holding the interpreter lock only for that.
Result<scheduler_message::StepAck> relay_commit(const PyRef& relay, const StepCommitRequest& commit,
                                                std::optional<std::int64_t> deadline) {
  // Declared before the Python references below, so it is destroyed after them and they are
  // released with the lock still held.
  GilHeld gil;
  auto failed = [&](PyErr error) -> CoreError {
    return core_error::StepUnavailable{
        fmt::format("step '{}' of job {} could not be committed through the executor: {}", commit.step_key,
                    commit.job_id, error.display())};
  };
  PyRef method = into_py("commit");
  PyRef job_id = into_py(commit.job_id);
  PyRef position = into_py(commit.seq);
  PyRef step_key = into_py(commit.step_key);
  PyRef kind = into_py(step_kind_name(commit.kind));
  PyRef wake_at = into_py(deadline);
  // A commit without a result goes out as empty bytes, not as None.
  PyRef result = into_py(commit.result.value_or(Bytes{}));
  // The argument list ends at the first null pointer, so an unset deadline has to arrive as a None
  // object; a null there would cut off the result after it.
  PyRef ack =
      PyRef::steal(PyObject_CallMethodObjArgs(relay.get(), method.get(), job_id.get(), position.get(), step_key.get(),
                                              kind.get(), wake_at.get(), result.get(), nullptr));
  if (!ack) return std::unexpected(failed(PyErr::fetch()));
  auto read = read_ack(ack.get());
  // The relay call has returned by now, so this error concerns only the reading of its answer and
  // is worded apart from a call that raised.
  if (!read) {
    return std::unexpected(core_error::StepUnavailable{
        fmt::format("the executor returned an unreadable step ack: {}", read.error().display())});
  }
  return std::move(*read);
}

CoreError refusal_of(const StepCommitRequest& commit, const scheduler_message::StepAck& ack) {
  return step_commit_refusal_error(commit.job_id, ack.error, ack.failure);
}

constexpr const char* attached_new_params[] = {"relay", "job_frame", "snapshot", "supported"};
constexpr FunctionDescription attached_new_desc{"__new__", "AttachedSteps", attached_new_params, 4};

PyResult<AttachedSteps> attached_steps_new(const Args& a) {
  PyRef relay = TRY(a.get<PyRef>(0));
  auto job_frame = TRY(a.get<std::string>(1));
  auto snapshot = TRY(a.get<Payload>(2));
  auto supported = TRY(a.get<bool>(3));
  // Decoding in the constructor makes a damaged frame or a control frame fail here, before a
  // session can be opened on it.
  auto message = decode_scheduler_message(job_frame);
  if (!message) {
    return std::unexpected(
        value_error(fmt::format("the dispatch frame could not be read back: {}", message.error().display())));
  }
  std::optional<Job> job = attached_steps_from_job_frame(*message, {});
  if (!job) return std::unexpected(value_error("durable steps need the job's own dispatch frame, not a control frame"));
  // The bytes move into one shared constant buffer, so opening a session copies a pointer and not
  // the snapshot.
  return AttachedSteps{std::move(relay), std::move(*job), std::make_shared<const Bytes>(std::move(snapshot.bytes)),
                       supported};
}

constexpr const char* open_step_session_params[] = {"job_id", "attempt"};
constexpr FunctionDescription open_step_session_desc{"open_step_session", "AttachedSteps", open_step_session_params, 2};

PyResult<PyRef> open_step_session(const AttachedSteps& s, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto attempt = TRY(a.get<std::int32_t>(1));
  // Tested before the ids, so a scheduler without a step store is reported as such whatever job or
  // attempt was passed.
  if (!s.supported) {
    return std::unexpected(step_error(core_error::StepUnavailable{fmt::format(
        "job {} uses durable steps, but the scheduler this executor is attached to offers no step store", job_id)}));
  }
  // The attempt is the job's retry_count: for a job dispatched with retry_count 2, only attempt 2
  // opens, and 1 is refused as ClaimLost.
  if (job_id != s.job.id || attempt != s.job.retry_count) {
    return std::unexpected(step_error(
        core_error::ClaimLost{fmt::format("job {} attempt {} is not the dispatch this executor is running (job {} "
                                          "attempt {})",
                                          job_id, attempt, s.job.id, s.job.retry_count)}));
  }
  // Opened holding the interpreter lock: decoding the snapshot is all it does, and a failed open
  // drops the store with its relay reference.
  auto session = TRY(from_step(::tarvok::StepSession::open(
      std::make_unique<RelayStepStore>(s.relay.clone(), s.snapshot), s.job, kDefaultStepLimits)));
  // The Python object takes over the session, and with it the store and its cloned relay
  // reference.
  return step_session_object(std::move(session));
}

const PyMethodDef attached_steps_methods[] = {
    method<AttachedSteps, open_step_session_desc, &open_step_session>(
        "open_step_session($self, job_id, attempt)\n--\n\n"
        "Open the durable steps of the attempt this dispatch runs.\n\n"
        "Both arguments are checked against the dispatch rather than trusted, for the same reason the\n"
        "storage twin re-reads the job: a session opened for the wrong job or a superseded attempt\n"
        "would write into a sequence that is not its own."),
};
MethodBlock attached_steps_block{.ordinal = 1,
                                 .methods = attached_steps_methods,
                                 .constructor = constructor<AttachedSteps, attached_new_desc, &attached_steps_new>()};
const BlockRegistration attached_steps_registration{PyClass<AttachedSteps>::registry, attached_steps_block};

}  // namespace

// Makes no relay call, which is why open_step_session can run it with the interpreter lock held.
// The namespace is unused, as the snapshot came with this one job.
Result<std::vector<RecordedStep>> RelayStepStore::load_steps(const std::string& job_id,
                                                             const std::optional<std::string>& /*namespace_name*/) {
  if (snapshot_->empty()) return std::vector<RecordedStep>{};
  return decode_step_snapshot(job_id, *snapshot_);
}

// Limits and namespace are not passed on: the relay's commit takes only the job, position, key,
// kind, deadline and result. The returned bool is the answer's "already".
Result<bool> RelayStepStore::commit_run(const StepCommitRequest& commit, const StepLimits& /*limits*/,
                                        const std::optional<std::string>& /*namespace_name*/) {
  auto ack = TRY(relay_commit(relay_, commit, std::nullopt));
  if (!ack.ok) return std::unexpected(refusal_of(commit, ack));
  return ack.already;
}

Result<StepStore::SleepCommit> RelayStepStore::commit_sleep(const StepCommitRequest& commit, std::int64_t wake_at,
                                                            const StepLimits& /*limits*/,
                                                            const std::optional<std::string>& /*namespace_name*/) {
  auto ack = TRY(relay_commit(relay_, commit, wake_at));
  // The refusal is tested first, so that an answer with neither "ok" nor a deadline reports why it
  // was refused and not the missing deadline.
  if (!ack.ok) return std::unexpected(refusal_of(commit, ack));
  if (!ack.wake_at) {
    return std::unexpected(core_error::StepUnavailable{
        fmt::format("the sleep of job {} was acknowledged without a deadline", commit.job_id)});
  }
  // The session gets the deadline from the answer, not the one it asked for: a request for 5000
  // answered with 3000 sleeps until 3000.
  return SleepCommit{ack.already, *ack.wake_at};
}

}  // namespace tarvok::py
