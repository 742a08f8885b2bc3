/*
 * Lets Python open the durable steps of one job attempt under the worker's own claim. The owner id
 * is read from the process environment and kept beside the storage handle, so a Python caller
 * supplies just the job id and the attempt. Opening passes all of these to the engine, and the
 * resulting session is wrapped in a new Python object.
 */
#include "py_worker_steps/worker_steps.hpp"

#include <cstdlib>

#include "binding/methods.hpp"
#include "py_worker_steps/step_session.hpp"
#include "step/worker_store.hpp"
#include "util/unicode.hpp"

namespace tarvok::py {

namespace {

constexpr const char* worker_open_step_session_params[] = {"job_id", "attempt"};
constexpr FunctionDescription worker_open_step_session_desc{"open_step_session", "WorkerSteps",
                                                            worker_open_step_session_params, 2};

// Arguments are converted while the GIL is held, then the storage work runs with it released so
// other Python threads can proceed. The lambda must therefore touch C++ values only, never Python
// objects.
PyResult<PyRef> worker_open_step_session(const WorkerSteps& w, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto attempt = TRY(a.get<std::int32_t>(1));
  auto session = TRY(from_step(
      without_gil([&] { return open_worker_step_session(w.storage, w.owner, w.namespace_, job_id, attempt); })));
  return step_session_object(std::move(session));
}

const PyMethodDef worker_steps_methods[] = {
    method<WorkerSteps, worker_open_step_session_desc, &worker_open_step_session>(
        "open_step_session($self, job_id, attempt)\n--\n\n"
        "Open the durable steps of one attempt of a job.\n\n"
        "`attempt` is the `retry_count` the job was dispatched with. It is checked against the stored job\n"
        "rather than trusted: an attempt that was superseded (reclaimed by another worker, or retried past\n"
        "this one) must not write into the live attempt's sequence, and finding out here gives a clearer\n"
        "error than the storage fence's refusal on the first commit."),
};
MethodBlock worker_steps_block{.ordinal = 1, .methods = worker_steps_methods};
const BlockRegistration worker_steps_registration{PyClass<WorkerSteps>::registry, worker_steps_block};

}  // namespace

std::span<const PyGetSetDef> ClassInfo<WorkerSteps>::intrinsic() {
  static const PyGetSetDef items[] = {
      field<&WorkerSteps::owner>("owner",
                                 "The worker id every step opened here is fenced on; read from the worker, never set "
                                 "by a caller, who could otherwise write into another worker's attempt."),
  };
  return items;
}

std::optional<WorkerSteps> worker_steps_from_env(Storage storage, std::optional<std::string> namespace_name) {
  const char* owner = std::getenv("TARVOK_CLAIM_OWNER");
  // The null test has to come first, because the other two read through the pointer.
  if (owner == nullptr || *owner == '\0' || !is_valid_utf8(owner)) return std::nullopt;
  return WorkerSteps{std::move(storage), owner, std::move(namespace_name)};
}

}  // namespace tarvok::py
