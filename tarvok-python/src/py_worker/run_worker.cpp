// ZeRezur.run_worker: start-up (arguments, scheduler, registry row, pool, runtime thread), the
// worker loop that settles results in batches, the drain, and the stop sequence.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "events/config.hpp"
#include "events/hub.hpp"
#include "native_pool/pool.hpp"
#include "prefork_pool/prefork_execution_pool.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/names.hpp"
#include "py_queue/zerezur.hpp"
#include "py_task_config.hpp"
#include "py_worker/exit_stop.hpp"
#include "py_worker/middleware.hpp"
#include "py_worker/worker_options.hpp"
#include "py_worker/worker_runtime.hpp"
#include "py_worker_steps/worker_steps.hpp"
#include "scheduler/events.hpp"
#include "scheduler/maintenance.hpp"
#include "scheduler/outage_grace.hpp"
#include "scheduler/poller.hpp"
#include "scheduler/result_handler.hpp"
#include "scheduler/run_loop.hpp"
#include "sdk_version.hpp"
#include "util/log.hpp"
#include "util/run_within.hpp"
#include "util/thread.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace tarvok::py {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kResultWait{100};
// How long, and up to how many results, the worker loop gathers before it settles while settling
// now would stand in the way of its own claims.
constexpr std::chrono::microseconds kGatherWindow{2000};
constexpr std::size_t kGatherMost = 16;
// How often the worker loop looks whether the batch settling on the helper is done, while it takes
// in the next results: a small part of a commit.
constexpr std::chrono::microseconds kAsidePoll{200};

constexpr const char* run_worker_params[] = {
    "task_registry", "task_configs", "queues",      "drain_timeout_secs", "tags",
    "worker_id",     "resources",    "threads",     "async_concurrency",  "queue_configs",
    "pool",          "app_path",     "mesh_config",
};
constexpr FunctionDescription run_worker_desc{"run_worker", "ZeRezur", run_worker_params, 2};

std::string host_name() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  std::string name(u.nodename);
  if (is_valid_utf8(name)) return name;
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
  }
  return out;
}

// The names joined with ", ", at most `most` of them: a registry of hundreds of tasks still gives
// one readable line.
std::string listed(const std::vector<std::string>& names, std::size_t most) {
  if (names.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < most; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > most) out += fmt::format(" and {} more", names.size() - most);
  return out;
}

// The worker's one line at start: what it serves and how much it runs at once.
void log_worker_started(const std::string& worker_id, const std::vector<std::string>& queues,
                        const std::vector<std::string>& tasks, bool prefork, std::size_t workers,
                        std::size_t async_limit) {
  const std::string pool =
      prefork ? fmt::format("prefork ({} children)", workers)
              : fmt::format("threads ({} plain tasks and {} coroutines at once)", workers, async_limit);
  logf(LogLevel::Info, kWorkerTarget, "[tarvok] worker {} started: queues {}; tasks {}; pool {}", worker_id,
       listed(queues, queues.size()), listed(tasks, 20), pool);
}

// How the runtime thread ended: `done` is set after `failure`, the error of a store beyond repair
// that its run loop stopped on (read only once `done` reads true).
struct RuntimeEnd {
  std::atomic<bool> done{false};
  std::optional<CoreError> failure;
  std::mutex mu;  // held only to signal or wait for `done`
  std::condition_variable ended;

  void finish() {
    std::lock_guard lock(mu);
    done.store(true, std::memory_order_release);
    ended.notify_all();
  }
  // True when the thread ended by `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    return ended.wait_until(lock, deadline, [&] { return done.load(std::memory_order_acquire); });
  }
};

// A job the stop sequence hands back to Pending: its id and the attempt it was claimed for.
struct HandBack {
  std::string job_id;
  std::int32_t attempt = 0;
};

std::optional<HandBack> hand_back_of(const JobResult& result) {
  return std::visit(
      [](const auto& r) -> std::optional<HandBack> {
        if (!r.dispatch) return std::nullopt;
        return HandBack{r.job_id, r.dispatch->attempt};
      },
      result);
}

// The results whose settle found the store not answering. Their jobs still run under this
// worker's claims, so dropping a result would leave its job to run again after its time-out: each
// is kept and settled again, alone, after outage_wait, until the store answers or the worker stops.
// Used by the worker loop's thread only.
class UnsettledResults {
 public:
  explicit UnsettledResults(const Scheduler& scheduler) : scheduler_(scheduler) {}

  bool empty() const { return kept_.empty(); }
  // The kept results once their next try is due; none before.
  std::vector<JobResult> take_due() {
    if (kept_.empty() || std::chrono::steady_clock::now() < next_try_) return {};
    return std::exchange(kept_, {});
  }
  // How long a wait for new results may last: `most`, or less when a try is due sooner.
  std::chrono::microseconds wait_at_most(std::chrono::microseconds most) const {
    if (kept_.empty()) return most;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(next_try_ - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::microseconds(0), most);
  }
  // Moves the unsettled results out of `outcomes`, which keeps what Python hears of.
  void keep(std::vector<ResultOutcome>& outcomes) {
    const std::optional<CoreError> error = take_unsettled(outcomes);
    if (!error || outage_) return;
    outage_ = true;
    tries_ = 1;
    schedule();
    logf(LogLevel::Warn, kWorkerTarget,
         "[tarvok] storage did not answer; keeping {} finished results to settle once it does: {}", kept_.size(),
         error->display());
  }
  // As keep, for the outcomes of the kept results tried again.
  void retried(std::vector<ResultOutcome>& outcomes) {
    const std::optional<CoreError> error = take_unsettled(outcomes);
    if (!error) {
      if (kept_.empty() && outage_) {
        outage_ = false;
        logf(LogLevel::Info, kWorkerTarget, "[tarvok] storage answers again; the results kept meanwhile are settled");
      }
      return;
    }
    if (tries_ < std::numeric_limits<std::uint32_t>::max()) ++tries_;
    schedule();
    logf(LogLevel::Debug, kWorkerTarget, "[tarvok] storage still not answering; {} finished results kept: {}",
         kept_.size(), error->display());
  }
  // What is still kept, for the stop: the worker gives those jobs back as it does its running ones.
  std::vector<HandBack> take_all() {
    std::vector<HandBack> out;
    for (const JobResult& result : kept_) {
      if (auto back = hand_back_of(result)) {
        out.push_back(std::move(*back));
      } else {
        logf(LogLevel::Error, kWorkerTarget,
             "[tarvok] dropping the result of job {}: storage did not answer before the worker stopped",
             result_job_id(result));
      }
    }
    kept_.clear();
    return out;
  }

