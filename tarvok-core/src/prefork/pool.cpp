/*
 * Runs jobs in a fixed number of Python child processes, exchanging frames with each over its
 * stdin and stdout. The serve loop takes a job, restarts dead children and writes the job to the
 * live child with the fewest outstanding. A reader thread per started child turns the child's
 * frames into results, step acknowledgements, progress and log lines, while a watchdog thread ends
 * children whose jobs pass their deadline and a router thread forwards cancels. These threads meet
 * in each child's in-flight map: whichever removes a job's record under the lock answers for that
 * job, and the others skip it. When the job source ends or a stop is seen, serve shuts the
 * children down and joins its threads.
 */
#include "prefork/pool.hpp"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "link/frame.hpp"
#include "link/job_frame.hpp"
#include "prefork/child_process.hpp"
#include "prefork/step_ack.hpp"
#include "step/snapshot.hpp"
#include "util/bounded_channel.hpp"
#include "util/log.hpp"
#include "util/overloaded.hpp"
#include "util/thread.hpp"
#include "util/unicode.hpp"

namespace tarvok {
namespace {

using Clock = std::chrono::steady_clock;
namespace em = executor_message;
namespace sm = scheduler_message;

// Compared for equality with the version in the child's hello, so there is no range of accepted
// versions.
constexpr std::uint32_t kChildProtocol = 1;
// cancel_dispatched_job does not wait for room: a cancel that finds this many queued is dropped
// with a warning.
constexpr std::size_t kCancelCapacity = 1024;
// Bounds how late a time-out is noticed. A job with a 100 ms time-out written just after a scan is
// found by the next scan, at about 250 ms.
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(250);
// During shutdown, an exit, the end of the budget or an abandon is noticed within about one such
// period.
constexpr auto kExitPollPeriod = std::chrono::milliseconds(100);

}  // namespace

// PreforkPool::Shared holds a slot's child and, through it, its jobs: their types cannot be
// file-local.
namespace prefork_slot {

// A job written to a child and not yet answered, timed out or failed.
struct InFlightJob {
  std::string job_id;
  std::string task_name;
  Clock::time_point dispatched_at;
  // Empty for a job without a usable time-out; take_expired skips such a job, so only its answer,
  // a give-up or the end of the child removes it.
  std::optional<Clock::time_point> deadline;
  std::int64_t timeout_ms = 0;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  // Goes into the results made for this job. Its epoch tells two attempts with the same job id
  // apart.
  DispatchStamp stamp;
};

}  // namespace prefork_slot

namespace {

using prefork_slot::InFlightJob;

// Taken just before the job is written to the child, so both the deadline and the reported
// duration include time the job spends waiting behind others in that child.
InFlightJob in_flight_record(const DispatchedJob& dispatched) {
  const Job& job = dispatched.job;
  InFlightJob record{job.id,         job.task_name,   Clock::now(),    std::nullopt,
                     job.timeout_ms, job.retry_count, job.max_retries, dispatched.stamp()};
  // A time-out too large for the clock runs without a deadline.
  constexpr std::int64_t kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  // The clock has already used up part of its range, so the largest time-out that fits is the
  // maximum less this amount. Adding first and checking afterwards could overflow.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(record.dispatched_at.time_since_epoch());
  // With the clock at 5,000 ms, a time-out of 1 up to kMaxMs - 5,000 gets a deadline; 0 and
  // negative values mean none.
  if (job.timeout_ms >= 1 && job.timeout_ms <= kMaxMs - since_epoch.count()) {
    record.deadline = record.dispatched_at + std::chrono::milliseconds(job.timeout_ms);
  }
  return record;
}

std::int64_t elapsed_ns(Clock::time_point since) {
  const auto now = Clock::now();
  if (now < since) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
}

}  // namespace

namespace prefork_slot {

// The process of one child start of one slot, with everything its threads share. A slot that is
// started again gets a new one; the old one lives on until its reader has failed what it held.
struct Child {
  std::size_t index = 0;
  // What the child claimed in its hello. A job with committed steps is failed, not sent, when its
  // child lacks this claim.
  bool steps_claimed = false;
  bool lease_claimed = false;
  std::shared_ptr<const LeaseRegistry> lease_registry;  // only when the child claimed "lease"

  // Kept apart from writer_mu so that kill can end the child while another thread is still inside
  // a write to it.
  std::mutex proc_mu;
  ChildProcess proc;
  std::mutex writer_mu;
  // Empty until start_slot fills it and again after shut_down, so each user checks it under
  // writer_mu before writing.
  std::optional<BufferedWriter> writer;
  // By job id: a child runs its jobs one at a time, but may hold several written to it.
  std::mutex in_flight_mu;
  // A record goes in before the job's frames are written. Removing it is what entitles a thread to
  // settle the job.
  std::map<std::string, InFlightJob> in_flight;
  // Set by the reader as it finishes, before it kills the child, so live() turns false even if the
  // process still runs.
  std::atomic<bool> reader_ended{false};
  // Set once the pool has written "shutdown" to this child: its output ending then is the
  // clean end of the child, not a failure.
  std::atomic<bool> shutdown_sent{false};

