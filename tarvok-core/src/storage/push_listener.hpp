#pragma once
// What wakes a scheduler besides its own timers: the in-process wake of an SQLite storage, or a
// channel of wake messages fed by a backend's listener task (each an optional due time in ms).
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "storage/process_state.hpp"
#include "util/bounded_channel.hpp"
#include "util/notify_signal.hpp"

namespace tarvok {

// Shares the storage's wake signal and wake state; no thread, no connection.
struct LocalPushListener {
  std::shared_ptr<NotifySignal> wake_signal;
  std::shared_ptr<WakeState> wake_state;
};

// A message without a time, or with one not after now, asks for a poll at once.
struct ChannelPushListener {
  ChannelReceiver<std::optional<std::int64_t>> messages;
  // What feeds the channel (a backend's listener task), stopped when the listener is dropped;
  // empty when nothing needs stopping.
  std::shared_ptr<void> feeder;
  // Rung by the feeder after each message it queues, so the run loop wakes for it at once; without
  // one the messages are taken when the loop wakes for another reason.
  std::shared_ptr<NotifySignal> ready;
};

using PushListener = std::variant<LocalPushListener, ChannelPushListener>;

}  // namespace tarvok