 private:
  // The unsettled results of `outcomes` join the kept ones; the first one's error, when any.
  std::optional<CoreError> take_unsettled(std::vector<ResultOutcome>& outcomes) {
    std::optional<CoreError> first;
    std::erase_if(outcomes, [&](ResultOutcome& outcome) {
      auto* failed = std::get_if<result_outcome::HandlingError>(&outcome);
      if (failed == nullptr || !failed->unsettled) return false;
      if (!first) first = failed->error;
      kept_.push_back(std::move(*failed->unsettled));
      return true;
    });
    return first;
  }
  void schedule() {
    next_try_ = std::chrono::steady_clock::now() +
                outage_wait(tries_, std::chrono::milliseconds(100), scheduler_.sources().random_u64());
  }

  const Scheduler& scheduler_;
  std::vector<JobResult> kept_;
  bool outage_ = false;      // from the first result kept until the kept ones are settled
  std::uint32_t tries_ = 0;  // tries of the kept results in this outage
  std::chrono::steady_clock::time_point next_try_;
};

// Registers the worker before it claims anything. While storage is away it tries again with the
// run loop's back-off, claiming nothing meanwhile, and a stop request or a Python signal is seen
// as promptly as in the worker loop. False when a stop was requested before it was registered.
PyResult<bool> register_before_claiming(const ZeRezur& q, const WorkerRecord& row, const Scheduler& scheduler) {
  std::uint32_t failures = 0;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    auto registered = without_gil([&] { return q.storage.register_worker(row); });
    scheduler.outage_grace().ended(registered.has_value(), began, std::chrono::steady_clock::now());
    if (registered) {
      if (failures > 0) {
        logf(LogLevel::Info, kWorkerTarget, "[tarvok] worker {} registered after {} failed tries; claiming starts",
             row.worker_id, failures);
      }
      return true;
    }
    if (registered.error().is_store_beyond_repair()) return std::unexpected(engine_error(registered.error()));
    if (failures == 0) {
      logf(LogLevel::Warn, kWorkerTarget,
           "[tarvok] could not register worker {}: {}; trying again until storage answers, claiming nothing meanwhile",
           row.worker_id, registered.error().display());
    }
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    const auto until =
        std::chrono::steady_clock::now() + outage_wait(failures, milliseconds(100), scheduler.sources().random_u64());
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      const bool stop = without_gil([&] {
        if (q.run_control->is_drain_requested(row.worker_id)) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kResultWait));
        return false;
      });
      if (stop) return false;
      if (PyErr_CheckSignals() != 0) return std::unexpected(PyErr::fetch());
    }
  }
}

// The worker's place in the queue object's membership, from registration on; every way out of
// run_worker ends it (the stop sequence first, before it unregisters the row).
struct MembershipGuard {
  const ZeRezur& queue;
  std::string worker_id;
  ~MembershipGuard() { queue.membership->leave(worker_id); }
};

// Everything the worker loop and the stop sequence use.
struct WorkerRun {
  const ZeRezur& queue;
  std::string worker_id;
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<ResultChannel> results;
  std::shared_ptr<ExecutionPool> pool;
  std::shared_ptr<PyRef> async_executor;  // none with the prefork pool
  std::shared_ptr<RuntimeEnd> runtime_end;
  NamedThread runtime;
  std::uint64_t drain_budget_secs = 30;
  std::shared_ptr<const WorkerPython> python;  // for the job events after settlement
  UnsettledResults unsettled{*scheduler};
  const ExitWatch* exit_watch = nullptr;
  // Once the worker stops: when run_worker must have returned, whatever storage does. The
  // storage calls of the stop get the time left until then.
  std::chrono::steady_clock::time_point stop_deadline = std::chrono::steady_clock::time_point::max();
};

// What the stop sequence may take beyond the drain budget: handing jobs back, unregistering and
// joining, with a margin for coming back to Python.
constexpr milliseconds kStopGrace{800};

bool exiting(const WorkerRun& run) {
  return run.exit_watch != nullptr && run.exit_watch->exiting();
}

