#pragma once
// An executor transport over one end of a Unix socketpair, and the scheduler's end of it read and
// written on the test's thread (reads give up after 10 s, so a broken test fails instead of hanging).
#include <string>
#include <variant>

#include "link/attach_transport.hpp"
#include "link/frame.hpp"

namespace tarvok::testing {

struct SchedulerEnd {
  BufferedReader reader;
  BufferedWriter writer;
  UniqueFd control;  // a further descriptor of the same socket, for shutdown(2)

  void send(const SchedulerMessage& message, std::span<const std::uint8_t> payload = {});
  // The next frame from the executor; a read error fails the test.
  ExecutorFrame next();
  // The next frame that is no heartbeat.
  ExecutorFrame next_skipping_heartbeats();
  void shutdown(int how);
};

struct LinkPair {
  AttachTransport transport;
  SchedulerEnd scheduler;
};

LinkPair link_pair();

template <class T>
const T& frame_as(const ExecutorFrame& frame) {
  const T* m = std::get_if<T>(&frame.message);
  if (m == nullptr)
    throw std::runtime_error("unexpected frame " + std::string(executor_message_type_name(frame.message)));
  return *m;
}

}  // namespace tarvok::testing
