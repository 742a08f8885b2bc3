#pragma once
// A bounded single-consumer channel: producers never block (try_send), the consumer can block.
// Dropping the sender closes the channel; the receiver still takes what is queued and then sees
// the end. Dropping the receiver discards what is queued and makes later sends fail as Closed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvok {

enum class SendResult : std::uint8_t { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { close(); }

  // True once the receiver is gone: every later send would fail as Closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

  SendResult try_send(T value) {
    if (!state_) return SendResult::Closed;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return SendResult::Closed;
      if (state_->items.size() >= state_->capacity) return SendResult::Full;
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return SendResult::Sent;
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_alive = false;
    }
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // Discards what is queued; later sends fail as Closed.
  void close() {
    if (!state_) return;
    std::deque<T> discarded;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      discarded.swap(state_->items);
    }
    state_.reset();
  }

  // Blocks until a value arrives; nullopt once the sender is gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mu);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || !state_->sender_alive; });
    return pop_locked();
  }

  // Blocks until a value arrives, the sender is gone with nothing left (Closed), or `deadline`
  // passes (TimedOut); `value` is set only for Received.
  enum class Wait : std::uint8_t { Received, TimedOut, Closed };
  template <class Clock, class Duration>
  Wait recv_until(const std::chrono::time_point<Clock, Duration>& deadline, std::optional<T>& value) {
    std::unique_lock lock(state_->mu);
    const bool woke =
        state_->ready.wait_until(lock, deadline, [&] { return !state_->items.empty() || !state_->sender_alive; });
    if (!woke) return Wait::TimedOut;
    value = pop_locked();
    return value ? Wait::Received : Wait::Closed;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mu);
    return pop_locked();
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace tarvok