// Adds the results that come in to `batch` while the store's write turn is another thread's, more
// of this worker's jobs are still out, or the scheduler is claiming pass after pass, for at most
// kGatherWindow and kGatherMost results, and no longer than a wait that brings none. On a store
// whose writers take turns, a commit costs about as much as the few jobs it closes: one settle of
// many results leaves the turn to the claims that feed the pool, where a settle of each result as
// it comes would make every claim wait for one. Tasks that finish faster than they are claimed
// leave nothing out between two claims, so what is out at one instant does not say whether more
// results are coming: the claims under way do.
void gather_while_claims_write(Scheduler& scheduler, ResultChannel& results, std::vector<JobResult>& batch) {
  const Storage& storage = scheduler.storage();
  if (!storage.writers_take_turns()) return;
  const auto until = std::chrono::steady_clock::now() + kGatherWindow;
  while (batch.size() < kGatherMost) {
    if (scheduler.in_flight_count() <= batch.size() && !storage.write_turn_held_elsewhere() &&
        !scheduler.claims_under_way()) {
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    std::vector<JobResult> more = results.recv_batch(left);
    if (more.empty()) return;
    for (JobResult& result : more) batch.push_back(std::move(result));
  }
}

// Settles `batch` with the interpreter lock already released; what Python still has to hear of it.
std::vector<ResultOutcome> settle(Scheduler& scheduler, ResultChannel& results, std::vector<JobResult> batch) {
  gather_while_claims_write(scheduler, results, batch);
  // Results that came in while this thread waited for its turn to write settle in the same
  // transaction: a store busy with claims then settles fewer, larger batches.
  const SettleTurn turn{[&] { return scheduler.storage().take_write_turn(); },
                        [&] { return results.recv_batch(milliseconds(0)); }};
  return apply_result_batch(scheduler, std::move(batch), &turn);
}

// Settles one batch at a time on a helper thread ("tarvok-settle"), so that the worker loop takes
// in the results that come while a settle waits for its commit: the pool's threads then find room in
// the result channel, and the next settle takes all of those results at once. A settle stuck on
// storage that does not answer never holds the worker loop up: the loop comes back to its checks,
// and at the stop the helper is left to end on its own (it owns what it uses).
class SettleAside {
 public:
  SettleAside(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<ResultChannel> results)
      : shared_(std::make_shared<Shared>()),
        helper_("tarvok-settle", [shared = shared_, scheduler = std::move(scheduler), results = std::move(results)] {
          serve(*shared, *scheduler, *results);
        }) {}
  // Joins the helper; one still settling a batch (storage not answering) is not waited for.
  ~SettleAside() {
    bool settling = false;
    {
      std::lock_guard lock(shared_->mu);
      shared_->stopping = true;
      settling = busy_ && !shared_->settled;
    }
    shared_->changed.notify_all();
    if (settling) {
      helper_.detach();
    } else {
      helper_.join();
    }
  }
  SettleAside(const SettleAside&) = delete;
  SettleAside& operator=(const SettleAside&) = delete;

  // Whether a batch was handed over whose outcomes were not taken yet.
  bool busy() const { return busy_; }
  // Starts settling `batch` (`retry`: it carries kept results); only while not busy.
  void hand_over(std::vector<JobResult> batch, bool retry) {
    busy_ = true;
    retry_ = retry;
    under_way_.clear();
    for (const JobResult& result : batch) {
      if (auto back = hand_back_of(result)) under_way_.push_back(std::move(*back));
    }
    {
      std::lock_guard lock(shared_->mu);
      shared_->given = std::move(batch);
    }
    shared_->changed.notify_all();
  }
  // Sets results aside for the next batch while one is under way.
  void take_in(std::vector<JobResult> results) {
    for (JobResult& result : results) taken_in_.push_back(std::move(result));
  }
  bool holds_taken_in() const { return !taken_in_.empty(); }
  // Hands over what was set aside, after `kept` (kept results due for a try); only while not busy.
  void hand_over_taken_in(std::vector<JobResult> kept) {
    const bool retry = !kept.empty();
    for (JobResult& result : taken_in_) kept.push_back(std::move(result));
    taken_in_.clear();
    hand_over(std::move(kept), retry);
  }
  // The outcomes of the batch handed over once it is settled, in its order; none while it is not.
  std::optional<std::vector<ResultOutcome>> try_take() {
    std::lock_guard lock(shared_->mu);
    if (!shared_->settled) return std::nullopt;
    busy_ = false;
    return std::exchange(shared_->settled, std::nullopt);
  }
  // Whether the batch whose outcomes were taken last carried kept results.
  bool taken_was_retry() const { return retry_; }
  // Waits until `deadline` for the batch under way, if any, settles what was set aside too, and
  // returns their outcomes in order. The jobs of a batch still unsettled at the deadline, and of
  // what was set aside behind it, are added to `unsettled`.
  std::vector<ResultOutcome> finish(std::chrono::steady_clock::time_point deadline, std::vector<HandBack>& unsettled) {
    std::vector<ResultOutcome> outcomes;
    if (!wait_settled(deadline, outcomes)) {
      for (HandBack& back : under_way_) unsettled.push_back(std::move(back));
      for (const JobResult& result : taken_in_) {
        if (auto back = hand_back_of(result)) unsettled.push_back(std::move(*back));
      }
      under_way_.clear();
      taken_in_.clear();
      return outcomes;
    }
    if (!taken_in_.empty()) {
      hand_over_taken_in({});
      std::vector<ResultOutcome> more;
      if (!wait_settled(deadline, more)) {
        for (HandBack& back : under_way_) unsettled.push_back(std::move(back));
        under_way_.clear();
      }
      for (ResultOutcome& outcome : more) outcomes.push_back(std::move(outcome));
    }
    return outcomes;
  }

 private:
  // What the helper shares with the worker loop; the mutex guards these fields only and is let go
  // for the settle itself.
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;  // a batch handed over or settled, or a stop
    std::optional<std::vector<JobResult>> given;
    std::optional<std::vector<ResultOutcome>> settled;
    bool stopping = false;
  };

  static void serve(Shared& shared, Scheduler& scheduler, ResultChannel& results) {
    std::unique_lock lock(shared.mu);
    while (true) {
      shared.changed.wait(lock, [&] { return shared.stopping || shared.given; });
      if (!shared.given) return;
      std::vector<JobResult> batch = std::exchange(shared.given, std::nullopt).value();
      lock.unlock();
      std::vector<ResultOutcome> outcomes = settle(scheduler, results, std::move(batch));
      lock.lock();
      shared.settled = std::move(outcomes);
      shared.changed.notify_all();
    }
  }

  // Adds the outcomes of the batch under way, once settled by `deadline`, to `out`; false when it
  // was still settling then. True when none is under way.
  bool wait_settled(std::chrono::steady_clock::time_point deadline, std::vector<ResultOutcome>& out) {
    if (!busy_) return true;
    std::unique_lock lock(shared_->mu);
    if (!shared_->changed.wait_until(lock, deadline, [&] { return shared_->settled.has_value(); })) return false;
    busy_ = false;
    under_way_.clear();
    out = *std::exchange(shared_->settled, std::nullopt);
    return true;
  }

  // The worker loop's own: a batch under way (and its jobs), whether it carries kept results, what
  // came in since.
  bool busy_ = false;
  bool retry_ = false;
  std::vector<HandBack> under_way_;
  std::vector<JobResult> taken_in_;
  std::shared_ptr<Shared> shared_;
  NamedThread helper_;  // last: it starts on the members above
};