  // Finds and removes under one lock, so of two threads that want to settle the same job only one
  // gets the record. An empty result means the job is not held here or somebody else has taken it.
  std::optional<InFlightJob> take(const std::string& job_id) {
    std::lock_guard lock(in_flight_mu);
    auto it = in_flight.find(job_id);
    if (it == in_flight.end()) return std::nullopt;
    InFlightJob record = std::move(it->second);
    in_flight.erase(it);
    return record;
  }
  // take, only when the job held is the attempt dispatched under claim `epoch`.
  bool take_attempt(const std::string& job_id, std::int64_t epoch) {
    std::lock_guard lock(in_flight_mu);
    auto it = in_flight.find(job_id);
    // A late give-up for epoch 3 must not remove the record of the same job dispatched here again
    // under epoch 4.
    if (it == in_flight.end() || it->second.stamp.epoch != epoch) return false;
    in_flight.erase(it);
    return true;
  }
  // The answer can be out of date as soon as the lock is released, so use it to choose a child and
  // not to claim the job.
  bool holds(const std::string& job_id) {
    std::lock_guard lock(in_flight_mu);
    return in_flight.contains(job_id);
  }
  // Also serves as the test for whether the child holds the job: empty means no record, while 0 is
  // a held job without a time-out.
  std::optional<std::int64_t> timeout_of(const std::string& job_id) {
    std::lock_guard lock(in_flight_mu);
    auto it = in_flight.find(job_id);
    if (it == in_flight.end()) return std::nullopt;
    return it->second.timeout_ms;
  }
  std::size_t outstanding() {
    std::lock_guard lock(in_flight_mu);
    return in_flight.size();
  }
  // Empties the map in the same locked step, so a later take for one of these jobs finds nothing
  // and does not settle it again.
  std::vector<InFlightJob> take_all() {
    std::lock_guard lock(in_flight_mu);
    std::vector<InFlightJob> all;
    for (auto& [id, record] : in_flight) all.push_back(std::move(record));
    in_flight.clear();
    return all;
  }
  std::vector<InFlightJob> take_expired(Clock::time_point now) {
    std::lock_guard lock(in_flight_mu);
    std::vector<InFlightJob> expired;
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      // A job whose deadline equals now counts as expired. It leaves the map here, so an answer
      // arriving a moment later is dropped by the reader.
      if (it->second.deadline && now >= *it->second.deadline) {
        expired.push_back(std::move(it->second));
        it = in_flight.erase(it);
      } else {
        ++it;
      }
    }
    return expired;
  }
  // Writer present, reader reading, process running.
  bool live() {
    if (reader_ended.load(std::memory_order_acquire)) return false;
    {
      std::lock_guard lock(writer_mu);
      if (!writer) return false;
    }
    // writer_mu has been released by now. The two locks are not held together, so no order between
    // them has to be kept.
    std::lock_guard lock(proc_mu);
    return proc.running();
  }
  // Leaves the in-flight records alone. The reader fails what is still held once it sees the
  // child's output end, so a caller that wants to settle a job itself must take it before calling
  // this.
  void kill() {
    std::lock_guard lock(proc_mu);
    proc.kill_and_reap();
  }
  // One frame whole under the writer lock.
  ProtocolResult<void> write(const SchedulerMessage& message, std::span<const std::uint8_t> payload) {
    std::lock_guard lock(writer_mu);
    if (!writer) return std::unexpected(ProtocolError(protocol_error::Io{{IoErrorKind::BrokenPipe, "no live writer"}}));
    return write_scheduler_frame(*writer, message, payload);
  }
};

}  // namespace prefork_slot

namespace {
using prefork_slot::Child;
}  // namespace

// Shared by the pool and its threads. The step, side and lease pointers each have a mutex that is
// held only to copy or replace the pointer, so calls into a session run without a lock of this
// struct.
struct PreforkPool::Shared {
  std::mutex step_mu;
  std::shared_ptr<AttachChannel> step_channel;
  std::mutex side_mu;
  std::shared_ptr<AttachChannel> side_channel;
  std::mutex lease_mu;
  std::shared_ptr<const LeaseRegistry> lease_registry;
  std::mutex cancel_mu;
  // Present only while serve accepts jobs. Resetting it closes the channel, which ends the cancel
  // router.
  std::optional<ChannelSender<std::string>> cancel_sender;
  // Set by abandon_running: the shutdown kills the children without waiting for them.
  std::atomic<bool> abandoned{false};

  // The current child of every slot (null before its first successful start).
  std::mutex slots_mu;
  std::vector<std::shared_ptr<Child>> slots;

  std::shared_ptr<AttachChannel> step_session() {
    std::lock_guard lock(step_mu);
    return step_channel;
  }
  std::shared_ptr<AttachChannel> side_session() {
    std::lock_guard lock(side_mu);
    return side_channel;
  }
  std::shared_ptr<const LeaseRegistry> leases() {
    std::lock_guard lock(lease_mu);
    return lease_registry;
  }
  // Returns a copy, so callers can write to or kill a child without holding slots_mu. A child in
  // the copy may have been replaced meanwhile, but the shared pointer keeps it alive.
  std::vector<std::shared_ptr<Child>> children() {
    std::lock_guard lock(slots_mu);
    return slots;
  }
  // Does no range check: n must be below the slot count that serve has set.
  std::shared_ptr<Child> child(std::size_t n) {
    std::lock_guard lock(slots_mu);
    return slots[n];
  }
};

