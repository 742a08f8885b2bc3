/*
 * Lets a prefork child run its job through the same TaskAttempt that coroutines use, with a
 * private one-place channel as the mailbox between settling and reading. The first function turns
 * a header and payload into a job and an attempt; the child calls and settles that attempt, and
 * the second function takes the result out and turns it into a tuple. The two share nothing but
 * the attempt object.
 */
#include "prefork_pool/child_attempt.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "binding/methods.hpp"
#include "link/job_frame.hpp"
#include "link/scheduler_message.hpp"
#include "native_pool/task_attempt.hpp"
#include "util/overloaded.hpp"

namespace tarvok::py {

namespace {

// The order is the contract: the function fetches its arguments by these positions, 0 to 4.
constexpr const char* attempt_params[] = {"task_registry", "retry_filters", "steps", "job_header", "payload"};
constexpr FunctionDescription attempt_desc{"_prefork_attempt", nullptr, attempt_params, 5};

// The attempt gets epoch 0 and no watch, so `given_up` is always false for it and settling always
// keeps a result.
PyResult<PyRef> prefork_attempt(const Args& a) {
  PyRef registry = TRY(a.get<PyRef>(0));
  PyRef filters = TRY(a.get<PyRef>(1));
  PyRef steps = TRY(a.get<PyRef>(2));
  auto header = TRY(a.get<std::string>(3));
  auto payload = TRY(a.get<Bytes>(4));
  // Two failures are told apart, a header that cannot be decoded and a readable message that is
  // not a job frame. Both raise ValueError before any worker state is resolved.
  auto message = decode_scheduler_message(header);
  if (!message) return std::unexpected(value_error(fmt::format("unreadable job frame: {}", message.error().display())));
  std::optional<Job> job = attached_steps_from_job_frame(*message, payload);
  if (!job) return std::unexpected(value_error("not a job frame"));
  auto python = TRY(resolve_worker_python(std::move(registry), std::move(filters), std::move(steps)));
  // Room for the one result this attempt produces, so settling it never finds the channel full.
  return create_task_attempt(std::move(python), DispatchedJob{std::move(*job), 0}, std::make_shared<ResultChannel>(1));
}

constexpr const char* outcome_params[] = {"attempt"};
constexpr FunctionDescription outcome_desc{"_prefork_outcome", nullptr, outcome_params, 1};

PyResult<PyRef> prefork_outcome(const Args& a) {
  PyRef object = TRY(a.get<PyRef>(0));
  auto* cell = TRY(PyClass<TaskAttempt>::downcast(object.get()));
  // Does not wait: the result is in the channel once the attempt was settled, and waiting would
  // not bring one otherwise. Receiving removes it, so a second call returns None.
  std::vector<JobResult> settled = cell->value().results->recv_batch(std::chrono::milliseconds(0));
  if (settled.empty()) return into_py(None{});
  auto tuple = [](auto&&... items) -> PyResult<PyRef> {
    std::vector<PyRef> parts;
    (parts.push_back(std::move(items)), ...);
    PyRef out = checked(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    // PyTuple_SET_ITEM takes over the reference, hence the `release`; a part that kept its own
    // would drop it a second time.
    for (std::size_t i = 0; i < parts.size(); ++i)
      PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), parts[i].release());
    return out;
  };
  // Each handler spells out the same return type because `std::visit` requires it. A result kind
  // without a handler fails to compile.
  return std::visit(
      Overloaded{
          [&](const job_result::Success& r) -> PyResult<PyRef> {
            // An absent result becomes None, while a present one of zero length becomes empty
            // bytes, so the two stay distinct.
            PyRef result = r.result ? checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r.result->data()),
                                                                        static_cast<Py_ssize_t>(r.result->size())))
                                    : into_py(None{});
            return tuple(into_py("success"), std::move(result), into_py(r.wall_time_ns));
          },
          [&](const job_result::Failure& r) -> PyResult<PyRef> {
            // Carries only what the attempt decided; the job's id, task name and retry counts are
            // left out. Tuple lengths differ by kind (five items here, two for a cancelled job),
            // so a reader must look at the first item before unpacking.
            return tuple(into_py("failure"), into_py(r.error), into_py(r.should_retry), into_py(r.timed_out),
                         into_py(r.wall_time_ns));
          },
          [&](const job_result::Cancelled& r) -> PyResult<PyRef> {
            return tuple(into_py("cancelled"), into_py(r.wall_time_ns));
          },
          [&](const job_result::Slept& r) -> PyResult<PyRef> {
            return tuple(into_py("slept"), into_py(r.wake_at), into_py(r.wall_time_ns));
          },
      },
      settled.front());
}

PyMethodDef attempt_method = function<attempt_desc, &prefork_attempt>(
    "_prefork_attempt(task_registry, retry_filters, steps, job_header, payload)\n--\n\n"
    "A prefork child's attempt of the job its parent's job frame describes: a TaskAttempt whose\n"
    "outcome _prefork_outcome reads back once it is settled.");
PyMethodDef outcome_method = function<outcome_desc, &prefork_outcome>(
    "_prefork_outcome(attempt)\n--\n\n"
    "The settled outcome of a prefork attempt: ('success', result or None, wall_ns),\n"
    "('failure', error, should_retry, timed_out, wall_ns), ('cancelled', wall_ns) or\n"
    "('slept', wake_at, wall_ns); None when it was abandoned or is not settled yet.");

}  // namespace

// Points to a static definition that the caller does not own. It stays valid for function objects
// made from it, which keep the pointer.
PyMethodDef* prefork_attempt_def() {
  return &attempt_method;
}
PyMethodDef* prefork_outcome_def() {
  return &outcome_method;
}

}  // namespace tarvok::py