// What the worker loop's wait without the interpreter lock came back with.
struct Received {
  bool any = false;  // a batch came in (and was settled)
  std::vector<ResultOutcome> outcomes;
};

// Waits for the next results and settles them in one stretch without the interpreter lock, so a
// batch is settled without waiting for a task thread to let go of Python first, and the lock is
// taken back once per batch (for the signal check and the batch's Python events). With `aside`,
// the batch settles on its helper while the results that come meanwhile are taken in; those are
// handed over as the next batch before the settled one's outcomes return, and `any` is false only
// once no batch is under way.
// The outcomes of a settled batch, less the results the store did not take, which are kept;
// `retry` when the batch carried kept results (its outcomes then tell whether the store answers).
std::vector<ResultOutcome> sorted_out(WorkerRun& run, std::vector<ResultOutcome> outcomes, bool retry) {
  if (retry) {
    run.unsettled.retried(outcomes);
  } else {
    run.unsettled.keep(outcomes);
  }
  return outcomes;
}

// The kept results whose try is due, then what comes in within `wait` (nothing more is waited for
// when some are due); whether it carries kept results.
std::pair<std::vector<JobResult>, bool> next_batch(WorkerRun& run, std::chrono::microseconds wait) {
  std::vector<JobResult> batch = run.unsettled.take_due();
  const bool retry = !batch.empty();
  std::vector<JobResult> more =
      run.results->recv_batch(retry ? std::chrono::microseconds(0) : run.unsettled.wait_at_most(wait));
  for (JobResult& result : more) batch.push_back(std::move(result));
  return {std::move(batch), retry};
}

Received receive_and_settle(WorkerRun& run, SettleAside* aside) {
  if (!aside) {
    auto [batch, retry] = next_batch(run, kResultWait);
    if (batch.empty()) return {};
    return Received{true, sorted_out(run, settle(*run.scheduler, *run.results, std::move(batch)), retry)};
  }
  if (!aside->busy()) {
    auto [batch, retry] = next_batch(run, kResultWait);
    if (batch.empty()) return {};
    aside->hand_over(std::move(batch), retry);
  }
  // A settle that waits on a storage that does not answer must not keep the worker loop from its
  // signal checks: after kResultWait it comes back with nothing, the batch still under way and what
  // came in meanwhile set aside for the next one.
  const auto until = std::chrono::steady_clock::now() + kResultWait;
  while (true) {
    aside->take_in(run.results->recv_batch(kAsidePoll));
    if (auto settled = aside->try_take()) {
      const bool retry = aside->taken_was_retry();
      if (aside->holds_taken_in()) {
        auto due = run.unsettled.take_due();
        aside->hand_over_taken_in(std::move(due));
      }
      return Received{true, sorted_out(run, std::move(*settled), retry)};
    }
    if (std::chrono::steady_clock::now() >= until) return Received{true, {}};
  }
}

// The batch's events for Python: middleware hooks and listeners (a plain success has none).
void deliver(WorkerRun& run, const std::vector<ResultOutcome>& outcomes) {
  for (const ResultOutcome& outcome : outcomes) {
    if (const auto* failed = std::get_if<result_outcome::HandlingError>(&outcome)) {
      logf(LogLevel::Error, kWorkerTarget, "[tarvok] result handling error: {}", failed->error.display());
      continue;
    }
    dispatch_job_event_to_python(*run.python, outcome);
  }
}

// Nothing is left to settle once the runtime thread has ended: nothing in flight and nothing kept
// (kept results of a store beyond repair never will settle).
bool runtime_idle(const WorkerRun& run) {
  return run.runtime_end->done.load(std::memory_order_acquire) && run.scheduler->in_flight_is_empty() &&
         (run.unsettled.empty() || run.runtime_end->failure);
}

// While the worker runs, a drain or shutdown request on its queue object stops the scheduler's
// claims before the request returns (the worker loop only reads the run control between results).
class ClaimStopWatch {
 public:
  ClaimStopWatch(RunControl& control, const std::string& worker_id, std::shared_ptr<Scheduler> scheduler)
      : control_(control), token_(control.watch_stop(worker_id, [scheduler = std::move(scheduler)] {
          scheduler->stop_claiming();
          scheduler->shutdown_signal().notify_one();
        })) {}
  ~ClaimStopWatch() { control_.unwatch_stop(token_); }
  ClaimStopWatch(const ClaimStopWatch&) = delete;
  ClaimStopWatch& operator=(const ClaimStopWatch&) = delete;

 private:
  RunControl& control_;
  std::uint64_t token_;
};

std::chrono::steady_clock::time_point before_stop_deadline(const WorkerRun& run, milliseconds margin) {
  if (run.stop_deadline == std::chrono::steady_clock::time_point::max()) return run.stop_deadline;
  return run.stop_deadline - margin;
}

