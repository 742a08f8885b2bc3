/*
 * Makes a connected socketpair, gives one end to the executor as its attach transport and wraps
 * the other as the scheduler's end, which writes scheduler frames and reads executor frames.
 */
#include "executor/link_pair.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>

namespace tarvok::testing {

void SchedulerEnd::send(const SchedulerMessage& message, std::span<const std::uint8_t> payload) {
  auto sent = write_scheduler_frame(writer, message, payload);
  ASSERT_TRUE(sent) << sent.error().display();
}

ExecutorFrame SchedulerEnd::next() {
  auto frame = read_wire_frame(reader);
  if (!frame) throw std::runtime_error("scheduler end: " + frame.error().display());
  return std::move(*frame);
}

ExecutorFrame SchedulerEnd::next_skipping_heartbeats() {
  while (true) {
    auto frame = next();
    if (!std::holds_alternative<executor_message::Heartbeat>(frame.message)) return frame;
  }
}

void SchedulerEnd::shutdown(int how) {
  ::shutdown(control.get(), how);
}

LinkPair link_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  UniqueFd executor(fds[0]);
  UniqueFd scheduler(fds[1]);
  EXPECT_TRUE(set_socket_timeout(scheduler.get(), SO_RCVTIMEO, std::chrono::seconds(10)));
  // The duplicates refer to the same socket, so the receive time-out set above also holds for the
  // reader. Reader, writer and control each own a descriptor, and the executor sees the end of the
  // stream once the three are closed or shutdown is called on one.
  UniqueFd reader(::dup(scheduler.get()));
  UniqueFd control(::dup(scheduler.get()));
  return LinkPair{AttachTransport(UnixAttachTransport{std::move(executor)}),
                  SchedulerEnd{fd_reader(std::move(reader)), fd_writer(std::move(scheduler)), std::move(control)}};
}

}  // namespace tarvok::testing
