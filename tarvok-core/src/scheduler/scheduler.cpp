/*
 * Holds what the scheduler remembers between polls, with a separate mutex or atomic for each part
 * that changes while it runs. A dispatched job goes into the in-flight table and then gets an
 * owner token derived from its epoch; its release moves the entry to a bounded list of released
 * jobs, drops the token and, if the table was full, signals freed capacity to the run loop. Wake
 * times flow from schedule_wake_at through next_wake_delay, which sets how long the loop sleeps,
 * to prune_wake_times after a poll. The configuration setters take no lock, so they have to be
 * done before other threads read what they set.
 */
#include "scheduler/scheduler.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "scheduler/events.hpp"
#include "scheduler/outage_grace.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

// Past this count the job released longest ago is forgotten, and peek_in_flight no longer finds
// it.
constexpr std::size_t kMaxReleased = 1024;
constexpr std::size_t kMaxWakeTimes = 1024;
constexpr std::chrono::milliseconds kMaxWakeDelay{2000};
// Marks a periodic run time that was never stored; kMaxMillis stays usable as a real value.
constexpr std::int64_t kNotRead = std::numeric_limits<std::int64_t>::min();

// Fills in only the sources the caller left empty. The monotonic clock has to be settled before
// wait_until, whose default copies it: a caller that supplies just a clock then gets waits
// measured on that same clock.
SchedulerSources with_defaults(SchedulerSources s) {
  if (!s.wall_ms) s.wall_ms = [] { return now_ms(); };
  if (!s.monotonic) s.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!s.random_u64) s.random_u64 = [] { return fast_random_u64(); };
  if (!s.wait_until) {
    s.wait_until = [monotonic = s.monotonic](NotifySignal& signal, std::chrono::steady_clock::time_point deadline) {
      // A deadline already passed still takes a permit that is there.
      signal.wait_for(std::max(deadline - monotonic(), std::chrono::steady_clock::duration::zero()));
    };
  }
  return s;
}

}  // namespace