// The worker stops without waiting for the attempts still running (its drain budget ran out, a
// signal handler raised, or the interpreter exits): results are no longer settled, the pool
// interrupts those attempts and sends nothing for them, and their jobs, with `also` (kept results
// and a settle that did not finish), go back to Pending now rather than at their time-out. The
// storage calls run on a thread of their own, waited for until `deadline`: what is not back by
// then, or could not be put back, stays claimed and is named in one line (orphan recovery runs it
// again, as it does a dead worker's jobs). Runs without the interpreter lock.
void give_up_running(WorkerRun& run, std::string_view why, std::vector<HandBack> also,
                     std::chrono::steady_clock::time_point deadline) {
  run.results->close();
  run.pool->abandon_started();
  struct Progress {
    std::mutex mu;  // guards the fields; let go for every storage call
    std::vector<std::string> left;
    std::optional<std::string> error;
    bool counted = false;  // the running jobs were added to `left`
  };
  auto progress = std::make_shared<Progress>();
  for (const HandBack& job : also) progress->left.push_back(job.job_id);
  const bool ended = run_within(
      "tarvok-stop", deadline,
      [scheduler = run.scheduler, pool = run.pool, jobs = std::move(also), progress, why = std::string(why)]() mutable {
        pool->stop();  // the jobs it has not started go back
        const auto running = scheduler->in_flight_entries();
        {
          std::lock_guard lock(progress->mu);
          for (const auto& [job_id, entry] : running) {
            scheduler->untrack_in_flight(job_id);
            progress->left.push_back(job_id);
            jobs.push_back(HandBack{job_id, entry.attempt});
          }
          progress->counted = true;
        }
        if (!jobs.empty()) {
          logf(LogLevel::Warn, kWorkerTarget, "[tarvok] {}: {} running job(s) go back to pending", why, jobs.size());
        }
        const std::int64_t now = scheduler->wall_now();
        for (const HandBack& job : jobs) {
          auto back = reschedule_claimed_job(*scheduler, job.job_id, job.attempt, now);
          std::lock_guard lock(progress->mu);
          if (back) {
            std::erase(progress->left, job.job_id);
          } else if (!progress->error) {
            progress->error = back.error().display();
          }
        }
      });
  std::lock_guard lock(progress->mu);
  if (!progress->counted) {
    // Still handing back the pool's queued jobs: the running ones are named as they are.
    for (const auto& [job_id, entry] : run.scheduler->in_flight_entries()) progress->left.push_back(job_id);
  }
  if (progress->left.empty()) return;
  std::string ids;
  for (const std::string& id : progress->left) ids += (ids.empty() ? "" : ", ") + id;
  const std::string reason = !ended ? std::string("storage did not answer in time") : progress->error.value_or("");
  logf(LogLevel::Warn, kWorkerTarget,
       "[tarvok] could not put {} job(s) back to pending ({}); they stay claimed until orphan recovery runs them "
       "again: {}",
       progress->left.size(), reason, ids);
}

// Stops without draining (a signal handler raised, or the interpreter exits): the scheduler and
// the pool stop taking work first, so nothing is claimed whose result nobody would settle; the
// batch still settling is not waited for, and every job still out goes back to Pending.
void stop_now(WorkerRun& run, SettleAside* aside, std::string_view why) {
  without_gil([&] {
    run.scheduler->stop_claiming();
    run.scheduler->shutdown_signal().notify_one();
    std::vector<HandBack> also = run.unsettled.take_all();
    if (aside) {
      std::vector<ResultOutcome> settled = aside->finish(std::chrono::steady_clock::now(), also);
      // Results settled meanwhile need no hand-back; what the store did not take does.
      for (ResultOutcome& outcome : settled) {
        auto* failed = std::get_if<result_outcome::HandlingError>(&outcome);
        if (failed == nullptr || !failed->unsettled) continue;
        if (auto back = hand_back_of(*failed->unsettled)) also.push_back(std::move(*back));
      }
    }
    give_up_running(run, why, std::move(also), before_stop_deadline(run, milliseconds(100)));
  });
}

// The runtime thread ends soon after the scheduler's shutdown; one that does not by `deadline`
// (its run loop waits on storage that does not answer) is left to end on its own: it owns what
// it uses. Runs without the interpreter lock.
void end_runtime(WorkerRun& run, std::chrono::steady_clock::time_point deadline) {
  run.scheduler->shutdown_signal().notify_one();
  if (!run.runtime.joinable()) return;
  if (run.runtime_end->wait_until(deadline)) {
    run.runtime.join();
  } else {
    run.runtime.detach();
  }
}

// Removes the worker's registry row within the stop's time; a row left behind ages out as a dead
// worker's does. Runs without the interpreter lock.
void unregister(WorkerRun& run) {
  // A heartbeat from now on does not register the worker again.
  run.queue.membership->leave(run.worker_id);
  (void)run_within("tarvok-stop", run.stop_deadline, [scheduler = run.scheduler, worker_id = run.worker_id] {
    (void)scheduler->storage().unregister_worker(worker_id);
  });
  run.queue.run_control->clear_drain_request(run.worker_id);
}

