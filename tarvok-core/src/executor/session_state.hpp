#pragma once
// The state an attached executor's session threads, its job runner and its owner share: the link's
// writer, the accounting of slots, the per-job maps, the step-acknowledgement waiters and the
// queues towards the results thread.
//
// Locking: every frame is written under the one writer lock, held for the whole frame and for
// nothing else; each map and queue has its own lock, held for one insert, removal, lookup or swap,
// never while a frame is written or another lock is taken. Flags and counters are atomic.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "link/byte_stream.hpp"
#include "link/executor_message.hpp"
#include "link/scheduler_message.hpp"
#include "prefork/job_runner.hpp"
#include "util/bounded_channel.hpp"

namespace tarvok {

// Periodic waits of the session are cut into slices of at most this, so stop and shutdown take
// effect quickly.
inline constexpr std::chrono::milliseconds kExecutorPollSlice{20};

// One task-log line waiting for the results thread.
struct TaskLogLine {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;  // sent as the frame's payload
};

// Why an accepted-looking job frame was not taken.
inline constexpr std::string_view kDeclineDraining = "the executor is draining";
inline constexpr std::string_view kDeclineStopped = "the executor pool has stopped";
inline constexpr std::string_view kDeclineSaturated = "the executor pool is saturated";

struct ExecutorSessionSetup {
  std::string executor_id;
  std::string scheduler_id;
  std::string peer_label;
  std::vector<std::string> scheduler_capabilities;
  std::uint32_t slots = 1;
  BufferedWriter writer;
  std::function<IoStatus()> shutdown;  // the transport's: ends the connection both ways
  std::chrono::nanoseconds step_ack_timeout = std::chrono::seconds(30);
  std::size_t task_log_queue_capacity = 4096;  // 0 counts as 1
  ChannelSender<DispatchedJob> job_sender;     // the job queue's producer end
};

class ExecutorSessionState final : public AttachChannel, public LeaseRegistry {
 public:
  explicit ExecutorSessionState(ExecutorSessionSetup setup);
  ExecutorSessionState(const ExecutorSessionState&) = delete;
  ExecutorSessionState& operator=(const ExecutorSessionState&) = delete;

  const std::string& executor_id() const { return executor_id_; }
  const std::string& scheduler_id() const { return scheduler_id_; }
  const std::string& peer_label() const { return peer_label_; }
  bool side_channel_offered() const { return side_channel_; }
  bool steps_offered() const { return steps_; }
  std::uint32_t slots() const { return slots_; }
  std::uint32_t free_slots() const { return free_slots_.load(); }
  std::uint32_t in_flight() const { return in_flight_.load(); }
  bool draining() const { return draining_.load(); }
  bool stopped() const { return stopped_.load(); }
  bool results_done() const { return results_done_.load(); }
  std::uint64_t dropped_log_lines() const { return dropped_log_lines_.load(); }

  // ---- writing ---------------------------------------------------------------------------------

  // One frame under the writer lock. A failed write is logged and stops the whole session: stop(),
  // then the transport's shutdown, so the reader ends too and no job is taken whose answer could
  // not be sent. False when the frame was not sent.
  bool send_frame(const ExecutorMessage& message, std::span<const std::uint8_t> payload);
  // The same after stamping the job's recorded lease into the message (none when the job is
  // unknown or came without one); Hello and Heartbeat are sent unchanged.
  bool send_job_frame(const std::string& job_id, ExecutorMessage message, std::span<const std::uint8_t> payload);

  // ---- what the reader thread hands over -------------------------------------------------------

  // Records the frame's lease and disabled middleware, then puts the job into the job queue, or
  // declines it (draining, the runner gone, the queue full). Never waits.
  void accept_job(const scheduler_message::Job& frame, Bytes payload);
  // Stores the decoded snapshot for the job (replacing an earlier one), or the decoding error's
  // text after logging it.
  void record_step_snapshot(const std::string& job_id, std::span<const std::uint8_t> payload);
  // Hands the acknowledgement to the commit waiting for it; a late one is logged at debug level.
  void deliver_step_ack(scheduler_message::StepAck ack);
  // Wakes every waiting commit with the connection-ended refusal; commits made afterwards are
  // refused at once the same way (nothing could answer them).
  void drop_step_ack_waiters();

