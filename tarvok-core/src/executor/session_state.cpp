/*
 * Holds what the threads of one session share: the writer, slot accounting, per-job records,
 * pending progress and log lines, and commits waiting for an ack. A job enters through accept_job,
 * which stores its lease and disabled middleware before queueing it, and leaves through
 * send_result or hand_back_job, which report it, drop its records and free its slot. Each group of
 * data has its own mutex. No method takes a second one while holding one, and none but writer_mu_
 * is held across a write, because a failed write calls stop(), which locks again.
 */
#include "executor/session_state.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "link/attach_handshake.hpp"
#include "link/frame.hpp"
#include "link/job_frame.hpp"
#include "step/snapshot.hpp"
#include "util/log.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

namespace em = executor_message;
namespace sm = scheduler_message;

// A one-slot hand-over from the reader to one waiting commit.
struct ExecutorSessionState::StepAckSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<sm::StepAck> ack;
  bool dropped = false;

  // nullopt stands for no answer and sets dropped, which wakes the waiter with a refusal. Callers
  // first take the slot out of waiters_ under that map's mutex, so a slot is filled at most once.
  void fill(std::optional<sm::StepAck> value) {
    {
      std::lock_guard lock(mu);
      if (value) {
        ack = std::move(value);
      } else {
        dropped = true;
      }
    }
    cv.notify_all();
  }
};

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hello and Heartbeat get no lease; other message types land in the generic branch and must have a
// lease member, or this does not compile.
void stamp_lease(ExecutorMessage& message, std::optional<std::string> lease) {
  std::visit(Overloaded{
                 [](em::Hello&) {},
                 [](em::Heartbeat&) {},
                 [&](auto& m) { m.lease = std::move(lease); },
             },
             message);
}