// After the worker loop or the drain phase; `unsettled`: the jobs of a settle that did not finish.
void stop_sequence(WorkerRun& run, std::vector<HandBack> unsettled) {
  // Nothing is settled from here on: a pool thread waiting for room in the full channel (a job
  // that outlived the drain budget) lets its result go instead of holding up the join. Kept
  // results go back to Pending as running jobs do.
  run.results->close();
  for (HandBack& back : run.unsettled.take_all()) unsettled.push_back(std::move(back));
  if (!run.scheduler->in_flight_is_empty() || !unsettled.empty()) {
    without_gil([&] {
      give_up_running(run, fmt::format("drain budget of {}s ran out", run.drain_budget_secs), std::move(unsettled),
                      before_stop_deadline(run, milliseconds(300)));
    });
  }
  // The run loop may still be running (the loop left on a finished runtime or on a closed
  // channel): it is told to stop before the join, which waits without the lock so that plain
  // tasks still running can finish.
  without_gil([&] { end_runtime(run, before_stop_deadline(run, milliseconds(150))); });
  if (run.async_executor) {
    PyRef stopped = PyRef::steal(PyObject_CallMethod(run.async_executor->get(), "stop", nullptr));
    if (!stopped) {
      logf(LogLevel::Warn, kWorkerTarget, "[tarvok] async executor stop failed: {}", PyErr::fetch().text());
    }
  }
  without_gil([&] { unregister(run); });
}

// How the worker loop or the drain phase ended: a stop that went through its drain (or found
// nothing to do), or the interpreter's exit.
enum class LoopEnd { Stopped, Exit };

PyResult<LoopEnd> drain_phase(WorkerRun& run, SettleAside* aside, std::chrono::steady_clock::time_point started) {
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (static_cast<std::uint64_t>(elapsed.count()) >= run.drain_budget_secs) return LoopEnd::Stopped;
    if (exiting(run)) return LoopEnd::Exit;
    Received received = without_gil([&] { return receive_and_settle(run, aside); });
    if (PyErr_CheckSignals() != 0) return std::unexpected(PyErr::fetch());
    if (received.any) {
      deliver(run, received.outcomes);
    } else if (runtime_idle(run)) {
      return LoopEnd::Stopped;
    }
  }
}

PyResult<LoopEnd> worker_loop(WorkerRun& run, SettleAside* aside) {
  for (;;) {
    if (exiting(run)) return LoopEnd::Exit;
    bool stop = false;
    Received received = without_gil([&] {
      if (run.queue.run_control->is_drain_requested(run.worker_id)) {
        stop = true;
        return Received{};
      }
      return receive_and_settle(run, aside);
    });
    if (PyErr_CheckSignals() != 0) return std::unexpected(PyErr::fetch());
    if (stop) {
      const auto started = std::chrono::steady_clock::now();
      const auto budget = std::chrono::seconds(std::min<std::uint64_t>(run.drain_budget_secs, 86400 * 365));
      run.stop_deadline = started + budget + kStopGrace;
      without_gil([&] {
        run.scheduler->shutdown_signal().notify_one();
        // Jobs handed to the pool but not started go back to Pending now, for other workers, not
        // at their time-out; running ones finish within the drain budget. Storage that does not
        // answer holds this up no longer than the budget.
        (void)run_within("tarvok-stop", started + budget, [pool = run.pool] { pool->stop(); });
      });
      log_drain_started(*run.queue.run_control, run.worker_id, run.scheduler->in_flight_count());
      return drain_phase(run, aside, started);
    }
    if (received.any) {
      deliver(run, received.outcomes);
    } else if (runtime_idle(run)) {
      return LoopEnd::Stopped;
    }
  }
}

PyResult<std::vector<PyTaskConfig>> task_configs_from(PyObject* object) {
  auto items = TRY(from_py<std::vector<PyRef>>(object));
  std::vector<PyTaskConfig> out;
  out.reserve(items.size());
  for (const PyRef& item : items) {
    auto* cell = TRY(PyClass<PyTaskConfig>::downcast(item.get()));
    out.push_back(cell->value());
  }
  return out;
}

// Holds the queue's cancel listener for the prefork pool while the worker runs.
struct CancelForwarding {
  const ZeRezur& queue;
  bool installed = false;
  CancelForwarding(const ZeRezur& q, const std::shared_ptr<PreforkExecutionPool>& pool) : queue(q) {
    if (!pool) return;
    auto forward = std::make_shared<const std::function<void(const std::string&)>>(
        [weak = std::weak_ptr<PreforkExecutionPool>(pool)](const std::string& job_id) {
          if (auto live = weak.lock()) live->cancel(job_id);
        });
    std::lock_guard lock(queue.cancel_listener->mu);
    queue.cancel_listener->callback = std::move(forward);
    installed = true;
  }
  ~CancelForwarding() {
    if (!installed) return;
    std::lock_guard lock(queue.cancel_listener->mu);
    queue.cancel_listener->callback.reset();
  }
};

// The event hub's shutdown on every way out once it was started.
struct HubGuard {
  std::shared_ptr<events::EventHub> hub;
  milliseconds drain{5000};
  ~HubGuard() {
    if (hub) without_gil([&] { hub->shutdown(drain); });
  }
};

