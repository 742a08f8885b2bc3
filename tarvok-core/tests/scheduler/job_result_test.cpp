#include <gtest/gtest.h>

#include <thread>

#include "scheduler/job_result.hpp"

namespace tarvok::testing {
namespace {

TEST(ResultChannel, HandsOverEverythingQueuedInOneBatch) {
  ResultChannel channel;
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
  ResultChannel channel;
  std::thread sender([&] { channel.send(job_result::Slept{"s", "t", 5, 1, std::nullopt}); });
  // The wait bound is generous; the send ends it.
  auto batch = channel.recv_batch(std::chrono::seconds(20));
  sender.join();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(result_job_id(batch[0]), "s");
}

}  // namespace
}  // namespace tarvok::testing
