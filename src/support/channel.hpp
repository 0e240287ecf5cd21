// Channels between threads.
//
// channel<T>(): unbounded, many senders (copies of Sender), one receiver.
// A send fails once the receiver is gone; a receive tells a time-out apart
// from "every sender is gone".
//
// oneshot<T>(): one reply. Dropping the sender without sending wakes the
// receiver at once with Disconnected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tw {

enum class RecvStatus { Value, Timeout, Disconnected };

template <class T>
struct Recv {
  RecvStatus status;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Value; }
};

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;   // guarded by mutex
  int senders = 0;       // guarded by mutex
  bool receiver = true;  // guarded by mutex
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver) return false;
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
    state_->items.clear();
  }

  // Blocks for the next value; none once every sender is gone and the queue
  // is empty.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop(lock);
  }

  Recv<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return result(lock);
  }

  // Whether a value is queued (a later receive takes it at once).
  bool waiting() const {
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty();
  }

  Recv<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, deadline,
                             [&] { return !state_->items.empty() || state_->senders == 0; });
    return result(lock);
  }

  template <class Rep, class Period>
  Recv<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }
  Recv<T> result(std::unique_lock<std::mutex>& lock) {
    if (auto value = pop(lock)) return {RecvStatus::Value, std::move(value)};
    return {state_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout, std::nullopt};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// One reply: the sender is move-only and sends at most once.
template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  // False when the receiver is gone. The sender is spent either way.
  bool send(T value) {
    bool sent = inner_.send(std::move(value));
    inner_ = Sender<T>();
    return sent;
  }

 private:
  Sender<T> inner_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}
  std::optional<T> recv() { return inner_.recv(); }
  Recv<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    return inner_.recv_until(deadline);
  }
  Recv<T> try_recv() { return inner_.try_recv(); }

 private:
  Receiver<T> inner_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>();
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace tw