PyResult<PyRef> run_worker(const ZeRezur& q, const Args& a) {
  PyRef task_registry = TRY(a.get<PyRef>(0));
  std::vector<PyTaskConfig> task_configs = TRY(a.annotate(task_configs_from(a.raw(1)), 1));
  auto queues = TRY(a.get<std::optional<std::vector<std::string>>>(2));
  auto drain_timeout = TRY(a.get<std::optional<std::uint64_t>>(3));
  auto tags = TRY(a.get<std::optional<std::string>>(4));
  auto worker_id_arg = TRY(a.get<std::optional<std::string>>(5));
  auto resources = TRY(a.get<std::optional<std::string>>(6));
  auto threads = TRY(a.get_or<std::int32_t>(7, 1));
  auto async_concurrency = TRY(a.get_or<std::int32_t>(8, 100));
  auto queue_configs = TRY(a.get<std::optional<std::string>>(9));
  auto pool_name = TRY(a.get<std::optional<std::string>>(10));
  auto app_path = TRY(a.get<std::optional<std::string>>(11));  // the prefork pool's
  (void)TRY(a.get<std::optional<std::string>>(12));            // mesh_config: accepted, unused
  TRY(check_tasks_callable(task_registry.get()));
  TRY(install_exit_stop());

  // Values that would otherwise be taken silently: a negative thread count, a pool name that runs
  // the thread pool whatever it says.
  if (threads < 1) return std::unexpected(value_error(fmt::format("threads must be at least 1, got {}", threads)));
  if (pool_name && *pool_name != "prefork") {
    return std::unexpected(value_error(
        fmt::format("unknown pool '{}': pass pool=\"prefork\" for child processes, or None for threads and coroutines",
                    *pool_name)));
  }
  const bool prefork = pool_name.has_value();
  // Children import their tasks from the app path: without one every child would start with no
  // tasks, and the worker would claim jobs only to fail them.
  if (prefork && app_path.value_or("").empty()) {
    return std::unexpected(
        value_error("the prefork pool needs app_path, the \"module:attribute\" its children import their tasks from"));
  }
  std::vector<std::string> queue_names = queues.value_or(std::vector<std::string>{"default"});
  for (std::size_t i = 0; i < queue_names.size(); ++i) TRY(check_name(queue_names[i], "queues", i));
  std::string joined_queues;
  for (std::size_t i = 0; i < queue_names.size(); ++i) joined_queues += (i ? "," : "") + queue_names[i];

  const std::size_t workers = static_cast<std::size_t>(q.workers);
  const std::size_t async_limit = static_cast<std::size_t>(std::max<std::int32_t>(async_concurrency, 1));

  SchedulerConfig config;
  config.batch_size = q.scheduler_batch_size ? std::optional<std::size_t>(*q.scheduler_batch_size) : std::nullopt;
  config.max_in_flight = prefork ? workers : workers + async_limit;
  config.poll_interval = milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      q.scheduler_poll_interval_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  config.maintenance.reap_interval = q.scheduler_reap_interval;
  config.maintenance.periodic_interval = 60;
  config.maintenance.cleanup_interval = q.scheduler_cleanup_interval;
  config.maintenance.dlq_retry_interval = 60;
  config.maintenance.dlq_auto_retry_delay_ms = q.dlq_auto_retry_delay_ms;
  config.maintenance.dlq_auto_retry_max = q.dlq_auto_retry_max;
  config.maintenance.result_ttl_ms = q.result_ttl_ms;
  config.maintenance.retention = q.retention;

  const std::string worker_id = worker_id_arg ? *worker_id_arg : new_uuid_v7();
  config.owner = worker_id;  // the registered worker id is the scheduler's claim owner
  auto scheduler = Scheduler::create(clone_storage(q.storage), queue_names, config, q.namespace_);

  HubGuard hub;
  if (q.events_config) {
    auto parsed = events::parse_events_config(*q.events_config);
    if (!parsed) return std::unexpected(value_error(parsed.error().display()));
    auto started = events::EventHub::start(std::move(*parsed));
    if (!started) return std::unexpected(value_error(started.error().display()));
    hub.hub = std::move(*started);
    hub.drain = event_sinks_drain_ms(q);
    std::shared_ptr<events::EventHub> previous = hub.hub;
    {
      std::lock_guard lock(q.latest_event_hub->mu);
      previous.swap(q.latest_event_hub->hub);
    }
    scheduler->set_event_hub(hub_publisher(hub.hub));
  }

  PyRef worker_steps =
      TRY(PyClass<WorkerSteps>::create(WorkerSteps{clone_storage(q.storage), worker_id, q.namespace_}));

  PyRef retry_filters = checked(PyDict_New());
  {
    PyRef context = PyRef::steal(PyImport_ImportModule("tarvok.context"));
    if (!context) return std::unexpected(PyErr::fetch());
    PyRef queue_ref = PyRef::steal(PyObject_GetAttrString(context.get(), "_queue_ref"));
    if (!queue_ref) return std::unexpected(PyErr::fetch());
    if (queue_ref.get() != Py_None) {
      PyRef filters = PyRef::steal(PyObject_GetAttrString(queue_ref.get(), "_task_retry_filters"));
      if (!filters) {
        PyErr_Clear();
      } else if (!PyDict_Check(filters.get())) {
        return std::unexpected(downcast_error(filters.get(), "dict"));
      } else if (PyDict_Update(retry_filters.get(), filters.get()) != 0) {
        return std::unexpected(PyErr::fetch());
      }
    }
  }

  for (const PyTaskConfig& c : task_configs) {
    TaskConfig t = TRY(task_config_from(c));
    without_gil([&] { scheduler->register_task(c.name, std::move(t)); });
  }
  if (queue_configs) TRY(apply_queue_configs(*scheduler, *queue_configs));

  auto jobs = std::make_shared<JobChannel>(2 * workers);
  // A full result channel makes the pool's threads wait for the worker loop.
  auto results = std::make_shared<ResultChannel>(2 * workers);
  WorkerRecord row;
  row.worker_id = worker_id;
  row.queues = joined_queues;
  row.tags = tags;
  row.resources = resources;
  row.threads = threads;
  row.hostname = host_name();
  row.pid = static_cast<std::int32_t>(getpid());
  row.pool_type = pool_name;
  row.sdk = "python";
  row.sdk_version = std::string(kSdkVersion);
  row.registry_fingerprint = compute_registry_fingerprint(task_registry.get());
  const std::vector<std::string> task_names = registry_task_names(task_registry.get());
  row.namespace_ = q.namespace_;

  auto python = TRY(resolve_worker_python(std::move(task_registry), std::move(retry_filters), std::move(worker_steps)));

  if (!TRY(register_before_claiming(q, row, *scheduler))) return into_py(None{});
  MembershipGuard membership{q, worker_id};
  q.membership->enlist(
      WorkerMembership::Member{row, scheduler->shared_outage_grace(), [weak = std::weak_ptr<Scheduler>(scheduler)] {
                                 if (auto live = weak.lock()) live->ask_reconcile();
                               }});

  std::shared_ptr<PyRef> executor;
  std::shared_ptr<ExecutionPool> pool;
  std::shared_ptr<PreforkExecutionPool> prefork_pool;
  const std::uint64_t drain_budget_secs = drain_timeout.value_or(30);
  if (prefork) {
    prefork_pool = std::make_shared<PreforkExecutionPool>(
        scheduler, workers, TRY(interpreter_path()), app_path.value_or(""), worker_id,
        std::chrono::duration_cast<milliseconds>(
            std::chrono::seconds(std::min<std::uint64_t>(drain_budget_secs, 86400))));
    prefork_pool->set_lease_registry(scheduler_leases(scheduler));
    pool = prefork_pool;
  } else {
    auto executor_object = start_async_task_executor(async_limit);
    if (!executor_object) {
      without_gil([&] {
        q.membership->leave(worker_id);
        (void)q.storage.unregister_worker(worker_id);
      });
      return std::unexpected(std::move(executor_object.error()));
    }
    executor = std::make_shared<PyRef>(std::move(*executor_object));
    pool = std::make_shared<NativePool>(scheduler, python, executor, workers, async_limit);
  }

  scheduler->set_attempt_stopper(
      [weak = std::weak_ptr<ExecutionPool>(pool)](const std::string& job_id, std::int64_t epoch) {
        if (auto live = weak.lock()) live->give_up(job_id, epoch);
      });
  log_worker_started(worker_id, queue_names, task_names, prefork, workers, async_limit);
  WorkerRun run{q, worker_id, scheduler, results, pool, executor, std::make_shared<RuntimeEnd>(), {}, 30, python};
  run.drain_budget_secs = drain_budget_secs;
  // While the worker runs, request_cancel reaches the prefork children; every way out empties it.
  CancelForwarding forwarding(q, prefork_pool);
  ClaimStopWatch stop_watch(*q.run_control, worker_id, scheduler);
  ExitWatch exit_watch([scheduler] {
    scheduler->stop_claiming();
    scheduler->shutdown_signal().notify_one();
  });
  run.exit_watch = &exit_watch;
  RuntimeRecord record{scheduler, jobs, results, pool, q.push_dispatch, &run_maintenance};
  run.runtime = NamedThread("tarvok-worker", [record = std::move(record), end = run.runtime_end]() mutable {
    if (auto ended = run_worker_runtime(std::move(record)); !ended) end->failure = std::move(ended).error();
    end->finish();
  });

  // A settle that waits on storage never holds the worker loop up on the backends that may stop
  // answering (a server frozen or gone): their batches settle on a helper thread. SQLite's settles
  // gather behind its write turn on the loop's own thread instead.
  std::optional<SettleAside> aside;
  if (scheduler->storage().settles_while_gathering() || !scheduler->storage().writers_take_turns()) {
    aside.emplace(scheduler, results);
  }
  PyResult<LoopEnd> looped = worker_loop(run, aside ? &*aside : nullptr);
  const auto now = std::chrono::steady_clock::now();
  if (!looped || *looped == LoopEnd::Exit) {
    // A raising signal handler, or the interpreter's exit: no drain, the jobs go back now. After
    // a signal the runtime thread is left to wind down on its own; at the exit the worker also
    // leaves the registry, all within the exit's budget.
    const bool exit = looped.has_value();
    run.stop_deadline = std::min(run.stop_deadline, now + (exit ? kExitBudget : kStopGrace));
    stop_now(run, aside ? &*aside : nullptr, exit ? "the interpreter exits" : "stopping now");
    without_gil([&] { aside.reset(); });
    if (!exit) {
      run.runtime.detach();
      return std::unexpected(std::move(looped).error());
    }
    without_gil([&] {
      end_runtime(run, before_stop_deadline(run, milliseconds(200)));
      unregister(run);
    });
    return into_py(None{});
  }
  if (run.stop_deadline == std::chrono::steady_clock::time_point::max()) {
    // Stopping without a request (the runtime ended, or the pool went away): the same time as
    // after one.
    run.stop_deadline =
        now + std::chrono::seconds(std::min<std::uint64_t>(run.drain_budget_secs, 86400 * 365)) + kStopGrace;
  }
  std::vector<HandBack> unsettled;
  if (aside) {
    // A batch still under way when the drain budget ran out is settled before the helper is
    // joined, as far as storage answers in the stop's time; Python hears of it.
    std::vector<ResultOutcome> last =
        without_gil([&] { return aside->finish(before_stop_deadline(run, milliseconds(500)), unsettled); });
    run.unsettled.keep(last);  // handed back by the stop sequence
    deliver(run, last);
    without_gil([&] { aside.reset(); });
  }
  stop_sequence(run, std::move(unsettled));
  if (prefork_pool && prefork_pool->started_no_children()) {
    return std::unexpected(runtime_error("no prefork children started"));
  }
  // A worker whose store is beyond repair says so instead of returning as after a shutdown.
  if (run.runtime_end->failure) return std::unexpected(engine_error(*run.runtime_end->failure));
  return into_py(None{});
}

}  // namespace

PyMethodDef run_worker_def() {
  return method<ZeRezur, run_worker_desc, &run_worker>(
      "run_worker($self, task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, "
      "worker_id=None, resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, "
      "app_path=None, mesh_config=None)\n--\n\n"
      "Run the worker loop. This blocks until interrupted.\n\n"
      "`threads` is only recorded in the worker's registry row: the queue's `workers` sets how many\n"
      "plain tasks run at once (and how many children `pool=\"prefork\"` starts). `mesh_config` is\n"
      "accepted and has no effect.");
}

}  // namespace tarvok::py