  // Sends a Failure "executor did not run '{task}': {reason}" (should_retry true, wall time 0) and
  // forgets the job. A declined job never counted in flight.
  void decline_job(const scheduler_message::Job& frame, std::string_view reason);
  // The runner's hand-back of a job it took but will not run: declined the same way, and no longer
  // counted in flight.
  void hand_back_job(const DispatchedJob& job, std::string_view reason);

  // ---- what the results thread sends -----------------------------------------------------------

  // Takes the whole pending-progress map and sends one Progress per job, stopping at the first
  // failed send.
  bool flush_progress();
  // Sends every queued task-log line in queue order, stopping at the first failed send.
  bool flush_task_logs();
  // The oldest queued task-log line, taken out of the queue.
  std::optional<TaskLogLine> take_task_log();
  bool send_task_log_line(const TaskLogLine& line);
  // Pending progress, queued lines, then the result itself; then the job is forgotten and no
  // longer counted in flight.
  bool send_result(const JobResult& result);
  // Whether a progress wake-up is pending (taking it).
  bool take_progress_wakeup() { return progress_wakeup_.exchange(false); }
  // The results thread has ended: later task-log lines are dropped, `results_done` reads true.
  void mark_results_done();

  // ---- the runner's calls ----------------------------------------------------------------------

  scheduler_message::StepAck commit_step(const RelayedStepCommit& commit) override;
  Result<std::vector<RecordedStep>> step_snapshot_for(const std::string& job_id) override;
  std::vector<std::string> disabled_middleware_for(const std::string& job_id) override;
  // Both do nothing when the scheduler offers no side channel. Progress is coalesced to the
  // latest value per job; a full task-log queue drops its oldest line (counted).
  void report_progress(const std::string& job_id, std::int32_t progress) override;
  void send_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                     const std::string& message, std::optional<std::string> extra) override;
  std::optional<std::string> lease_for(const std::string& job_id) const override;

  void forget_job(const std::string& job_id);
  void remove_step_ack_waiter(const std::string& job_id, std::int32_t seq);

  // ---- lifecycle -------------------------------------------------------------------------------

  // The first call: draining, 0 free slots, the job queue closed, stopped, a Heartbeat with 0
  // free slots, the info line. Later calls do nothing.
  void stop();
  // Marks the session stopped (the reader's end) and wakes every wait.
  void mark_stopped();
  // True as soon as the session is stopped; false when `timeout` passes first. No timeout: no
  // deadline (also used for a timeout too large for one).
  bool wait(std::optional<std::chrono::nanoseconds> timeout);
  // The transport's shutdown: ends the connection both ways and wakes the reader.
  void shutdown_transport();

 private:
  struct StepAckSlot;
  using WaiterKey = std::pair<std::string, std::int32_t>;

  void recompute_free_slots();
  void release_in_flight();
  bool send_failure_for(const std::string& job_id, const std::string& task_name, std::int32_t retry_count,
                        std::int32_t max_retries, std::string_view reason);

  const std::string executor_id_;
  const std::string scheduler_id_;
  const std::string peer_label_;
  const bool side_channel_;
  const bool steps_;
  const std::uint32_t slots_;
  const std::chrono::nanoseconds step_ack_timeout_;

  std::mutex writer_mu_;
  BufferedWriter writer_;
  const std::function<IoStatus()> shutdown_;

  std::atomic<std::uint32_t> free_slots_;
  std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> results_done_{false};
  std::atomic<bool> progress_wakeup_{false};
  std::atomic<std::uint64_t> dropped_log_lines_{0};

  std::mutex stopped_mu_;
  std::condition_variable stopped_cv_;

  std::mutex job_sender_mu_;
  std::optional<ChannelSender<DispatchedJob>> job_sender_;

  mutable std::mutex leases_mu_;
  std::map<std::string, std::optional<std::string>, std::less<>> leases_;
  std::mutex middleware_mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> disabled_middleware_;
  std::mutex snapshots_mu_;
  std::map<std::string, std::variant<std::vector<RecordedStep>, std::string>, std::less<>> snapshots_;
  std::mutex waiters_mu_;
  std::map<WaiterKey, std::shared_ptr<StepAckSlot>> waiters_;
  bool waiters_closed_ = false;
  std::mutex progress_mu_;
  std::map<std::string, std::int32_t, std::less<>> pending_progress_;

  std::mutex task_logs_mu_;
  std::deque<TaskLogLine> task_logs_;
  const std::size_t task_log_capacity_;
  bool task_logs_closed_ = false;
};

// A bound written the way the step-ack time-out message shows it: "30s", "1.5s", "250ms", "10µs".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace tarvok