sm::StepAck refusal(const RelayedStepCommit& commit, std::string text) {
  return sm::StepAck{
      commit.job_id, commit.seq, false, false, std::nullopt, std::move(text), StepFailureKind::Retryable};
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
  // The whole part in the largest unit that is not zero, then the rest as a decimal fraction
  // without trailing zeros.
  const auto with_unit = [](std::int64_t value, std::int64_t unit, int digits, std::string_view suffix) {
    std::string text = std::to_string(value / unit);
    if (const std::int64_t rest = value % unit; rest != 0) {
      // The padding keeps the leading zeros of the fraction: 2'050'000 ns is 2 ms with a rest of
      // 50'000, padded to 050000 and trimmed to 05, giving 2.05ms; unpadded it would read 2.5ms.
      // The trimming loop stops because a rest other than zero has a digit that is not 0.
      std::string fraction = fmt::format("{:0{}}", rest, digits);
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + std::string(suffix);
  };
  if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_unit(ns, 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_unit(ns, 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

// The log capacity is at least 1: with 0, the eviction loop in send_task_log would pop from an
// empty queue.
ExecutorSessionState::ExecutorSessionState(ExecutorSessionSetup setup)
    : executor_id_(std::move(setup.executor_id)),
      scheduler_id_(std::move(setup.scheduler_id)),
      peer_label_(std::move(setup.peer_label)),
      side_channel_(offers_side_channel(setup.scheduler_capabilities)),
      steps_(offers_steps(setup.scheduler_capabilities)),
      slots_(setup.slots),
      step_ack_timeout_(setup.step_ack_timeout),
      writer_(std::move(setup.writer)),
      shutdown_(std::move(setup.shutdown)),
      free_slots_(setup.slots),
      job_sender_(std::move(setup.job_sender)),
      task_log_capacity_(std::max<std::size_t>(setup.task_log_queue_capacity, 1)) {}

// ---- writing -------------------------------------------------------------------------------------

bool ExecutorSessionState::send_frame(const ExecutorMessage& message, std::span<const std::uint8_t> payload) {
  // The lock ends before a failure is handled: stop() sends a heartbeat through this method and
  // would otherwise wait on writer_mu_ held by its own thread. That nested call may fail as well,
  // but its stop() returns at once, so the recursion ends.
  ProtocolResult<void> sent;
  {
    std::lock_guard lock(writer_mu_);
    sent = write_executor_frame(writer_, message, payload);
  }
  if (sent) return true;
  logf(LogLevel::Warn, kExecutorLogTarget, "[tarvok] executor {} failed to send a frame: {}", executor_id_,
       sent.error().display());
  // Nothing more can be answered over this link: take no further job and end the reader too.
  stop();
  shutdown_transport();
  return false;
}

bool ExecutorSessionState::send_job_frame(const std::string& job_id, ExecutorMessage message,
                                          std::span<const std::uint8_t> payload) {
  // Callers leave the lease empty and it is filled in here from leases_, so a job's last frame has
  // to be sent before forget_job. For an unknown job the frame goes out without a lease.
  stamp_lease(message, lease_for(job_id));
  return send_frame(message, payload);
}

std::optional<std::string> ExecutorSessionState::lease_for(const std::string& job_id) const {
  std::lock_guard lock(leases_mu_);
  const auto it = leases_.find(job_id);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

// ---- jobs ----------------------------------------------------------------------------------------

void ExecutorSessionState::recompute_free_slots() {
  // Once draining, the zero stored by stop() must stand. More jobs than slots can be in flight, as
  // queued ones count too, so 5 busy with 4 slots gives 0 instead of wrapping.
  if (draining_.load()) return;
  const std::uint32_t busy = in_flight_.load();
  free_slots_.store(busy >= slots_ ? 0 : slots_ - busy);
}

void ExecutorSessionState::release_in_flight() {
  // A plain decrement at 0 would wrap to the largest 32-bit value. A failed exchange reloads
  // current, so the zero check is repeated with the fresh count.
  std::uint32_t current = in_flight_.load();
  while (current > 0 && !in_flight_.compare_exchange_weak(current, current - 1)) {
  }
  recompute_free_slots();
}

void ExecutorSessionState::accept_job(const sm::Job& frame, Bytes payload) {
  {
    // Recorded before the job is queued, since the runner may pick it up at once and look these
    // up; a decline needs the lease too.
    std::lock_guard lock(leases_mu_);
    leases_[frame.id] = frame.lease;
  }
  {
    std::lock_guard lock(middleware_mu_);
    disabled_middleware_[frame.id] = frame.disabled_middleware;
  }
  std::optional<Job> job = attached_steps_from_job_frame(SchedulerMessage(frame), payload);
  std::string_view declined;
  {
    std::lock_guard lock(job_sender_mu_);
    if (!job_sender_) {
      declined = kDeclineDraining;
    } else {
      // Counted before the send. Were it counted after, a quick job could be released first, while
      // the count is still 0, and the later increment would never be taken back.
      in_flight_.fetch_add(1);
      recompute_free_slots();
      switch (job_sender_->try_send(DispatchedJob{std::move(*job), 0})) {
        case SendResult::Sent:
          break;
        case SendResult::Closed:
          declined = kDeclineStopped;
          break;
        case SendResult::Full:
          declined = kDeclineSaturated;
          break;
      }
    }
  }
  // The decline is sent after job_sender_mu_ is released, because a failed write leads to stop(),
  // which takes that mutex. A job refused for draining was never counted, so no slot is released
  // for it.
  if (declined.empty()) return;
  if (declined != kDeclineDraining) release_in_flight();
  decline_job(frame, declined);
}

bool ExecutorSessionState::send_failure_for(const std::string& job_id, const std::string& task_name,
                                            std::int32_t retry_count, std::int32_t max_retries,
                                            std::string_view reason) {
  logf(LogLevel::Warn, kExecutorLogTarget, "[tarvok] executor {} declining job {}: {}", executor_id_, job_id, reason);
  const em::Failure failure{job_id,      fmt::format("executor did not run '{}': {}", task_name, reason),
                            retry_count, max_retries,
                            task_name,   0,
                            true,        false,
                            std::nullopt};
  const bool sent = send_job_frame(job_id, failure, {});
  forget_job(job_id);
  return sent;
}

void ExecutorSessionState::decline_job(const sm::Job& frame, std::string_view reason) {
  send_failure_for(frame.id, frame.task_name, frame.retry_count, frame.max_retries, reason);
}

// For a job that accept_job had already queued and counted, so unlike a decline it also frees the
// slot here.
void ExecutorSessionState::hand_back_job(const DispatchedJob& job, std::string_view reason) {
  send_failure_for(job.job.id, job.job.task_name, job.job.retry_count, job.job.max_retries, reason);
  release_in_flight();
}

void ExecutorSessionState::forget_job(const std::string& job_id) {
  {
    std::lock_guard lock(middleware_mu_);
    disabled_middleware_.erase(job_id);
  }
  {
    std::lock_guard lock(snapshots_mu_);
    snapshots_.erase(job_id);
  }
  std::lock_guard lock(leases_mu_);
  leases_.erase(job_id);
}

// A snapshot that cannot be decoded is kept as its error text, so step_snapshot_for fails for that
// job instead of returning an empty list, which would look as if no step had been recorded. A
// later snapshot replaces the earlier entry.
void ExecutorSessionState::record_step_snapshot(const std::string& job_id, std::span<const std::uint8_t> payload) {
  auto decoded = decode_step_snapshot(job_id, payload);
  std::variant<std::vector<RecordedStep>, std::string> entry;
  if (decoded) {
    entry = std::move(*decoded);
  } else {
    std::string text = decoded.error().display();
    logf(LogLevel::Warn, kExecutorLogTarget, "[tarvok] executor {} {}", executor_id_, text);
    entry = std::move(text);
  }
  std::lock_guard lock(snapshots_mu_);
  snapshots_[job_id] = std::move(entry);
}

Result<std::vector<RecordedStep>> ExecutorSessionState::step_snapshot_for(const std::string& job_id) {
  std::lock_guard lock(snapshots_mu_);
  const auto it = snapshots_.find(job_id);
  if (it == snapshots_.end()) return std::vector<RecordedStep>{};
  if (const auto* text = std::get_if<std::string>(&it->second)) {
    return std::unexpected(CoreError(core_error::StepUnavailable{*text}));
  }
  return std::get<std::vector<RecordedStep>>(it->second);
}

std::vector<std::string> ExecutorSessionState::disabled_middleware_for(const std::string& job_id) {
  std::lock_guard lock(middleware_mu_);
  const auto it = disabled_middleware_.find(job_id);
  if (it == disabled_middleware_.end()) return {};
  return it->second;
}

// ---- side channel --------------------------------------------------------------------------------

void ExecutorSessionState::report_progress(const std::string& job_id, std::int32_t progress) {
  if (!side_channel_) return;
  {
    // Only the newest value per job is kept: 10, 20 and 30 reported between two flushes send just
    // 30. The flag is raised after the value is stored; the other way round, the results thread
    // could use up the wake-up while the map is still empty.
    std::lock_guard lock(progress_mu_);
    pending_progress_[job_id] = progress;
  }
  progress_wakeup_.store(true);
}

void ExecutorSessionState::send_task_log(const std::string& job_id, const std::string& task_name,
                                         const std::string& level, const std::string& message,
                                         std::optional<std::string> extra) {
  if (!side_channel_) return;
  std::lock_guard lock(task_logs_mu_);
  if (task_logs_closed_) return;
  // A full queue gives up its oldest line instead of making the job wait: with a capacity of 3, a
  // fourth line pushes out the first and adds 1 to the dropped count.
  while (task_logs_.size() >= task_log_capacity_) {
    task_logs_.pop_front();
    dropped_log_lines_.fetch_add(1);
  }
  task_logs_.push_back(TaskLogLine{job_id, task_name, level, message, std::move(extra)});
}

std::optional<TaskLogLine> ExecutorSessionState::take_task_log() {
  std::lock_guard lock(task_logs_mu_);
  if (task_logs_.empty()) return std::nullopt;
  TaskLogLine line = std::move(task_logs_.front());
  task_logs_.pop_front();
  return line;
}

bool ExecutorSessionState::send_task_log_line(const TaskLogLine& line) {
  // No extra gives no length, while an empty extra gives length 0, so the two stay distinct. The
  // payload is a view into line, which must outlive the send.
  const std::optional<std::uint64_t> extra_len =
      line.extra ? std::optional<std::uint64_t>(line.extra->size()) : std::nullopt;
  const em::TaskLog message{line.job_id, line.task_name, line.level, line.message, extra_len, std::nullopt};
  return send_job_frame(line.job_id, message, line.extra ? bytes_of(*line.extra) : std::span<const std::uint8_t>());
}

bool ExecutorSessionState::flush_task_logs() {
  while (auto line = take_task_log()) {
    if (!send_task_log_line(*line)) return false;
  }
  return true;
}

bool ExecutorSessionState::flush_progress() {
  // Swapping the map out lets jobs go on reporting while the frames are written; their values wait
  // in the fresh map. When a write fails, the rest of this batch is dropped, as send_frame has
  // already stopped the session.
  std::map<std::string, std::int32_t, std::less<>> pending;
  {
    std::lock_guard lock(progress_mu_);
    pending.swap(pending_progress_);
  }
  for (const auto& [job_id, progress] : pending) {
    if (!send_job_frame(job_id, em::Progress{job_id, progress, std::nullopt}, {})) return false;
  }
  return true;
}

bool ExecutorSessionState::send_result(const JobResult& result) {
  // Pending progress and log lines of all jobs go first, so what this job has reported so far
  // precedes its terminal message. If that fails, the job stays counted as in flight, and
  // shutdown() reports it.
  if (!flush_progress() || !flush_task_logs()) return false;
  const std::string& job_id = result_job_id(result);
  const bool sent = std::visit(
      Overloaded{
          [&](const job_result::Success& r) {
            const std::optional<std::uint64_t> len =
                r.result ? std::optional<std::uint64_t>(r.result->size()) : std::nullopt;
            const std::span<const std::uint8_t> payload =
                r.result ? std::span<const std::uint8_t>(*r.result) : std::span<const std::uint8_t>();
            return send_job_frame(job_id, em::Success{r.job_id, len, r.task_name, r.wall_time_ns, std::nullopt},
                                  payload);
          },
          [&](const job_result::Failure& r) {
            return send_job_frame(job_id,
                                  em::Failure{r.job_id, r.error, r.retry_count, r.max_retries, r.task_name,
                                              r.wall_time_ns, r.should_retry, r.timed_out, std::nullopt},
                                  {});
          },
          [&](const job_result::Cancelled& r) {
            return send_job_frame(job_id, em::Cancelled{r.job_id, r.task_name, r.wall_time_ns, std::nullopt}, {});
          },
          [&](const job_result::Slept& r) {
            return send_job_frame(job_id, em::Slept{r.job_id, r.task_name, r.wake_at, r.wall_time_ns, std::nullopt},
                                  {});
          },
      },
      result);
  // Done after the terminal frame, which needs the lease. The slot is freed last, so no heartbeat
  // offers it before that frame was written.
  forget_job(job_id);
  release_in_flight();
  return sent;
}

void ExecutorSessionState::mark_results_done() {
  {
    // Closing and clearing share one lock with send_task_log, so no line can be queued after the
    // clear, when nothing would take it.
    std::lock_guard lock(task_logs_mu_);
    task_logs_closed_ = true;
    task_logs_.clear();
  }
  results_done_.store(true);
}

// ---- step commits --------------------------------------------------------------------------------

void ExecutorSessionState::deliver_step_ack(sm::StepAck ack) {
  // An ack that arrives after its commit gave up finds no entry and is only logged. If the commit
  // times out while the slot is in hand here, the shared pointer keeps it valid and the ack goes
  // unread.
  std::shared_ptr<StepAckSlot> slot;
  {
    std::lock_guard lock(waiters_mu_);
    const auto it = waiters_.find(WaiterKey(ack.job_id, ack.seq));
    if (it != waiters_.end()) {
      slot = std::move(it->second);
      waiters_.erase(it);
    }
  }
  if (!slot) {
    logf(LogLevel::Debug, kExecutorLogTarget,
         "[tarvok] executor {} received a step ack for job {} step {} that nothing was waiting on", executor_id_,
         ack.job_id, ack.seq);
    return;
  }
  slot->fill(std::move(ack));
}

void ExecutorSessionState::drop_step_ack_waiters() {
  std::map<WaiterKey, std::shared_ptr<StepAckSlot>> dropped;
  {
    std::lock_guard lock(waiters_mu_);
    // Set under the same lock as the swap, so a commit registers either before it and is woken
    // below, or after it and is refused at once.
    waiters_closed_ = true;
    dropped.swap(waiters_);
  }
  for (auto& [key, slot] : dropped) slot->fill(std::nullopt);
}

void ExecutorSessionState::remove_step_ack_waiter(const std::string& job_id, std::int32_t seq) {
  std::shared_ptr<StepAckSlot> removed;
  std::lock_guard lock(waiters_mu_);
  const auto it = waiters_.find(WaiterKey(job_id, seq));
  if (it == waiters_.end()) return;
  removed = std::move(it->second);
  waiters_.erase(it);
}

// Blocks the calling thread until an answer or the bound, so it must not run on the reader thread,
// which delivers the answers. The commit's own timeout can only shorten the session's: 5'000 ms
// against 30 s gives 5 s, while 0 keeps the 30 s.
sm::StepAck ExecutorSessionState::commit_step(const RelayedStepCommit& commit) {
  std::chrono::nanoseconds bound = step_ack_timeout_;
  if (commit.timeout_ms > 0)
    bound = std::min<std::chrono::nanoseconds>(bound, std::chrono::milliseconds(commit.timeout_ms));
  if (!steps_) {
    return refusal(commit, fmt::format("step '{}' of job {} cannot be committed: the scheduler this executor is "
                                       "attached to offers no step store",
                                       commit.step_key, commit.job_id));
  }
  const std::string ended =
      fmt::format("the connection to the scheduler ended before step '{}' of job {} was acknowledged", commit.step_key,
                  commit.job_id);
  auto slot = std::make_shared<StepAckSlot>();
  std::shared_ptr<StepAckSlot> replaced;
  {
    std::lock_guard lock(waiters_mu_);
    // Once the reader has ended nothing can answer; waiting would only run out the bound.
    if (waiters_closed_) return refusal(commit, ended);
    // Registered before the frame is sent, because the ack could otherwise arrive before there is
    // a slot to put it in. A commit already waiting under the same key is displaced and woken with
    // a refusal.
    auto& entry = waiters_[WaiterKey(commit.job_id, commit.seq)];
    replaced = std::exchange(entry, slot);
  }
  if (replaced) replaced->fill(std::nullopt);

  const em::StepCommit message{commit.job_id,         commit.seq,  commit.step_key, commit.kind, commit.wake_at,
                               commit.payload.size(), std::nullopt};
  if (!send_job_frame(commit.job_id, message, commit.payload)) {
    remove_step_ack_waiter(commit.job_id, commit.seq);
    return refusal(
        commit, fmt::format("step '{}' of job {} could not be sent to the scheduler", commit.step_key, commit.job_id));
  }

  std::optional<sm::StepAck> ack;
  bool dropped = false;
  {
    std::unique_lock lock(slot->mu);
    // The predicate covers an ack that came in before the wait began as well as a wake-up without
    // cause.
    slot->cv.wait_for(lock, bound, [&] { return slot->ack.has_value() || slot->dropped; });
    ack = std::move(slot->ack);
    dropped = slot->dropped;
  }
  {
    // Only our own registration: a later commit of the same key may have replaced it.
    std::lock_guard lock(waiters_mu_);
    const auto it = waiters_.find(WaiterKey(commit.job_id, commit.seq));
    if (it != waiters_.end() && it->second == slot) waiters_.erase(it);
  }
  if (ack) return std::move(*ack);
  if (dropped) return refusal(commit, ended);
  return refusal(commit, fmt::format("the scheduler did not acknowledge step '{}' of job {} within {}", commit.step_key,
                                     commit.job_id, duration_text(bound)));
}

// ---- lifecycle -----------------------------------------------------------------------------------

void ExecutorSessionState::stop() {
  if (draining_.exchange(true)) return;
  free_slots_.store(0);
  std::optional<ChannelSender<DispatchedJob>> sender;
  {
    std::lock_guard lock(job_sender_mu_);
    sender.swap(job_sender_);
  }
  sender.reset();  // closes the job queue: the runner finishes what it holds and its loop ends
  // Comes before the heartbeat, whose write may block or fail, so threads in wait() do not depend
  // on it.
  mark_stopped();
  send_frame(em::Heartbeat{0}, {});
  logf(LogLevel::Info, kExecutorLogTarget, "[tarvok] executor {} draining; no further jobs will be accepted",
       executor_id_);
}

void ExecutorSessionState::mark_stopped() {
  {
    // Stored under the mutex so that a thread in wait() cannot check the flag, miss the
    // notification and then sleep.
    std::lock_guard lock(stopped_mu_);
    stopped_.store(true);
  }
  stopped_cv_.notify_all();
}

// True means stopped, false that the time ran out. The flag is looked at before the deadline, so a
// timeout of zero is a plain query.
bool ExecutorSessionState::wait(std::optional<std::chrono::nanoseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    const auto now = Clock::now();
    // A deadline past what the clock can hold is no deadline.
    if (*timeout < Clock::time_point::max() - now)
      deadline = now + std::chrono::duration_cast<Clock::duration>(*timeout);
  }
  std::unique_lock lock(stopped_mu_);
  while (!stopped_.load()) {
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return false;
    const auto slice = deadline ? std::min<Clock::duration>(*deadline - now, kExecutorPollSlice) : kExecutorPollSlice;
    stopped_cv_.wait_for(lock, slice);
  }
  return true;
}

void ExecutorSessionState::shutdown_transport() {
  // A connection that is already gone cannot be shut down twice; that failure says nothing new.
  if (shutdown_) (void)shutdown_();
}

}  // namespace tarvok
