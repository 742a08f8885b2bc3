/*
 * Fits the prefork pool to the worker's ExecutionPool interface. The constructor fills the pool's
 * configuration, including a callback that returns jobs to the scheduler, and `run` wraps the job
 * channel as the pool's source and serves from it. Small adapters keep the pool from depending on
 * the channel and scheduler types.
 */
#include "prefork_pool/prefork_execution_pool.hpp"

#include <cstdlib>

#include "binding/convert.hpp"
#include "scheduler/poller.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

// Borrows the channel, so it must not outlive it; `run` keeps one on its stack while serving.
class JobChannelSource final : public JobSource {
 public:
  explicit JobChannelSource(JobChannel& jobs) : jobs_(jobs) {}
  std::optional<DispatchedJob> recv() override { return jobs_.recv(); }
  std::optional<DispatchedJob> try_recv() override { return jobs_.try_recv(); }
  void close_receiver() override { jobs_.close_receiver(); }

 private:
  JobChannel& jobs_;
};

class SchedulerLeases final : public LeaseRegistry {
 public:
  explicit SchedulerLeases(std::shared_ptr<Scheduler> scheduler) : scheduler_(std::move(scheduler)) {}
  std::optional<std::string> lease_for(const std::string& job_id) const override {
    return scheduler_->in_flight_lookup(job_id);
  }

 private:
  std::shared_ptr<Scheduler> scheduler_;
};

}  // namespace

std::chrono::milliseconds prefork_hello_timeout() {
  const char* value = std::getenv("TARVOK_PREFORK_HELLO_TIMEOUT_MS");
  if (value != nullptr) {
    // Accepts 1 ms to one hour. Other values are not clamped but ignored: 3600001, 0 or text gives
    // the 30 second default.
    if (auto ms = parse_unsigned_decimal(value); ms && *ms > 0 && *ms <= 3'600'000)
      return std::chrono::milliseconds(*ms);
  }
  return std::chrono::milliseconds(30000);
}

PyResult<std::string> interpreter_path() {
  PyObject* executable = PySys_GetObject("executable");  // borrowed
  // Python sets `sys.executable` to None or an empty string when it cannot tell its own path; both
  // cases fall back to the plain command name.
  if (executable == nullptr || !PyUnicode_Check(executable)) return std::string("python");
  auto path = TRY(from_py<std::string>(executable));
  if (path.empty()) return std::string("python");
  return path;
}

std::shared_ptr<const LeaseRegistry> scheduler_leases(std::shared_ptr<Scheduler> scheduler) {
  return std::make_shared<SchedulerLeases>(std::move(scheduler));
}

PreforkExecutionPool::PreforkExecutionPool(std::shared_ptr<Scheduler> scheduler, std::size_t children,
                                           std::string python, std::string app_path, std::string worker_id,
                                           std::chrono::milliseconds shutdown_budget)
    : scheduler_(std::move(scheduler)) {
  PreforkConfig config;
  config.children = children;
  config.python = prefork_interpreter(python);
  config.app_path = std::move(app_path);
  config.claim_owner = std::move(worker_id);
  config.relay_steps = false;
  config.hello_timeout = prefork_hello_timeout();
  config.shutdown_budget = shutdown_budget;
  // Back to Pending at once, as the native pool does with what it cannot run.
  config.hand_back = [scheduler = scheduler_](const DispatchedJob& dispatched, std::string_view reason) {
    scheduler->untrack_in_flight(dispatched.job.id);
    auto back = reschedule_claimed_job(*scheduler, dispatched.job, now_ms());
    if (!back) {
      logf(LogLevel::Warn, kPreforkTarget, "[tarvok] could not hand job {} back ({}): {}", dispatched.job.id, reason,
           back.error().display());
    }
  };
  pool_ = std::make_shared<PreforkPool>(std::move(config));
}

void PreforkExecutionPool::run(JobChannel& jobs, std::shared_ptr<ResultChannel> results) {
  JobChannelSource source(jobs);
  pool_->serve(source, std::move(results));
  // With no child started nothing here can run jobs, so the scheduler is told to shut down.
  if (pool_->started_no_children()) scheduler_->shutdown_signal().notify_one();
}

}  // namespace tarvok::py