// Writes the epoch as 8 bytes, highest first, in URL-style base64 without padding, which gives 11
// characters: epoch 1 becomes AAAAAAAAAAE. Equal epochs give equal tokens, which release_in_flight
// relies on when it rebuilds a token to compare.
std::string epoch_token(std::int64_t epoch) {
  const auto bits = static_cast<std::uint64_t>(epoch);
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  std::string text = base64_encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::shared_ptr<Scheduler> Scheduler::create(Storage storage, std::vector<std::string> queues, SchedulerConfig config,
                                             std::optional<std::string> namespace_name, SchedulerSources sources) {
  return std::make_shared<Scheduler>(PassKey{}, std::move(storage), std::move(queues), std::move(config),
                                     std::move(namespace_name), std::move(sources));
}

// owner_ is built from config_, so config_ must stay declared before it in the class, whatever the
// order written here. Without a configured owner each scheduler gets a fresh unique name.
Scheduler::Scheduler(PassKey, Storage storage, std::vector<std::string> queues, SchedulerConfig config,
                     std::optional<std::string> namespace_name, SchedulerSources sources)
    : config_(std::move(config)),
      queues_(std::move(queues)),
      owner_(config_.owner ? *config_.owner : "scheduler-" + new_uuid_v7()),
      namespace_(std::move(namespace_name)),
      storage_(std::move(storage)),
      sources_(with_defaults(std::move(sources))),
      earliest_reschedule_(kMaxMillis),
      next_periodic_run_(kNotRead),
      outage_grace_(std::make_shared<OutageGrace>()) {
  if (config_.batch_size && *config_.batch_size < 1) config_.batch_size = 1;
  if (config_.claim_overlap && *config_.claim_overlap < 1) config_.claim_overlap = 1;
  // The age of the paused set counts from here, so paused_queues does its first read only once its
  // ttl has passed since construction.
  paused_read_at_ = sources_.monotonic();
}

// ---- Configuration ---------------------------------------------------------------------------

void Scheduler::set_queue_codel(const std::string& queue, std::int64_t codel_target_ms,
                                std::int64_t codel_interval_ms) {
  queue_codel_[queue] = CodelParams{codel_target_ms, codel_interval_ms};
}

void Scheduler::set_queue_rate_limit(const std::string& queue, QueueLimits limits) {
  queue_limits_[queue] = std::move(limits);
}

void Scheduler::set_queue_lifo(const std::string& queue, bool lifo) {
  lifo_queues_[queue] = lifo;
}

// A circuit breaker that cannot be created is logged and does not stop the registration.
// Registering a name again replaces its whole config.
void Scheduler::register_task(const std::string& name, TaskConfig config) {
  if (config.circuit_breaker) {
    if (auto made = ensure_circuit_breaker(storage_, name, *config.circuit_breaker); !made) {
      logf(LogLevel::Error, kSchedulerLogTarget, "failed to register circuit breaker for {}: {}", name,
           made.error().display());
    }
  }
  if (config.max_in_flight_per_task && *config.max_in_flight_per_task < 1) config.max_in_flight_per_task = 1;
  tasks_[name] = std::move(config);
}

// The pointer leads into the map itself: registering the same name again changes the config behind
// it.
const TaskConfig* Scheduler::task(const std::string& name) const {
  auto it = tasks_.find(name);
  return it == tasks_.end() ? nullptr : &it->second;
}

const QueueLimits* Scheduler::queue_limits(const std::string& queue) const {
  auto it = queue_limits_.find(queue);
  return it == queue_limits_.end() ? nullptr : &it->second;
}

// ---- In-flight table -------------------------------------------------------------------------

void Scheduler::remove_entry_locked(const std::string& job_id, std::optional<InFlightEntry>& removed) {
  // The caller holds the lock across this call and whatever it does with the result. For a job not
  // in the table, removed is left as it was.
  in_flight_mu_.assert_held();
  auto it = in_flight_.entries.find(job_id);
  if (it == in_flight_.entries.end()) return;
  removed = std::move(it->second);
  in_flight_.entries.erase(it);
  auto count = in_flight_.per_task.find(removed->task_name);
  // A count that reaches 0 is erased, so per_task holds only tasks with jobs in flight and does
  // not grow with every name ever seen.
  if (count != in_flight_.per_task.end() && --count->second == 0) in_flight_.per_task.erase(count);
}

// False means the task is at its limit, and then nothing was changed. Check and insert share one
// lock, so two passes cannot both take the last place. A job already in the table skips the check
// because it adds nothing to the count: with a limit of 2 and 2 in flight, a new job is refused,
// while one of those two may be tracked again with a new epoch.
bool Scheduler::track_in_flight(const std::string& job_id, const std::string& task_name, const std::string& queue,
                                std::int32_t attempt, std::int64_t epoch, std::optional<std::size_t> most_for_task) {
  {
    MutexLock lock(in_flight_mu_);
    if (most_for_task && !in_flight_.entries.contains(job_id)) {
      auto count = in_flight_.per_task.find(task_name);
      if (count != in_flight_.per_task.end() && count->second >= *most_for_task) return false;
    }
    InFlightEntry entry{epoch, task_name, queue, owner_, attempt};
    // The released order is scanned only for a job it holds: a fresh dispatch costs no scan.
    if (in_flight_.released.erase(job_id) > 0) std::erase(in_flight_.released_order, job_id);
    auto [it, inserted] = in_flight_.entries.insert_or_assign(job_id, std::move(entry));
    if (inserted) ++in_flight_.per_task[task_name];
  }
  // Set after the table's lock is released, so the two mutexes are never held together here; for a
  // moment the entry can be seen without its new token.
  set_owner_token(job_id, epoch_token(epoch));
  return true;
}

// Forgets the job entirely: unlike release_in_flight it keeps no released copy, signals no
// capacity and removes the token whatever its epoch.
void Scheduler::untrack_in_flight(const std::string& job_id) {
  {
    MutexLock lock(in_flight_mu_);
    std::optional<InFlightEntry> removed;
    remove_entry_locked(job_id, removed);
    if (in_flight_.released.erase(job_id) > 0) std::erase(in_flight_.released_order, job_id);
  }
  remove_owner_token(job_id);
}

// Ends an attempt but keeps its entry findable for a while. A second release of the same job
// returns the kept copy and touches neither token nor signal; a job known to neither list gives
// nothing.
std::optional<InFlightEntry> Scheduler::release_in_flight(const std::string& job_id) {
  std::optional<InFlightEntry> removed;
  bool was_at_limit = false;
  {
    MutexLock lock(in_flight_mu_);
    // Read before the removal, since afterwards the table is always below the limit. With a limit
    // of 4, the release that goes from 4 to 3 signals, the one from 3 to 2 does not.
    was_at_limit = config_.max_in_flight && in_flight_.entries.size() >= *config_.max_in_flight;
    remove_entry_locked(job_id, removed);
    if (removed) {
      auto [it, inserted] = in_flight_.released.insert_or_assign(job_id, *removed);
      if (inserted) in_flight_.released_order.push_back(job_id);
      while (in_flight_.released_order.size() > kMaxReleased) {
        in_flight_.released.erase(in_flight_.released_order.front());
        in_flight_.released_order.pop_front();
      }
    }
  }
  // peek_in_flight locks the mutex itself, so it is called only after the block above has let go
  // of it.
  if (!removed) return peek_in_flight(job_id);
  // The job may have been tracked again since the lock was released, so only the token of the
  // removed epoch is erased.
  if (removed->epoch) remove_owner_token_if(job_id, epoch_token(*removed->epoch));
  if (was_at_limit) capacity_signal_->notify_one();
  return removed;
}

// The live entry comes first; a released one answers only when the job is not in flight.
std::optional<InFlightEntry> Scheduler::peek_in_flight(const std::string& job_id) const {
  MutexLock lock(in_flight_mu_);
  if (auto it = in_flight_.entries.find(job_id); it != in_flight_.entries.end()) return it->second;
  if (auto it = in_flight_.released.find(job_id); it != in_flight_.released.end()) return it->second;
  return std::nullopt;
}

// Without max_in_flight the answer is false even for an empty table, so false does not prove that
// jobs are running; in_flight_count gives the real number.
bool Scheduler::in_flight_is_empty() const {
  if (!config_.max_in_flight) return false;
  MutexLock lock(in_flight_mu_);
  return in_flight_.entries.empty();
}

std::size_t Scheduler::in_flight_count() const {
  MutexLock lock(in_flight_mu_);
  return in_flight_.entries.size();
}

std::size_t Scheduler::in_flight_for_task(const std::string& task_name) const {
  MutexLock lock(in_flight_mu_);
  auto it = in_flight_.per_task.find(task_name);
  return it == in_flight_.per_task.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, InFlightEntry>> Scheduler::in_flight_entries() const {
  MutexLock lock(in_flight_mu_);
  return {in_flight_.entries.begin(), in_flight_.entries.end()};
}

// Answers with the job's owner token, not its table entry; a released job normally has none.
std::optional<std::string> Scheduler::in_flight_lookup(const std::string& job_id) const {
  MutexLock lock(owner_tokens_mu_);
  auto it = owner_tokens_.find(job_id);
  if (it == owner_tokens_.end()) return std::nullopt;
  return it->second;
}

void Scheduler::set_owner_token(const std::string& job_id, std::string token) {
  MutexLock lock(owner_tokens_mu_);
  owner_tokens_.insert_or_assign(job_id, std::move(token));
}

void Scheduler::remove_owner_token(const std::string& job_id) {
  MutexLock lock(owner_tokens_mu_);
  owner_tokens_.erase(job_id);
}

void Scheduler::remove_owner_token_if(const std::string& job_id, const std::string& token) {
  MutexLock lock(owner_tokens_mu_);
  // A later dispatch of the same job has its own token; keep it.
  if (auto it = owner_tokens_.find(job_id); it != owner_tokens_.end() && it->second == token) owner_tokens_.erase(it);
}

// ---- Wake operations -------------------------------------------------------------------------

void Scheduler::schedule_wake_at(std::int64_t at_ms) {
  MutexLock lock(wake_mu_);
  wake_schedule_.insert(at_ms);
  // When full, the latest time is dropped, which may be the one just added. The nearest times
  // decide the next wake, and next_wake_delay never looks further than 2 s ahead.
  if (wake_schedule_.size() > kMaxWakeTimes) wake_schedule_.erase(std::prev(wake_schedule_.end()));
}

// The time until the earliest wake, held between 0 and 2 s: at 10000, a wake at 10500 gives 500
// ms, one at 9000 gives 0 and one at 15000 gives 2000 ms. With no wake stored it is 2 s.
std::chrono::milliseconds Scheduler::next_wake_delay() const {
  std::optional<std::int64_t> earliest;
  {
    MutexLock lock(wake_mu_);
    if (!wake_schedule_.empty()) earliest = *wake_schedule_.begin();
  }
  if (!earliest) return kMaxWakeDelay;
  const std::int64_t delay = std::max<std::int64_t>(0, saturating_sub(*earliest, wall_now()));
  return std::min(std::chrono::milliseconds(delay), kMaxWakeDelay);
}

// Drops the times up to and including now: of 1000, 2000 and 2001, a now of 2000 leaves 2001. The
// run loop passes the clock as read before its poll, so a time that came due during the poll
// survives and causes another one.
void Scheduler::prune_wake_times(std::int64_t now) {
  if (now == kMaxMillis) return;  // a saturated clock reading says nothing about what is due
  MutexLock lock(wake_mu_);
  wake_schedule_.erase(wake_schedule_.begin(), wake_schedule_.upper_bound(now));
}

std::vector<std::int64_t> Scheduler::wake_times() const {
  MutexLock lock(wake_mu_);
  return {wake_schedule_.begin(), wake_schedule_.end()};
}

void Scheduler::notify_job_ready(const std::string& queue, std::int64_t at_ms) {
  // A job due exactly now counts as ready and goes to storage; only a later one is remembered
  // here.
  if (at_ms > wall_now()) {
    schedule_wake_at(at_ms);
    return;
  }
  storage_.wake_due_job(namespace_, queue, at_ms);
}

void Scheduler::lower_earliest_reschedule(std::int64_t at_ms) {
  std::int64_t seen = earliest_reschedule_.load();
  // A failed exchange reloads seen, so the loop ends as soon as another thread has stored an equal
  // or lower time. With 900 stored, 700 replaces it and a later 800 changes nothing.
  while (at_ms < seen && !earliest_reschedule_.compare_exchange_weak(seen, at_ms)) {
  }
}

// Reads and resets in one step, so a time lowered concurrently is either returned now or kept for
// the next call. kMaxMillis means there was none.
std::int64_t Scheduler::take_earliest_reschedule() {
  return earliest_reschedule_.exchange(kMaxMillis);
}

std::optional<std::int64_t> Scheduler::next_periodic_run() const {
  const std::int64_t at = next_periodic_run_.load();
  if (at == kNotRead) return std::nullopt;
  return at;
}

void Scheduler::remember_next_periodic_run(std::int64_t at_ms) {
  next_periodic_run_.store(at_ms);
}

// ---- Poller state ----------------------------------------------------------------------------

bool Scheduler::codel_sheds(const std::string& queue, const CodelParams& params, std::int64_t sojourn_ms,
                            std::int64_t now) {
  // The lock covers the whole decision, as the queue's state is passed by reference; a queue seen
  // for the first time gets a fresh state.
  MutexLock lock(codel_mu_);
  return codel_should_shed(codel_state_[queue], params, sojourn_ms, now);
}

// Returns the cached set until it is older than ttl: with 1000 ms, an age of 1000 still uses the
// cache. read runs under the lock, so concurrent callers wait for one refresh, and read must not
// call back into this method.
std::set<std::string> Scheduler::paused_queues(std::chrono::milliseconds ttl,
                                               const std::function<std::set<std::string>()>& read) {
  MutexLock lock(paused_mu_);
  const auto now = sources_.monotonic();
  if (now > paused_read_at_ && now - paused_read_at_ > ttl) {
    paused_ = read();
    paused_read_at_ = now;
  }
  return paused_;
}

// ---- Push-listener slot ----------------------------------------------------------------------

void Scheduler::install_push_listener(PushListener listener) {
  // Declared outside the locked block so that the replaced listener is destroyed after the lock is
  // released.
  std::optional<PushListener> old;
  {
    MutexLock lock(listener_mu_);
    old = std::exchange(push_listener_, std::move(listener));
  }
}

// Hands over an installed listener once and leaves the slot empty. Only with an empty slot, and if
// close_push_listener has not run, is the storage's own default listener started, outside the
// lock.
std::optional<PushListener> Scheduler::take_push_listener() {
  std::optional<PushListener> taken;
  {
    MutexLock lock(listener_mu_);
    taken = std::exchange(push_listener_, std::nullopt);
  }
  if (!taken && !listener_closed_.load() && storage_.subscribes_push_by_default()) {
    return storage_.start_push_listener(namespace_, queues_);
  }
  return taken;
}

void Scheduler::close_push_listener() {
  // Set before the slot is emptied: a take that finds the slot emptied by this call also sees the
  // flag and starts no default listener.
  listener_closed_.store(true);
  std::optional<PushListener> old;
  {
    MutexLock lock(listener_mu_);
    old = std::exchange(push_listener_, std::nullopt);
  }
}

void push_wake_time(WakeState& wake_state, std::int64_t at_ms) {
  wake_state.offer(at_ms);
}

// Empties the times and the flag under one lock. The second value asks for a poll now: true if the
// flag was set or no time was stored, so a bare signal polls, while a lone future time is only
// scheduled.
std::pair<std::vector<std::int64_t>, bool> take_wake_state(WakeState& wake_state) {
  std::lock_guard lock(wake_state.mu);
  std::vector<std::int64_t> times = std::exchange(wake_state.wake_times, {});
  const bool woken = std::exchange(wake_state.woken, false);
  // std::move is only a cast here; the vector is moved inside the pair's constructor, after
  // times.empty() has been evaluated.
  return {std::move(times), woken || times.empty()};
}

}  // namespace tarvok
