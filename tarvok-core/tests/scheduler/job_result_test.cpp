#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/job_result.hpp"

namespace tarvok::testing {
namespace {

using namespace std::chrono_literals;

JobResult success(std::string id) {
  return job_result::Success{std::move(id), "t", std::nullopt, 1, std::nullopt};
}

std::vector<std::string> ids_of(const std::vector<JobResult>& batch) {
  std::vector<std::string> ids;
  for (const JobResult& r : batch) ids.push_back(result_job_id(r));
  return ids;
}

TEST(ResultChannel, HandsOverEverythingQueuedInOneBatch) {
  ResultChannel channel(8);
  EXPECT_TRUE(channel.recv_batch(std::chrono::milliseconds(0)).empty());
  channel.send(job_result::Success{"a", "t", std::nullopt, 1, std::nullopt});
  channel.send(job_result::Cancelled{"b", "t", 2, DispatchStamp{0, 7}});
  auto batch = channel.recv_batch(std::chrono::milliseconds(0));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(result_job_id(batch[0]), "a");
  EXPECT_EQ(result_job_id(batch[1]), "b");
  EXPECT_EQ(std::get<job_result::Cancelled>(batch[1]).dispatch, (DispatchStamp{0, 7}));
  EXPECT_TRUE(channel.recv_batch(std::chrono::milliseconds(0)).empty());
}

TEST(ResultChannel, AWaitingReceiverTakesAResultSentFromAnotherThread) {
  ResultChannel channel(8);
  std::thread sender([&] { channel.send(job_result::Slept{"s", "t", 5, 1, std::nullopt}); });
  // The wait bound is generous; the send ends it.
  auto batch = channel.recv_batch(std::chrono::seconds(20));
  sender.join();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(result_job_id(batch[0]), "s");
}

// A send that finds no room refuses without waiting and leaves both the result and the channel as
// they were; a closed channel refuses whatever room it has.
TEST(ResultChannel, TrySendQueuesOnlyIntoRoomThereIsNow) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int queued_before;
    bool closed;
    SendResult answer;
  };
  const std::vector<Case> cases = {
      {"empty", 2, 0, false, SendResult::Sent},
      {"one place left", 2, 1, false, SendResult::Sent},
      {"full", 2, 2, false, SendResult::Full},
      {"a capacity of 0 holds one", 0, 1, false, SendResult::Full},
      {"closed with room", 2, 0, true, SendResult::Closed},
      {"closed and full", 2, 2, true, SendResult::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultChannel channel(c.capacity);
    std::vector<std::string> expected;
    for (int i = 0; i < c.queued_before; ++i) {
      JobResult before = success("q" + std::to_string(i));
      ASSERT_EQ(channel.try_send(before), SendResult::Sent);
      expected.push_back("q" + std::to_string(i));
    }
    if (c.closed) channel.close();
    JobResult offered = success("new");
    EXPECT_EQ(channel.try_send(offered), c.answer);
    if (c.answer == SendResult::Sent) {
      expected.push_back("new");
    } else {
      EXPECT_EQ(result_job_id(offered), "new");  // left for the caller to retry or drop
    }
    EXPECT_EQ(ids_of(channel.recv_batch(0ms)), expected);
  }
}

// A send into a full channel waits until a receive makes room (then it is queued) or the channel
// closes (then it is dropped); either wakes every waiting sender, not just one.
TEST(ResultChannel, AWaitingSendEndsWithAReceiveOrAClose) {
  struct Case {
    const char* name;
    std::function<void(ResultChannel&)> wake;
    SendResult answer;
    std::vector<std::string> left_queued;
  };
  const std::vector<Case> cases = {
      {"a receive makes room",
       [](ResultChannel& ch) {
         EXPECT_EQ(ids_of(ch.recv_batch(0ms)), (std::vector<std::string>{"a", "b"}));
       },
       SendResult::Sent,
       {"w0", "w1"}},
      {"close", [](ResultChannel& ch) { ch.close(); }, SendResult::Closed, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultChannel channel(2);
    channel.send(success("a"));
    channel.send(success("b"));
    std::vector<std::future<SendResult>> waiting;
    for (int i = 0; i < 2; ++i) {
      waiting.push_back(
          std::async(std::launch::async, [&channel, i] { return channel.send(success("w" + std::to_string(i))); }));
    }
    for (auto& w : waiting) EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout) << "a full channel took a send";
    c.wake(channel);
    for (auto& w : waiting) {
      ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(w.get(), c.answer);
    }
    std::vector<std::string> left = ids_of(channel.recv_batch(0ms));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left_queued);
  }
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The room descriptor turns readable exactly when a refused sender has something to offer again:
// room made after a refusal (whether or not the descriptor existed yet), or the close; taking the
// signal makes it quiet again until the next such event, except after the close.
TEST(ResultChannel, TheRoomDescriptorAnnouncesRoomAfterARefusalAndTheClose) {
  struct Case {
    const char* name;
    std::function<void(ResultChannel&)> steps;  // on a channel of one place, after room_fd was made
    bool made_after_steps;                      // room_fd first asked for after the steps
    bool readable;
  };
  auto offer = [](ResultChannel& ch, const char* id) {
    JobResult r = success(id);
    return ch.try_send(r);
  };
  auto receive = [](ResultChannel& ch) { (void)ch.recv_batch(0ms); };
  auto fill_then_refuse = [&](ResultChannel& ch) {
    EXPECT_EQ(offer(ch, "a"), SendResult::Sent);
    EXPECT_EQ(offer(ch, "refused"), SendResult::Full);
  };
  const std::vector<Case> cases = {
      {"nothing refused, a receive makes room",
       [&](ResultChannel& ch) {
         offer(ch, "a");
         receive(ch);
       },
       false, false},
      {"refused, still full", fill_then_refuse, false, false},
      {"refused, then a receive", [&](ResultChannel& ch) { fill_then_refuse(ch), receive(ch); }, false, true},
      {"refused, a receive, the signal taken",
       [&](ResultChannel& ch) { fill_then_refuse(ch), receive(ch), ch.take_room_signal(); }, false, false},
      {"taken, offered again and refused, then a receive",
       [&](ResultChannel& ch) {
         fill_then_refuse(ch), receive(ch), ch.take_room_signal();
         fill_then_refuse(ch), receive(ch);
       },
       false, true},
      {"refused and room made before the descriptor existed",
       [&](ResultChannel& ch) { fill_then_refuse(ch), receive(ch); }, true, true},
      {"refused before the descriptor existed, still full", fill_then_refuse, true, false},
      {"closed", [](ResultChannel& ch) { ch.close(); }, false, true},
      {"closed, the signal taken", [](ResultChannel& ch) { ch.close(), ch.take_room_signal(); }, false, true},
      {"closed before the descriptor existed", [](ResultChannel& ch) { ch.close(); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultChannel channel(1);
    if (!c.made_after_steps) {
      ASSERT_GE(channel.room_fd(), 0);
    }
    c.steps(channel);
    const int fd = channel.room_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(channel.room_fd(), fd);  // one descriptor for the channel's life
    EXPECT_EQ(readable(fd), c.readable);
  }
}

TEST(ResultChannel, ASendAfterCloseNeverWaits) {
  ResultChannel channel(1);
  channel.send(success("a"));
  channel.close();
  EXPECT_EQ(channel.send(success("b")), SendResult::Closed);
  // What was queued before the close can still be taken, without waiting.
  EXPECT_EQ(ids_of(channel.recv_batch(20s)), (std::vector<std::string>{"a"}));
}

// Senders outnumbering the room: every result arrives exactly once and no batch exceeds the room.
TEST(ResultChannel, ManySendersThroughASmallChannelLoseNothing) {
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  ResultChannel channel(3);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&channel, s] {
      for (int i = 0; i < kEach; ++i) channel.send(success(std::to_string(s * kEach + i)));
    });
  }
  std::vector<int> seen(kSenders * kEach, 0);
  int received = 0;
  while (received < kSenders * kEach) {
    auto batch = channel.recv_batch(20s);
    ASSERT_FALSE(batch.empty());
    EXPECT_LE(batch.size(), 3u);
    for (const JobResult& r : batch) ++seen[std::stoi(result_job_id(r))];
    received += static_cast<int>(batch.size());
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kSenders * kEach);
}

}  // namespace
}  // namespace tarvok::testing