namespace {

using Shared = PreforkPool::Shared;

// A child's output, read with a deadline until its hello has arrived.
class ChildOutput final : public ByteSource {
 public:
  ChildOutput(UniqueFd fd, std::optional<Clock::time_point> deadline) : fd_(std::move(fd)), deadline_(deadline) {}
  // After this a read waits as long as the child is silent, which an idle child may be for any
  // length of time.
  void lift_deadline() { deadline_.reset(); }

  IoResult<std::size_t> read_some(std::span<std::uint8_t> into) override {
    if (deadline_) {
      for (;;) {
        // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and report the
        // time-out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) return std::unexpected(IoError{IoErrorKind::TimedOut, "no hello within the start time-out"});
        pollfd p{fd_.get(), POLLIN, 0};
        // The cap keeps the value within int. With 2,500 ms left and a silent child, the loop
        // waits about 1,000, 1,000 and then 500 ms.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
        // A closed pipe ends the wait too; the read below then reports it as the end of the
        // stream.
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
      }
    }
    for (;;) {
      const ssize_t got = ::read(fd_.get(), into.data(), into.size());
      // 0 means the child closed its output and is passed on as it is, for the frame reader to
      // interpret.
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
  }

 private:
  UniqueFd fd_;
  std::optional<Clock::time_point> deadline_;
};

// A child that has passed the handshake. start_slot moves the process and writer into a Child and
// the reader into the reader thread.
struct StartedChild {
  ChildProcess proc;
  BufferedWriter writer;
  BufferedReader reader;
  bool steps = false;
  bool lease = false;
};

bool has_capability(const std::vector<std::string>& capabilities, std::string_view name) {
  return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

// Starts one child and completes the handshake: hello from the child, acknowledgement back, then
// the version check. It blocks the calling thread for up to hello_timeout while waiting for the
// hello, and since serve calls it, no job is dispatched meanwhile.
std::expected<StartedChild, std::string> spawn_prefork_child(const PreforkConfig& config) {
  const std::vector<std::string> argv{config.python, "-m", "tarvok.prefork", config.app_path};
  auto spawned = ChildProcess::spawn(config.python, argv, environment_with("TARVOK_CLAIM_OWNER", config.claim_owner));
  if (!spawned) return std::unexpected(fmt::format("failed to spawn child: {}", spawned.error()));
  ChildProcess proc = std::move(*spawned);
  BufferedWriter writer(std::make_unique<FdSink>(proc.take_stdin()));
  auto output = std::make_unique<ChildOutput>(proc.take_stdout(), Clock::now() + config.hello_timeout);
  // The reader takes ownership on the next line, but the object stays where it is on the heap, so
  // this pointer can still lift the deadline later.
  ChildOutput* output_view = output.get();
  BufferedReader reader(std::move(output));

  // From here every failure kills and reaps the child (ChildProcess's destructor) and closes its pipes.
  auto first = read_wire_frame(reader);
  if (!first) return std::unexpected(fmt::format("child handshake failed: {}", first.error().display()));
  const auto* hello = std::get_if<em::Hello>(&first->message);
  if (hello == nullptr)
    return std::unexpected(std::string("child sent a non-hello frame before the handshake completed"));
  // Must follow the hello: with the deadline left in place, a child that merely had no work would
  // later be reported as timed out.
  output_view->lift_deadline();
  std::vector<std::string> capabilities{"lease"};
  if (config.relay_steps) capabilities.emplace_back("steps");
  // Sent before the version check, so a child that speaks another version still receives ours
  // before it is ended.
  auto acked = write_scheduler_frame(writer, sm::HelloAck{"prefork", kChildProtocol, std::move(capabilities)}, {});
  if (!acked) return std::unexpected(fmt::format("failed to acknowledge child handshake: {}", acked.error().display()));
  if (hello->protocol_version != kChildProtocol) {
    return std::unexpected(fmt::format(
        "child speaks worker protocol {}, we speak {} (child is {} {}; check TARVOK_PYTHON points at the same install)",
        hello->protocol_version, kChildProtocol, hello->sdk, hello->version));
  }
  return StartedChild{std::move(proc), std::move(writer), std::move(reader),
                      has_capability(hello->capabilities, "steps"), has_capability(hello->capabilities, "lease")};
}

// Builds the failure for a job that got no answer. The duration runs from the dispatch, not from
// the moment the child began the job.
job_result::Failure failure_of(const InFlightJob& record, std::string error, bool timed_out) {
  return job_result::Failure{record.job_id,
                             std::move(error),
                             record.task_name,
                             elapsed_ns(record.dispatched_at),
                             record.retry_count,
                             record.max_retries,
                             true,
                             timed_out,
                             record.stamp};
}

// Replaces whatever stamp the result holds, for each kind of result alike.
void set_stamp(JobResult& result, const DispatchStamp& stamp) {
  std::visit([&](auto& r) { r.dispatch = stamp; }, result);
}

struct ReaderState {
  std::shared_ptr<Child> child;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<ResultChannel> results;
  bool relay_steps = false;
};

// Null for the messages that belong to no job. The pointer leads into the message, so it is good
// only while that message is neither moved nor destroyed.
const std::string* job_id_of(const ExecutorMessage& message) {
  return std::visit(Overloaded{[](const em::Hello&) -> const std::string* { return nullptr; },
                               [](const em::Heartbeat&) -> const std::string* { return nullptr; },
                               [](const auto& m) -> const std::string* { return &m.job_id; }},
                    message);
}

// A null pointer means a message of a kind that has no lease field; a pointer to an empty optional
// means the field is there but no lease was sent.
const std::optional<std::string>* lease_of(const ExecutorMessage& message) {
  return std::visit(Overloaded{[](const em::Hello&) -> const std::optional<std::string>* { return nullptr; },
                               [](const em::Heartbeat&) -> const std::optional<std::string>* { return nullptr; },
                               [](const auto& m) -> const std::optional<std::string>* { return &m.lease; }},
                    message);
}

// Takes the writer lock because dispatch, the cancel router and the shutdown write to the same
// pipe. A failure is only logged; the acknowledgement is not tried again.
void send_step_ack(Child& child, const sm::StepAck& ack) {
  std::lock_guard lock(child.writer_mu);
  if (!child.writer) {
    logf(LogLevel::Warn, kPreforkTarget, "[tarvok] no live writer to answer prefork child {}'s step", child.index);
    return;
  }
  auto written = write_scheduler_frame(*child.writer, ack, {});
  if (!written) {
    logf(LogLevel::Warn, kPreforkTarget, "[tarvok] could not answer a step commit from prefork child {}: {}",
         child.index, written.error().display());
  }
}

// Each path sends back one acknowledgement with the commit's seq, refusals included, so the child
// is not left waiting for a decision. The commit is relayed only if the child holds the job, the
// pool relays steps, the child claimed them and a session is installed.
void answer_step_commit(ReaderState& state, const em::StepCommit& commit, Bytes payload) {
  Child& child = *state.child;
  const auto timeout_ms = child.timeout_of(commit.job_id);
  if (!timeout_ms) {
    logf(LogLevel::Warn, kPreforkTarget,
         "[tarvok] prefork child {} committed step '{}' of job {}, which it is not running; refusing it", child.index,
         commit.step_key, commit.job_id);
    send_step_ack(child, step_ack_refusal(commit.job_id, commit.seq, core_error::ClaimLost{commit.job_id}));
    return;
  }
  std::shared_ptr<AttachChannel> session = state.shared->step_session();
  if (session && state.relay_steps && child.steps_claimed) {
    sm::StepAck ack =
        session->commit_step(RelayedStepCommit{commit.job_id, commit.seq, commit.step_key, commit.kind, commit.wake_at,
                                               std::move(payload), commit.lease, *timeout_ms});
    send_step_ack(child, ack);
    return;
  }
  logf(LogLevel::Warn, kPreforkTarget,
       "[tarvok] prefork child {} committed step '{}' of job {}, but this pool relays no steps; refusing it",
       child.index, commit.step_key, commit.job_id);
  send_step_ack(child,
                step_ack_refusal(commit.job_id, commit.seq,
                                 core_error::StepUnavailable{fmt::format(
                                     "step '{}' of job {} cannot be committed: this worker relays no durable steps",
                                     commit.step_key, commit.job_id)}));
}

// Acts on one frame from the child; false once the result channel has no receiver, after which
// nothing the child answers can be settled.
bool handle_frame(ReaderState& state, ExecutorFrame frame) {
  Child& child = *state.child;
  const std::string* job_id = job_id_of(frame.message);
  if (job_id != nullptr && child.lease_registry) {
    const auto current = child.lease_registry->lease_for(*job_id);
    const auto* carried = lease_of(frame.message);
    // A job without a current lease passes unchecked. Otherwise the frame must carry the same one:
    // with B current, both A and no lease at all are refused.
    if (current && (carried == nullptr || *carried != current)) {
      logf(LogLevel::Error, kPreforkTarget,
           "[tarvok] prefork child {} answered for job {} under a lease that is no longer current; refusing it — the "
           "job was re-dispatched while that attempt was still running",
           child.index, *job_id);
      // Of the refused frames only a commit gets a reply; progress and log lines are dropped after
      // the message above.
      if (const auto* commit = std::get_if<em::StepCommit>(&frame.message)) {
        send_step_ack(child, step_ack_refusal(commit->job_id, commit->seq, core_error::ClaimLost{commit->job_id}));
      } else if (job_result_from_message(frame.message, {})) {
        (void)child.take(*job_id);
      }
      // Keeps the reader going, since the child may hold other jobs whose answers are still valid.
      return true;
    }
  }
  if (const auto* progress = std::get_if<em::Progress>(&frame.message)) {
    // Without a side session the progress is dropped; it does not affect the job's result.
    if (auto session = state.shared->side_session()) session->report_progress(progress->job_id, progress->progress);
    return true;
  }
  if (const auto* line = std::get_if<em::TaskLog>(&frame.message)) {
    if (auto session = state.shared->side_session()) {
      std::optional<std::string> extra;
      // Converted leniently, so bytes that are not valid UTF-8 do not cost the whole log line.
      if (line->extra_len) extra = lossy_utf8(frame.payload);
      session->send_task_log(line->job_id, line->task_name, line->level, line->message, std::move(extra));
    }
    return true;
  }
  if (const auto* commit = std::get_if<em::StepCommit>(&frame.message)) {
    answer_step_commit(state, *commit, std::move(frame.payload));
    return true;
  }
  std::optional<JobResult> result = job_result_from_message(frame.message, frame.payload);
  // Whatever does not turn into a result is ignored, and reading goes on.
  if (!result) return true;
  // Only this job's own record: an answer the watchdog or a restart has already settled is dropped.
  auto record = child.take(result_job_id(*result));
  if (!record) return true;
  // Taken from the record, so the result is tied to the attempt that was written to this child.
  set_stamp(*result, record->stamp);
  // Waits while the channel is full: the child's next answers wait in its pipe meanwhile.
  return state.results->send(std::move(*result)) == SendResult::Sent;
}

// Serves one child until its stream ends or breaks, or until nobody receives results. In each case
// it then ends the child and fails what is left.
void run_prefork_reader(ReaderState state, BufferedReader reader) {
  Child& child = *state.child;
  for (;;) {
    auto frame = read_wire_frame(reader);
    if (!frame) {
      // Quiet only if all three hold. A child that closes its output after the shutdown with a job
      // still held is logged as a warning, and that job fails below.
      if (frame.error().is<protocol_error::PeerClosed>() && child.shutdown_sent.load(std::memory_order_acquire) &&
          child.outstanding() == 0) {
        logf(LogLevel::Debug, kPreforkTarget, "[tarvok] prefork child {} closed its output after shutdown",
             child.index);
      } else {
        logf(LogLevel::Warn, kPreforkTarget, "[tarvok] prefork child {} reader error: {}", child.index,
             frame.error().display());
      }
      break;
    }
    if (!handle_frame(state, std::move(*frame))) break;
  }
  // A child whose stream ended or broke can answer nothing more (nor one whose answers nobody
  // settles any more): it is ended, and every job it still held fails now rather than waiting
  // Running for the reaper.
  child.reader_ended.store(true, std::memory_order_release);
  // Comes after reader_ended is set and before the records are drained, so pick has stopped
  // choosing this child by the time its jobs are failed.
  child.kill();
  // Jobs that the watchdog, a give-up or dispatch took earlier are no longer here, so they are not
  // reported a second time.
  for (InFlightJob& record : child.take_all()) {
    std::string error = fmt::format("prefork child {} exited before answering for job {}", child.index, record.job_id);
    (void)state.results->send(failure_of(record, std::move(error), false));
  }
}

// Ends when recv yields nothing, which serve brings about by resetting the sender. A cancel for a
// job that no child holds, for instance one just answered, passes without effect.
void run_prefork_cancel_router(ChannelReceiver<std::string> requests, std::shared_ptr<Shared> shared) {
  while (auto job_id = requests.recv()) {
    for (const auto& child : shared->children()) {
      if (!child || !child->holds(*job_id)) continue;
      // Only asks the child to stop. The record stays in flight, so the job is still settled by
      // the child's answer, its time-out or the child's end.
      auto written = child->write(sm::Cancel{*job_id}, {});
      if (!written) {
        logf(LogLevel::Warn, kPreforkTarget, "[tarvok] failed to forward cancel for {} to child {}: {}", *job_id,
             child->index, written.error().display());
      }
      break;
    }
  }
}

// Lets serve wake the watchdog at once instead of waiting for its period to run out.
struct WatchdogStop {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

void run_prefork_watchdog(std::shared_ptr<Shared> shared, std::shared_ptr<ResultChannel> results,
                          std::shared_ptr<WatchdogStop> stop) {
  for (;;) {
    {
      std::unique_lock lock(stop->mu);
      // Returns true only when stop is set; when the period merely elapses it returns false and
      // the scan runs.
      if (stop->cv.wait_for(lock, kWatchdogPeriod, [&] { return stop->stop; })) return;
    }
    const auto now = Clock::now();
    for (const auto& child : shared->children()) {
      if (!child) continue;
      // The expired records are removed before the kill. If a child holds A, which has expired,
      // and B, which has not, A is reported here as timed out and B by the reader as lost with its
      // child.
      for (InFlightJob& record : child->take_expired(now)) {
        logf(LogLevel::Warn, kPreforkWatchdogTarget,
             "[tarvok] prefork child {} exceeded {}ms timeout on job {}, killing", child->index, record.timeout_ms,
             record.job_id);
        child->kill();
        std::string error = fmt::format("job timed out after {}ms", record.timeout_ms);
        // Nobody settles results any more: the watchdog has nothing left to answer for.
        if (results->send(failure_of(record, std::move(error), true)) == SendResult::Closed) return;
      }
    }
  }
}

}  // namespace

// A TARVOK_PYTHON that is not valid UTF-8 is treated like an unset one, and the fallback is used.
std::string prefork_interpreter(std::string_view fallback) {
  const char* value = std::getenv("TARVOK_PYTHON");
  if (value != nullptr && is_valid_utf8(value)) return value;
  return std::string(fallback);
}

PreforkPool::PreforkPool(PreforkConfig config) : config_(std::move(config)), shared_(std::make_shared<Shared>()) {}

PreforkPool::~PreforkPool() = default;

// Only sets a flag, which serve looks at when it next receives a job. It does not wake a serve
// that is waiting on its job source; the source ending does that.
void PreforkPool::request_stop() {
  stopping_.store(true, std::memory_order_release);
}

void PreforkPool::abandon_running() {
  // Stored before the stop flag, so a serve loop that leaves because of the stop also sees the
  // abandon and does not wait for the children.
  shared_->abandoned.store(true, std::memory_order_release);
  request_stop();
}

void PreforkPool::cancel_dispatched_job(const std::string& job_id) {
  // Held over both the check and the send, so serve cannot reset the sender in between. Before the
  // sender is installed and after it is reset, a cancel does nothing.
  std::lock_guard lock(shared_->cancel_mu);
  if (!shared_->cancel_sender) return;
  if (shared_->cancel_sender->try_send(job_id) == SendResult::Full) {
    logf(LogLevel::Warn, kPreforkTarget, "[tarvok] prefork cancel channel full, dropping cancel for {}", job_id);
  }
}

// Sends no result for the job: its record is taken first, so the reader does not fail it either.
// Other jobs in the killed child are failed by its reader, and the slot is started again at the
// next dispatch.
void PreforkPool::give_up_dispatched_job(const std::string& job_id, std::int64_t epoch) {
  for (const auto& child : shared_->children()) {
    if (!child || !child->take_attempt(job_id, epoch)) continue;
    logf(LogLevel::Warn, kPreforkTarget,
         "[tarvok] job {} is proceeding under another worker's claim; killing prefork child {} that runs it", job_id,
         child->index);
    child->kill();
    return;
  }
}

// Looked up anew for each commit and each dispatch, so a replacement counts from the next one. A
// call already running keeps the previous session alive through its own copy.
void PreforkPool::install_attach_step_channel(std::shared_ptr<AttachChannel> session) {
  std::lock_guard lock(shared_->step_mu);
  shared_->step_channel = std::move(session);
}

// Besides progress and logs, step_payload reads committed steps through this session. With
// relay_steps on, a job dispatched before it is installed is failed.
void PreforkPool::install_attach_side_channel(std::shared_ptr<AttachChannel> session) {
  std::lock_guard lock(shared_->side_mu);
  shared_->side_channel = std::move(session);
}

// Call this before serve: start_slot copies the registry into a child that claimed leases, and the
// child's frames are checked against that copy for as long as it lives.
void PreforkPool::set_lease_registry(std::shared_ptr<const LeaseRegistry> registry) {
  std::lock_guard lock(shared_->lease_mu);
  shared_->lease_registry = std::move(registry);
}

namespace {

// What one run of serve keeps.
struct PoolRun {
  // Refers to the pool's own configuration, which outlives the run because the run is local to
  // serve.
  const PreforkConfig& config;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<ResultChannel> results;
  // One thread per child start, not per slot: the reader of a replaced child stays here until
  // serve joins them all.
  std::vector<NamedThread> readers;
  std::uint64_t restart_count = 0;

  // True when slot n has a new child.
  bool start_slot(std::size_t n) {
    auto started = spawn_prefork_child(config);
    if (!started) {
      logf(LogLevel::Error, kPreforkTarget, "[tarvok] failed to spawn prefork child {}: {}", n, started.error());
      return false;
    }
    logf(LogLevel::Info, kPreforkTarget, "[tarvok] prefork child {} ready", n);
    auto child = std::make_shared<Child>();
    child->index = n;
    child->steps_claimed = started->steps;
    child->lease_claimed = started->lease;
    if (started->lease) child->lease_registry = shared->leases();
    child->proc = std::move(started->proc);
    child->writer.emplace(std::move(started->writer));
    {
      // The child is published only once it is complete. Other threads reach it through slots and
      // read its index, claims and lease registry without a lock.
      std::lock_guard lock(shared->slots_mu);
      shared->slots[n] = child;
    }
    // Carries on with the reader used for the handshake, so bytes it buffered beyond the hello are
    // not lost.
    readers.emplace_back(fmt::format("tarvok-prefork-reader-{}", n),
                         [state = ReaderState{child, shared, results, config.relay_steps},
                          reader = std::make_shared<BufferedReader>(std::move(started->reader))]() mutable {
                           run_prefork_reader(std::move(state), std::move(*reader));
                         });
    return true;
  }

  // Runs at the start of each dispatch and not on a timer, so a dead child is replaced when the
  // next job arrives.
  void restart_dead_slots() {
    for (std::size_t n = 0; n < config.children; ++n) {
      auto child = shared->child(n);
      // A slot whose first start failed holds null and is tried again here as well.
      if (child && child->live()) continue;
      logf(LogLevel::Warn, kPreforkTarget, "[tarvok] prefork child {} died, restarting", n);
      // Counts attempts, failed ones too: if the first restart fails and the second succeeds, the
      // message reports 2.
      ++restart_count;
      if (start_slot(n)) {
        logf(LogLevel::Info, kPreforkTarget, "[tarvok] prefork child {} restarted (total restarts: {})", n,
             restart_count);
      }
    }
  }

  // The live child with the fewest jobs outstanding; the lowest slot on a tie.
  std::shared_ptr<Child> pick() {
    std::shared_ptr<Child> best;
    std::size_t best_count = std::numeric_limits<std::size_t>::max();
    for (const auto& child : shared->children()) {
      if (!child || !child->live()) continue;
      const std::size_t count = child->outstanding();
      // With 2, 1 and 1 jobs outstanding, slot 1 is chosen: slot 2 has an equal count, not a
      // smaller one. If no child is live, the result stays null.
      if (count < best_count) {
        best = child;
        best_count = count;
      }
    }
    return best;
  }

  // Why the job's recorded steps cannot go with it, or the job_steps payload (empty: none).
  std::expected<Bytes, std::string> step_payload(const Job& job, const Child& child) {
    if (!config.relay_steps) return Bytes{};
    auto session = shared->side_session();
    if (!session) return std::unexpected(std::string("the attach has not installed its step channel yet"));
    auto steps = session->step_snapshot_for(job.id);
    if (!steps) return std::unexpected(steps.error().display());
    // With nothing to replay, the child need not have claimed steps, so this comes before the
    // check of that claim.
    if (steps->empty()) return Bytes{};
    if (!child.steps_claimed) {
      return std::unexpected(fmt::format(
          "the task runner for this job did not claim the step capability, so it cannot replay the {} step(s) already "
          "committed",
          steps->size()));
    }
    return encode_step_snapshot(*steps);
  }

  // Restarts what is dead, picks a child, gathers lease and steps, records the job as in flight,
  // then writes it. A job that cannot be sent is handed back, except that one whose steps cannot
  // go with it gets a failure result.
  void dispatch(const DispatchedJob& dispatched) {
    const Job& job = dispatched.job;
    restart_dead_slots();
    std::shared_ptr<Child> child = pick();
    if (!child) {
      config.hand_back(dispatched, "no live prefork child can take it");
      return;
    }
    std::optional<std::string> lease;
    // The lease is sent only to a child that claimed the capability.
    if (child->lease_claimed) {
      if (auto registry = shared->leases()) lease = registry->lease_for(job.id);
    }
    auto steps = step_payload(job, *child);
    // The job has no in-flight record yet, so its failure is built directly and with a duration of
    // 0.
    if (!steps) {
      logf(LogLevel::Error, kPreforkTarget,
           "[tarvok] not dispatching job {}: its committed steps could not be read ({})", job.id, steps.error());
      // Waits for room; a channel without receiver drops it.
      (void)results->send(job_result::Failure{
          job.id,
          fmt::format("the steps job {} already committed could not be read, so it was not dispatched: {}", job.id,
                      steps.error()),
          job.task_name, 0, job.retry_count, job.max_retries, true, false, dispatched.stamp()});
      return;
    }
    {
      // Must come before the write: a fast child can answer before the write returns, and the
      // reader drops an answer that has no record.
      std::lock_guard lock(child->in_flight_mu);
      child->in_flight.insert_or_assign(job.id, in_flight_record(dispatched));
    }
    std::vector<std::string> disabled;
    if (auto session = shared->step_session()) disabled = session->disabled_middleware_for(job.id);
    ProtocolResult<void> written;
    {
      // One lock covers both frames, so no cancel or step acknowledgement can slip in between the
      // steps and the job they belong to.
      std::lock_guard lock(child->writer_mu);
      if (!child->writer) {
        written = std::unexpected(ProtocolError(protocol_error::Io{{IoErrorKind::BrokenPipe, "no live writer"}}));
      } else {
        if (!steps->empty())
          written = write_scheduler_frame(*child->writer, sm::JobSteps{job.id, steps->size()}, *steps);
        // Holds success from the start, so a job without steps goes straight to its own frame. If
        // the steps could not be written, the job frame is skipped.
        if (written) {
          written = write_scheduler_frame(*child->writer,
                                          job_frame_from_job(job, std::move(disabled), std::move(lease)), job.payload);
        }
      }
    }
    if (written) return;
    // Whoever takes the record answers: the reader may already have failed it as its child died.
    if (!child->take(job.id)) return;
    logf(LogLevel::Error, kPreforkTarget, "[tarvok] failed to send job {} to child {}: {}", job.id, child->index,
         written.error().display());
    config.hand_back(dispatched, fmt::format("its frames could not be written to prefork child {}: {}", child->index,
                                             written.error().display()));
  }

  // Works in three passes: tell each child to shut down, wait for the exits within one budget,
  // then drop the writers. Telling one child at a time and waiting for it would add up their
  // winding-down times.
  void shut_down() {
    const auto children = shared->children();
    for (const auto& child : children) {
      if (!child) continue;
      std::lock_guard lock(child->writer_mu);
      if (!child->writer) continue;
      // Set before the frame is written; otherwise a quick child could close its output while the
      // flag is still false, and its reader would warn about a clean end.
      child->shutdown_sent.store(true, std::memory_order_release);
      (void)write_scheduler_frame(*child->writer, sm::Shutdown{}, {});
      logf(LogLevel::Info, kPreforkTarget, "[tarvok] sent shutdown to prefork child {}", child->index);
    }
    // One deadline for all: each was told first, so they wind down side by side.
    const auto deadline = Clock::now() + config.shutdown_budget;
    for (const auto& child : children) {
      if (!child) continue;
      for (;;) {
        {
          // Released during the sleep below, so a reader can take proc_mu to end its child while
          // this loop waits.
          std::lock_guard lock(child->proc_mu);
          if (!child->proc.running()) break;
          // With a budget of 10 s and a first child that takes 4 s to exit, the next has 6 s left.
          // An abandon ends the wait early.
          if (Clock::now() >= deadline || shared->abandoned.load(std::memory_order_acquire)) {
            child->proc.kill_and_reap();
            break;
          }
        }
        std::this_thread::sleep_for(kExitPollPeriod);
      }
      logf(LogLevel::Info, kPreforkTarget, "[tarvok] prefork child {} exited", child->index);
    }
    for (const auto& child : children) {
      if (!child) continue;
      // From here on a write finds no writer and reports a broken pipe.
      std::lock_guard lock(child->writer_mu);
      child->writer.reset();
    }
  }
};

}  // namespace

void PreforkPool::serve(JobSource& jobs, std::shared_ptr<ResultChannel> results) {
  auto hand_back_queued = [&](std::string_view reason) {
    // Closed before draining, so no job can be queued behind the last one handed back.
    jobs.close_receiver();
    while (auto queued = jobs.try_recv()) config_.hand_back(*queued, reason);
  };
  {
    // Gives the slots their size before start_slot and child(n) index into them.
    std::lock_guard lock(shared_->slots_mu);
    shared_->slots.assign(config_.children, nullptr);
  }
  PoolRun run{config_, shared_, results, {}, 0};
  std::size_t live_children = 0;
  for (std::size_t n = 0; n < config_.children; ++n) {
    // One child is enough to run the pool. Slots that failed here are tried again at each dispatch
    // until they start.
    if (run.start_slot(n)) ++live_children;
  }
  if (live_children == 0) {
    log(LogLevel::Error, kPreforkTarget, "[tarvok] no prefork children started, aborting");
    no_children_.store(true, std::memory_order_release);
    hand_back_queued("no prefork children started");
    return;
  }
  logf(LogLevel::Info, kPreforkTarget, "[tarvok] prefork pool running with {} children", live_children);

  auto [cancel_tx, cancel_rx] = make_bounded_channel<std::string>(kCancelCapacity);
  {
    std::lock_guard lock(shared_->cancel_mu);
    shared_->cancel_sender.emplace(std::move(cancel_tx));
  }
  NamedThread router("tarvok-prefork-cancel-router",
                     [rx = std::make_shared<ChannelReceiver<std::string>>(std::move(cancel_rx)), shared = shared_] {
                       run_prefork_cancel_router(std::move(*rx), shared);
                     });
  auto watchdog_stop = std::make_shared<WatchdogStop>();
  NamedThread watchdog("tarvok-prefork-watchdog", [shared = shared_, results, watchdog_stop] {
    run_prefork_watchdog(shared, results, watchdog_stop);
  });

  while (auto next = jobs.recv()) {
    // Checked after the receive, so a job that arrives once a stop was requested is handed back
    // and not started, followed by those still queued.
    if (stopping_.load(std::memory_order_acquire)) {
      config_.hand_back(*next, "the prefork pool is stopping");
      hand_back_queued("the prefork pool is stopping");
      break;
    }
    run.dispatch(*next);
  }

  {
    // Closes the cancel channel and so lets the router finish; without this the join at the end
    // would not return.
    std::lock_guard lock(shared_->cancel_mu);
    shared_->cancel_sender.reset();
  }
  {
    // Changed under the lock, so the watchdog cannot test the flag, miss the notification and then
    // sleep for another period.
    std::lock_guard lock(watchdog_stop->mu);
    watchdog_stop->stop = true;
  }
  watchdog_stop->cv.notify_all();
  run.shut_down();
  // Joined after shut_down because a reader ends when its child's output does. Readers may still
  // be waiting to send results, so the receiver must keep taking them, or close, until serve
  // returns.
  for (NamedThread& reader : run.readers) reader.join();
  watchdog.join();
  router.join();
}

}  // namespace tarvok
