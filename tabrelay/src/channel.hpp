// The queues that join tabrelay's tasks: first-in-first-out channels of
// texts with any number of senders and one receiver, bounded or unbounded,
// in count and, for texts, in bytes.
//
// Senders may be coroutines on any strand (send waits for room) or plain
// threads (send_blocking). The receiver is one coroutine; it waits through a
// Signal, which it may share with other sources it watches at the same time.
// A channel closes for senders when its receiver is gone or when a sender
// calls close(); it closes for the receiver once every sender is gone (or
// close() was called) and nothing is left in it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tabrelay {

namespace asio = boost::asio;

// Wakes one coroutine that runs on the signal's executor (a strand).
// notify() may be called from any thread; a notification that comes while
// nobody waits is kept for the next wait(). Wake-ups may be spurious:
// waiters look again at what they wait for.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  explicit Signal(asio::any_io_executor executor) : timer_(std::move(executor)) {}

  static std::shared_ptr<Signal> create(asio::any_io_executor executor) {
    return std::make_shared<Signal>(std::move(executor));
  }

  void notify() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->pending_ = true;
      self->timer_.cancel();
    });
  }

  // Owner strand only.
  asio::awaitable<void> wait() {
    if (!pending_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;  // owner strand only
};

enum class TryRecv { Value, Empty, Closed };

template <class T>
class Channel {
  struct State {
    std::mutex mutex;  // guards everything below
    std::deque<T> items;
    std::size_t capacity = 0;   // 0: unbounded
    std::size_t max_bytes = 0;  // 0: unbounded
    std::size_t bytes = 0;      // of the items, when T has a size()
    std::size_t senders = 0;
    bool receiver_gone = false;
    bool closed = false;
    std::shared_ptr<Signal> receiver_signal;
    std::vector<std::shared_ptr<Signal>> waiting_senders;
    std::condition_variable room;

    bool closed_for_senders() const { return receiver_gone || closed; }
    // No room for one more item of `weight` bytes. An empty channel takes an
    // item of any size, so one large item never waits for good.
    bool full(std::size_t weight) const {
      if (capacity != 0 && items.size() >= capacity) return true;
      return max_bytes != 0 && !items.empty() && bytes + weight > max_bytes;
    }
    static std::size_t weight_of(const T& value) {
      if constexpr (requires { value.size(); }) {
        return value.size();
      } else {
        return 0;
      }
    }
    void clear() {
      items.clear();
      bytes = 0;
    }

    // Called with the mutex held.
    void wake_receiver() {
      if (receiver_signal) receiver_signal->notify();
    }
    void wake_senders() {
      for (auto& s : waiting_senders) s->notify();
      waiting_senders.clear();
      room.notify_all();
    }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // Puts `value` in the channel unless it is full or closed.
    bool try_send(T value) {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (state_->closed_for_senders() || state_->full(State::weight_of(value))) return false;
      push(std::move(value));
      return true;
    }

    // Waits for room, blocking the calling thread. False when closed.
    bool send_blocking(T value) {
      if (!state_) return false;
      std::unique_lock lock(state_->mutex);
      const std::size_t weight = State::weight_of(value);
      state_->room.wait(lock,
                        [&] { return state_->closed_for_senders() || !state_->full(weight); });
      if (state_->closed_for_senders()) return false;
      push(std::move(value));
      return true;
    }

    // Waits for room in the calling coroutine. False when closed.
    asio::awaitable<bool> send(T value) {
      if (!state_) co_return false;
      std::shared_ptr<Signal> signal;
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          if (state_->closed_for_senders()) co_return false;
          if (!state_->full(State::weight_of(value))) {
            push(std::move(value));
            co_return true;
          }
          if (signal) state_->waiting_senders.push_back(signal);
        }
        // Full: wait for room, registered as a waiting sender.
        if (signal) {
          co_await signal->wait();
        } else {
          signal = Signal::create(co_await asio::this_coro::executor);
        }
      }
    }

    // True once the receiver is gone or a sender closed the channel.
    bool closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->closed_for_senders();
    }

    // Closes the channel for every sender; what is in it stays for the
    // receiver.
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->wake_senders();
      state_->wake_receiver();
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_receiver();
      }
      // Outside the lock: this may be the last reference to the state and
      // its mutex.
      state_.reset();
    }
    // With the mutex held.
    void push(T value) {
      state_->bytes += State::weight_of(value);
      state_->items.push_back(std::move(value));
      state_->wake_receiver();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      drop();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { drop(); }

    // The signal that is notified whenever a value arrives or the channel
    // closes; the receiving coroutine waits on it.
    void watch(std::shared_ptr<Signal> signal) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_signal = std::move(signal);
    }

    TryRecv try_recv(T& out) {
      std::lock_guard lock(state_->mutex);
      if (!state_->items.empty()) {
        out = std::move(state_->items.front());
        state_->items.pop_front();
        state_->bytes -= State::weight_of(out);
        state_->wake_senders();
        return TryRecv::Value;
      }
      return state_->senders == 0 || state_->closed ? TryRecv::Closed : TryRecv::Empty;
    }

    // Waits for the next value; none once the channel is closed and empty.
    // Watches a signal of the calling coroutine's strand unless one is set.
    asio::awaitable<std::optional<T>> recv() {
      if (!signal()) watch(Signal::create(co_await asio::this_coro::executor));
      T value;
      for (;;) {
        switch (try_recv(value)) {
          case TryRecv::Value:
            co_return std::optional<T>(std::move(value));
          case TryRecv::Closed:
            co_return std::nullopt;
          case TryRecv::Empty:
            co_await signal()->wait();
        }
      }
    }

    // Takes and drops everything waiting in the channel.
    void discard() {
      std::lock_guard lock(state_->mutex);
      state_->clear();
      state_->wake_senders();
    }

   private:
    std::shared_ptr<Signal> signal() {
      std::lock_guard lock(state_->mutex);
      return state_->receiver_signal;
    }
    void drop() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->clear();
        state_->wake_senders();
      }
      state_.reset();  // outside the lock, as in Sender::release
    }

    std::shared_ptr<State> state_;
  };

  // A capacity or a byte bound of 0 leaves that side unbounded.
  static std::pair<Sender, Receiver> make(std::size_t capacity, std::size_t max_bytes = 0) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    state->max_bytes = max_bytes;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tabrelay
