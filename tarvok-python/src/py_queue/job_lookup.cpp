// get_job: one job by id, live or archived, as the queue's namespace may see it.
#include "binding/methods.hpp"
#include "py_job.hpp"
#include "py_queue/zerezur.hpp"

namespace tarvok::py {

namespace {

constexpr const char* get_job_params[] = {"job_id"};
constexpr FunctionDescription get_job_desc{"get_job", "ZeRezur", get_job_params, 1};

PyResult<PyRef> get_job(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto job = TRY(from_engine(q.storage.get_job(job_id, q.namespace_)));
  if (!job) return into_py(None{});
  return py_job_object(std::move(*job));
}

}  // namespace

PyMethodDef get_job_def() {
  return method<ZeRezur, get_job_desc, &get_job>("get_job($self, job_id)\n--\n\nGet a job by ID.");
}

}  // namespace tarvok::py
