/*
 * Builds schedulers for tests on clocks and a random source that the test controls, and records
 * what they send and emit. SetUp seeds both clocks from real time before it makes the first
 * scheduler, and later changes to those fields steer schedulers already made.
 */
#include "scheduler/scheduler_fixture.hpp"

namespace tarvok::testing {

std::vector<std::string> RecordingHub::trail() const {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(std::string(events::event_type_name(e.event_type)) + ":" + e.job_id);
  return out;
}

// A set `refuse` wins over capacity, and a refused job is not recorded. With capacity 2, the third
// send returns Full.
SendResult TestChannel::try_send(DispatchedJob job) {
  if (refuse) return *refuse;
  if (sent.size() >= capacity_) return SendResult::Full;
  sent.push_back(std::move(job));
  return SendResult::Sent;
}

template <class Store>
void SchedulerFixture<Store>::SetUp() {
  Store::SetUp();
  if (this->IsSkipped() || this->HasFatalFailure()) return;
  now = now_ms();
  mono = std::chrono::steady_clock::now();
  use(make());
}

template <class Store>
std::shared_ptr<Scheduler> SchedulerFixture<Store>::make(SchedulerConfig config,
                                                         std::optional<std::string> namespace_name,
                                                         std::vector<std::string> queues) {
  // The lambdas read the fixture's fields at each call, so the fixture must outlive the
  // scheduler's use of them. `wait` is handed over here instead: set it before calling make.
  SchedulerSources sources{
      .wall_ms = [this] { return now; },
      .monotonic = [this] { return mono; },
      .random_u64 = [this] { return random; },
      .wait_until = wait,
  };
  auto s = Scheduler::create(this->handle(), std::move(queues), std::move(config), std::move(namespace_name),
                             std::move(sources));
  s->set_event_hub(hub);
  return s;
}

template <class Store>
std::string SchedulerFixture<Store>::enqueue_due(std::string task, std::string queue, std::int64_t late_ms,
                                                 std::optional<std::string> namespace_name) {
  EnqueueRequest r = request(std::move(queue));
  r.task_name = std::move(task);
  // A larger `late_ms` makes the job overdue: now 10000 and 250 give 9750.
  r.scheduled_at = now - late_ms;
  r.namespace_ = std::move(namespace_name);
  return this->enqueue(std::move(r));
}

// The template bodies live in this source file, so another base needs its own instantiation here
// to link.
template class SchedulerFixture<FacadeTest>;
template class SchedulerFixture<BackendFacadeTest>;

}  // namespace tarvok::testing
