/*
 * Lets Python push finished-job results into the worker's channel without ever waiting. Each
 * `try_report_*` method converts its positional arguments, builds one kind of JobResult and passes
 * it to `report`, which makes the single send attempt. A failed conversion returns a Python error
 * before anything is sent. The sender keeps no state besides its shared channel, so a caller that
 * gets False must call again with the same arguments.
 */
#include "py_worker/result_sender.hpp"

#include "binding/methods.hpp"

namespace tarvok::py {

namespace {

// Never waits: False only when the channel is full now (nothing queued; the caller tries again
// later); True when queued, and when the worker no longer receives (the result is discarded).
PyRef report(const PyResultSender& sender, JobResult result) {
  return into_py(sender.channel->try_send(result) != SendResult::Full);
}

// The names stand in the order of the indices passed to `a.get` and `a.raw` below, so both must
// change together. The number ending the description says how many leading parameters are
// required, here all four.
constexpr const char* success_params[] = {"job_id", "task_name", "result", "wall_time_ns"};
constexpr FunctionDescription success_desc{"try_report_success", "PyResultSender", success_params, 4};
PyResult<PyRef> try_report_success(const PyResultSender& s, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto task_name = TRY(a.get<std::string>(1));
  job_result::Success success;
  success.job_id = std::move(job_id);
  success.task_name = std::move(task_name);
  // None leaves `result` unset, while an empty bytes object still sets it, to zero bytes.
  if (a.raw(2) != Py_None) success.result.emplace(TRY(a.get<Bytes>(2)));
  success.wall_time_ns = TRY(a.get<std::int64_t>(3));
  return report(s, std::move(success));
}

constexpr const char* failure_params[] = {"job_id",      "task_name",    "error",       "retry_count",
                                          "max_retries", "wall_time_ns", "should_retry"};
constexpr FunctionDescription failure_desc{"try_report_failure", "PyResultSender", failure_params, 7};
PyResult<PyRef> try_report_failure(const PyResultSender& s, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto task_name = TRY(a.get<std::string>(1));
  auto error = TRY(a.get<std::string>(2));
  auto retry_count = TRY(a.get<std::int32_t>(3));
  auto max_retries = TRY(a.get<std::int32_t>(4));
  auto wall = TRY(a.get<std::int64_t>(5));
  auto should_retry = TRY(a.get<bool>(6));
  // The fields are filled by position and not in the Python order: `error` comes before
  // `task_name`. Both are strings, so a swap would still compile. The last two have no Python
  // argument and are fixed here.
  return report(s, job_result::Failure{std::move(job_id), std::move(error), std::move(task_name), wall, retry_count,
                                       max_retries, should_retry, false, std::nullopt});
}

constexpr const char* cancelled_params[] = {"job_id", "task_name", "wall_time_ns"};
constexpr FunctionDescription cancelled_desc{"try_report_cancelled", "PyResultSender", cancelled_params, 3};
PyResult<PyRef> try_report_cancelled(const PyResultSender& s, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto task_name = TRY(a.get<std::string>(1));
  auto wall = TRY(a.get<std::int64_t>(2));
  return report(s, job_result::Cancelled{std::move(job_id), std::move(task_name), wall, std::nullopt});
}

constexpr const char* slept_params[] = {"job_id", "task_name", "wake_at", "wall_time_ns"};
constexpr FunctionDescription slept_desc{"try_report_slept", "PyResultSender", slept_params, 4};
PyResult<PyRef> try_report_slept(const PyResultSender& s, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto task_name = TRY(a.get<std::string>(1));
  auto wake_at = TRY(a.get<std::int64_t>(2));
  auto wall = TRY(a.get<std::int64_t>(3));
  // `wake_at` and `wall` are neighbours of the same type, so only their order tells them apart.
  return report(s, job_result::Slept{std::move(job_id), std::move(task_name), wake_at, wall, std::nullopt});
}

// The first line of each text, up to the `--`, is what Python shows as the signature; keep it in
// step with the parameter array.
const PyMethodDef sender_methods[] = {
    method<PyResultSender, success_desc, &try_report_success>(
        "try_report_success($self, job_id, task_name, result, wall_time_ns)\n--\n\n"
        "Queue a success without waiting; False means channel full, retry."),
    method<PyResultSender, failure_desc, &try_report_failure>(
        "try_report_failure($self, job_id, task_name, error, retry_count, max_retries, wall_time_ns, "
        "should_retry)\n--\n\n"
        "Queue a failure without waiting; False means channel full, retry."),
    method<PyResultSender, cancelled_desc, &try_report_cancelled>(
        "try_report_cancelled($self, job_id, task_name, wall_time_ns)\n--\n\n"
        "Queue a cancellation without waiting; False means channel full, retry."),
    method<PyResultSender, slept_desc, &try_report_slept>(
        "try_report_slept($self, job_id, task_name, wake_at, wall_time_ns)\n--\n\n"
        "Queue a durable sleep without waiting; False means channel full, retry."),
};

MethodBlock sender_block{.ordinal = 1, .methods = sender_methods};
// Constructing this object at load time registers the methods. It must stay below `sender_block`,
// since statics of one source file are initialised from top to bottom.
const BlockRegistration sender_registration{PyClass<PyResultSender>::registry, sender_block};

}  // namespace

// The Python object shares ownership, so the channel lives at least as long as the sender does.
PyResult<PyRef> create_result_sender(std::shared_ptr<ResultChannel> channel) {
  return PyClass<PyResultSender>::create(PyResultSender{std::move(channel)});
}

}  // namespace tarvok::py
