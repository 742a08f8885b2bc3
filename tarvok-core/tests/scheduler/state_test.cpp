/*
 * Checks the scheduler's bookkeeping in memory: the table of jobs in flight, the times at which it
 * should next wake, and the slot for a push listener. A release feeds two things, a bounded set of
 * copies that answer a repeated release and, when the table was at its limit, the capacity signal.
 * Wake times and the wake signal are shared with the storage, so a call on the scheduler can be
 * observed through `storage()`. Times are offsets from the fixture's fake `now`, and signals are
 * read with a zero timeout, so nothing here waits for real time to pass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/scheduler_fixture.hpp"

namespace tarvok::testing {
namespace {

class SchedulerState : public SchedulerTest {};

// Eight bytes give 64 bits, hence 11 characters, the last carrying 4 bits and two zero bits. For 1
// these are 000100, index 4, which is 'E'. The third value reaches index 63, where the URL-safe
// alphabet has '_' and the standard one '/'.
TEST(EpochToken, IsTheBigEndianBytesInUnpaddedUrlSafeBase64) {
  EXPECT_EQ(epoch_token(1), "AAAAAAAAAAE");
  EXPECT_EQ(epoch_token(0x7fffffffffffffffLL), "f_________8");
  EXPECT_EQ(epoch_token(0x00fbff0000000000LL), "APv_AAAAAAA");
}

TEST_F(SchedulerState, OwnerIsSchedulerAndAUuid) {
  EXPECT_TRUE(sched().owner().starts_with("scheduler-"));
  // 36 is the length of a UUID written with its four hyphens.
  EXPECT_EQ(sched().owner().size(), std::string("scheduler-").size() + 36);
  EXPECT_NE(make()->owner(), sched().owner());
}

TEST_F(SchedulerState, TrackingTwiceKeepsOneEntryAndReleaseForgetsTheTask) {
  sched().track_in_flight("j1", "t", "q", 0, 7);
  // The second call replaces attempt 0 and epoch 7 with 1 and 8, while the count for the task must
  // not grow, or one release would leave it at 1.
  sched().track_in_flight("j1", "t", "q", 1, 8);
  EXPECT_EQ(sched().in_flight_count(), 1u);
  EXPECT_EQ(sched().in_flight_for_task("t"), 1u);
  EXPECT_EQ(sched().in_flight_lookup("j1"), epoch_token(8));

  auto released = sched().release_in_flight("j1");
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, (InFlightEntry{8, "t", "q", sched().owner(), 1}));
  EXPECT_EQ(sched().in_flight_for_task("t"), 0u);
  EXPECT_FALSE(sched().in_flight_lookup("j1"));
}

TEST_F(SchedulerState, ATaskLimitStopsTrackingAtItsCountEvenFromManyThreadsAtOnce) {
  std::atomic<int> tracked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads compete for three places. Checking the limit and adding the entry must be one
    // atomic step, otherwise two threads could both see a count of 2 and both get in.
    threads.emplace_back([&, i] {
      if (sched().track_in_flight("j" + std::to_string(i), "t", "q", 0, i, 3)) tracked.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(tracked.load(), 3);
  EXPECT_EQ(sched().in_flight_for_task("t"), 3u);
  // Another task, and a job tracked already, are not held back by the limit.
  EXPECT_TRUE(sched().track_in_flight("other", "u", "q", 0, 1, 3));
  bool retracked = false;
  // Which three jobs won depends on thread timing, so the loop looks for the first one tracked.
  // Tracking it again succeeds with the task at 3 of 3 because it adds no entry.
  for (int i = 0; i < 8 && !retracked; ++i) {
    const std::string id = "j" + std::to_string(i);
    if (sched().in_flight_lookup(id)) retracked = sched().track_in_flight(id, "t", "q", 1, 100, 3);
  }
  EXPECT_TRUE(retracked);
  EXPECT_EQ(sched().in_flight_for_task("t"), 3u);
}

TEST_F(SchedulerState, AReleasedCopyAnswersUntil1024LaterReleases) {
  sched().track_in_flight("old", "t", "q", 2, 5);
  ASSERT_TRUE(sched().release_in_flight("old"));
  // The entry has left the table by now; this answer comes from the copy kept at the first
  // release.
  auto again = sched().release_in_flight("old");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attempt, 2);
  EXPECT_EQ(sched().in_flight_count(), 0u);

  // With "old" itself these 1023 releases make 1024 copies, the most that are kept.
  for (int i = 0; i < 1023; ++i) {
    const std::string id = "j" + std::to_string(i);
    sched().track_in_flight(id, "t", "q", 0, i);
    sched().release_in_flight(id);
  }
  EXPECT_TRUE(sched().release_in_flight("old"));
  // One more release pushes out the oldest copy. Asking for "old" just before did not renew its
  // place.
  sched().track_in_flight("last", "t", "q", 0, 1);
  sched().release_in_flight("last");
  EXPECT_FALSE(sched().release_in_flight("old"));
}

TEST_F(SchedulerState, UntrackLeavesNoCopy) {
  sched().track_in_flight("j", "t", "q", 0, 5);
  sched().untrack_in_flight("j");
  EXPECT_FALSE(sched().release_in_flight("j"));
  EXPECT_FALSE(sched().in_flight_lookup("j"));
}

TEST_F(SchedulerState, CapacityIsSignalledOnlyByAReleaseFromTheLimit) {
  SchedulerConfig config;
  config.max_in_flight = 2;
  use(make(config));
  // A successful wait uses the signal up, so each call reports only what was signalled since the
  // last one. `sched()` is looked up at each call and means the scheduler with the limit of 2.
  auto signalled = [&] { return sched().capacity_signal().wait_for(std::chrono::milliseconds(0)); };
  EXPECT_TRUE(sched().in_flight_is_empty());

  sched().track_in_flight("a", "t", "q", 0, 1);
  sched().release_in_flight("a");  // 1 of 2: below the limit
  EXPECT_FALSE(signalled());

  sched().track_in_flight("a", "t", "q", 0, 1);
  sched().track_in_flight("b", "t", "q", 0, 2);
  EXPECT_FALSE(sched().in_flight_is_empty());
  sched().release_in_flight("a");  // from 2 of 2
  EXPECT_TRUE(signalled());
  sched().release_in_flight("b");
  EXPECT_FALSE(signalled());
  sched().release_in_flight("b");  // a copy only: nothing removed, nothing signalled
  EXPECT_FALSE(signalled());
  EXPECT_TRUE(sched().in_flight_is_empty());

  // Without a limit the table never reports empty (a drain must not end on it).
  EXPECT_FALSE(make()->in_flight_is_empty());
}

TEST_F(SchedulerState, NextWakeDelayIsClampedToTwoSeconds) {
  EXPECT_EQ(sched().next_wake_delay(), std::chrono::milliseconds(2000));
  sched().schedule_wake_at(now + 5000);
  EXPECT_EQ(sched().next_wake_delay(), std::chrono::milliseconds(2000));
  sched().schedule_wake_at(now + 300);
  EXPECT_EQ(sched().next_wake_delay(), std::chrono::milliseconds(300));
  // A time already past gives a delay of zero, not a negative one.
  sched().schedule_wake_at(now - 10);
  EXPECT_EQ(sched().next_wake_delay(), std::chrono::milliseconds(0));

  sched().prune_wake_times(now);
  EXPECT_EQ(sched().wake_times(), (std::vector<std::int64_t>{now + 300, now + 5000}));
  // A prune time of kMaxMillis removes nothing; both entries stay.
  sched().prune_wake_times(kMaxMillis);
  EXPECT_EQ(sched().wake_times().size(), 2u);
}

TEST_F(SchedulerState, TheWakeScheduleKeepsThe1024Earliest) {
  // Added from latest to earliest, so the table is full before the earliest time arrives. It must
  // then drop now + 1025 to make room for now + 1; refusing newcomers when full would fail here.
  for (std::int64_t i = 1025; i >= 1; --i) sched().schedule_wake_at(now + i);
  auto times = sched().wake_times();
  ASSERT_EQ(times.size(), 1024u);
  EXPECT_EQ(times.front(), now + 1);
  EXPECT_EQ(times.back(), now + 1024);
}

TEST_F(SchedulerState, NotifyJobReadyRemembersAFutureTimeAndWakesForADueOne) {
  WakeState& wake = *storage().wake_state;
  NotifySignal& signal = *storage().wake_signal;
  sched().notify_job_ready("q", now + 1000);
  EXPECT_EQ(sched().wake_times(), (std::vector<std::int64_t>{now + 1000}));
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(0)));

  sched().notify_job_ready("q", now);
  EXPECT_TRUE(signal.wait_for(std::chrono::milliseconds(0)));
  // After a wake the caller is told to poll and gets no times, not even the now + 1000 remembered
  // above.
  auto [times, poll] = take_wake_state(wake);
  EXPECT_TRUE(times.empty());
  EXPECT_TRUE(poll);
}

TEST_F(SchedulerState, TakeWakeStatePollsWhenWokenOrWithoutFutureTimes) {
  WakeState& wake = *storage().wake_state;
  EXPECT_EQ(take_wake_state(wake), (std::pair<std::vector<std::int64_t>, bool>{{}, true}));
  push_wake_time(wake, now + 5);
  EXPECT_EQ(take_wake_state(wake), (std::pair<std::vector<std::int64_t>, bool>{{now + 5}, false}));
  // The bound of 1024 also holds for times pushed straight into the shared state.
  for (int i = 0; i < 1100; ++i) push_wake_time(wake, now + i);
  EXPECT_EQ(take_wake_state(wake).first.size(), 1024u);
}

TEST_F(SchedulerState, ThePushListenerSlot) {
  // SQLite subscribes nothing on its own.
  EXPECT_FALSE(sched().take_push_listener());

  EXPECT_FALSE(storage().push_dispatch->load());
  auto listener = handle().start_push_listener(std::nullopt, {"q"});
  ASSERT_TRUE(listener);
  EXPECT_TRUE(storage().push_dispatch->load());
  ASSERT_TRUE(std::holds_alternative<LocalPushListener>(*listener));
  // The listener points at the storage's own wake state, so what it records is seen by schedulers
  // on that storage.
  EXPECT_EQ(std::get<LocalPushListener>(*listener).wake_state, storage().wake_state);

  sched().install_push_listener(std::move(*listener));
  EXPECT_TRUE(sched().take_push_listener());
  EXPECT_FALSE(sched().take_push_listener());  // taken once

  sched().install_push_listener(*handle().start_push_listener(std::nullopt, {"q"}));
  sched().close_push_listener();
  EXPECT_FALSE(sched().take_push_listener());
}

}  // namespace
}  // namespace tarvok::testing
