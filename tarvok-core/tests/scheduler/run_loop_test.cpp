#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "scheduler/run_loop.hpp"
#include "scheduler/scheduler_fixture.hpp"

namespace tarvok::testing {
namespace {

// A channel the loop's thread sends into while the test waits for the sends.
class WaitableChannel final : public WorkerChannel {
 public:
  std::size_t free_places() const override { return 8; }
  SendResult try_send(DispatchedJob job) override {
    {
      std::lock_guard lock(mu_);
      ids_.push_back(job.job.id);
    }
    cv_.notify_all();
    return SendResult::Sent;
  }
  // The ids sent once `n` have arrived, or what arrived within a generous bound.
  std::vector<std::string> await(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ids_.size() >= n; });
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

class RunLoop : public SchedulerTest {
 protected:
  // Runs the loop on its own thread until the test is done with it.
  void run(WaitableChannel& ch) {
    loop_ = std::thread([this, &ch] {
      run_scheduler_loop(sched(), ch, [this](Scheduler&, MaintenanceCounters&) {
        maintenance_calls.fetch_add(1);
        return false;
      });
    });
  }
  void stop() {
    sched().shutdown_signal().notify_one();
    loop_.join();
  }
  std::atomic<int> maintenance_calls{0};

 private:
  std::thread loop_;
};

TEST_F(RunLoop, AShutdownNotifiedBeforehandEndsItAtOnce) {
  WaitableChannel ch;
  sched().shutdown_signal().notify_one();
  run_scheduler_loop(sched(), ch, {});
  SUCCEED();
}

TEST_F(RunLoop, WithoutAListenerItPollsOnItsBackoffAndRunsMaintenanceEachTurn) {
  const std::string first = enqueue_due();
  const std::string second = enqueue_due();
  WaitableChannel ch;
  run(ch);
  EXPECT_EQ(ch.await(2), (std::vector<std::string>{first, second}));
  stop();
  EXPECT_GE(maintenance_calls.load(), 1);
}

TEST_F(RunLoop, WithALocalListenerAnEnqueueIsDispatched) {
  sched().install_push_listener(*handle().start_push_listener(std::nullopt, {"q"}));
  WaitableChannel ch;
  run(ch);
  EnqueueRequest r = request();
  r.scheduled_at = now;
  auto job = handle().enqueue(std::move(r));
  ASSERT_TRUE(job);
  EXPECT_EQ(ch.await(1), std::vector<std::string>{job->id});
  stop();
}

}  // namespace
}  // namespace tarvok::testing
