#pragma once
// A scheduler over a fresh store with a fake clock, a chosen jitter, a hub that records what is
// published and a bounded channel that keeps what it is sent. SchedulerTest runs on a SQLite file
// (TEST_F); BackendSchedulerTest on each backend it is instantiated for (TEST_P).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/events.hpp"
#include "scheduler/job_result.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/facade_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {

class RecordingHub final : public EventPublisher {
 public:
  void publish(events::JobEvent event) override { events.push_back(std::move(event)); }
  bool wants_payload() const override { return payloads; }

  // "job.started:<job id>" per event, in order.
  std::vector<std::string> trail() const;

  std::vector<events::JobEvent> events;
  bool payloads = false;
};

class TestChannel final : public WorkerChannel {
 public:
  explicit TestChannel(std::size_t capacity) : capacity_(capacity) {}
  std::size_t free_places() const override { return capacity_ - std::min(capacity_, sent.size()); }
  SendResult try_send(DispatchedJob job) override;

  std::vector<DispatchedJob> sent;
  // Answered by the next sends instead of taking the job: a channel that filled up or closed after
  // its free places were read.
  std::optional<SendResult> refuse;

 private:
  std::size_t capacity_;
};

// The facade fixture's helpers over the backend fixture's store.
class BackendFacadeTest : public BackendStoreTest {
 protected:
  const Storage& handle() const { return store(); }
  void set_setting(const std::string& key, const std::string& value) { ok(store().set_setting(key, value)); }
  static EnqueueRequest in(std::optional<std::string> namespace_name, std::string queue = "q") {
    return request_in(std::move(namespace_name), std::move(queue));
  }
};

template <class Store>
class SchedulerFixture : public Store {
 protected:
  void SetUp() override;

  // A fresh scheduler on the test's storage, clock, jitter and hub.
  std::shared_ptr<Scheduler> make(SchedulerConfig config = {}, std::optional<std::string> namespace_name = {},
                                  std::vector<std::string> queues = {"q"});
  Scheduler& sched() { return *scheduler_; }
  void use(std::shared_ptr<Scheduler> s) { scheduler_ = std::move(s); }

  // Enqueues a job due at the fake now minus `late_ms`.
  std::string enqueue_due(std::string task = "t", std::string queue = "q", std::int64_t late_ms = 0,
                          std::optional<std::string> namespace_name = {});
  std::int64_t scheduled_at(const std::string& id) {
    return this->count("SELECT scheduled_at FROM jobs WHERE id = '" + id + "'");
  }
  std::int64_t status(const std::string& id) { return this->count("SELECT status FROM jobs WHERE id = '" + id + "'"); }
  std::int64_t claims(const std::string& id) {
    return this->count("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + id + "'");
  }

  std::int64_t now = 0;
  std::chrono::steady_clock::time_point mono;
  std::uint64_t random = 0;
  // How the run loop of schedulers made from now on waits; empty: a real wait.
  std::function<void(NotifySignal&, std::chrono::steady_clock::time_point)> wait;
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  TestChannel channel{8};

 private:
  std::shared_ptr<Scheduler> scheduler_;
};

extern template class SchedulerFixture<FacadeTest>;
extern template class SchedulerFixture<BackendFacadeTest>;
using SchedulerTest = SchedulerFixture<FacadeTest>;
using BackendSchedulerTest = SchedulerFixture<BackendFacadeTest>;

}  // namespace tarvok::testing
