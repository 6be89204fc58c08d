#pragma once
// Channels between threads and Asio coroutines.
//
// `make_channel<T>()`: unbounded, many senders, one receiver. Sending never blocks and works from
// any thread; the receiver awaits values in a coroutine. When every sender is gone the receiver
// drains what is queued and then learns that the channel is closed; when the receiver is gone,
// sends are refused (the value is dropped). A closed channel is never an error, only an answer.
//
// `make_oneshot<T>()`: one value, sent at most once, kept for every reader. A receiver can look
// at it without waiting, await it in a coroutine (cancellable, so it can be raced against a
// timer), or block a plain thread on it with a time limit. Dropping the sender unsent closes it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::platform {

namespace detail {

// One suspended receiver, type-erased (this Asio has no any_completion_handler).
template <class T>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Hands the result to the receiver through its own executor; never runs it inline.
  virtual void complete(std::optional<T> value) = 0;
};

template <class T, class Handler>
class HandlerWaiter final : public Waiter<T> {
 public:
  explicit HandlerWaiter(Handler handler)
      : work_(asio::make_work_guard(asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  void complete(std::optional<T> value) override {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), value = std::move(value),
                          work = std::move(work_)]() mutable { handler(std::move(value)); });
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

// The suspended receivers of one channel, each with an id so that a cancellation finds its own.
template <class T>
struct WaiterList {
  struct Entry {
    std::uint64_t id;
    std::unique_ptr<Waiter<T>> waiter;
  };
  std::vector<Entry> entries;
  std::uint64_t next_id = 0;

  std::uint64_t add(std::unique_ptr<Waiter<T>> waiter) {
    entries.push_back({next_id, std::move(waiter)});
    return next_id++;
  }
  std::unique_ptr<Waiter<T>> take(std::uint64_t id) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->id != id) continue;
      auto waiter = std::move(it->waiter);
      entries.erase(it);
      return waiter;
    }
    return nullptr;
  }
  std::unique_ptr<Waiter<T>> take_first() {
    if (entries.empty()) return nullptr;
    auto waiter = std::move(entries.front().waiter);
    entries.erase(entries.begin());
    return waiter;
  }
  std::vector<Entry> take_all() { return std::exchange(entries, {}); }
};

// Parks `handler` in the state's waiter list and lets a cancellation (for example the losing
// side of `a || b`) take it out again and complete it with nothing. Everything happens under
// the state's lock: once it is released, a sender may complete the handler and the awaiting
// coroutine may run on, taking the initiation's storage (and the slot) with it.
template <class T, class State, class Handler>
void park(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& lock,
          Handler handler) {
  const auto id = state->waiters.next_id;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    std::weak_ptr<State> weak = state;
    // A cancellation that comes now waits for the lock, and then finds the waiter added below.
    slot.assign([weak, id](asio::cancellation_type) {
      auto s = weak.lock();
      if (!s) return;
      std::unique_ptr<Waiter<T>> waiter;
      {
        std::lock_guard guard(s->mutex);
        waiter = s->waiters.take(id);
      }
      if (waiter) waiter->complete(std::nullopt);
    });
  }
  state->waiters.add(std::make_unique<HandlerWaiter<T, Handler>>(std::move(handler)));
  lock.unlock();
}

// Completes the handler at once with what `take_ready` finds in the state (an engaged optional,
// taken under the state's lock), or parks it until a sender settles it. A missing state reads as
// a closed channel. The handler is never run inline.
template <class T, class State, class Handler, class TakeReady>
void complete_or_park(const std::shared_ptr<State>& state, Handler handler,
                      TakeReady take_ready) {
  if (!state) {
    HandlerWaiter<T, Handler>(std::move(handler)).complete(std::nullopt);
    return;
  }
  std::unique_lock lock(state->mutex);
  auto ready = take_ready(*state);
  if (!ready) {
    park<T>(state, lock, std::move(handler));
    return;
  }
  lock.unlock();
  HandlerWaiter<T, Handler>(std::move(handler)).complete(std::move(*ready));
}

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
  WaiterList<T> waiters;
};

// Closes the channel when the last copy of a sender goes away.
template <class T>
struct SenderLife {
  std::shared_ptr<ChannelState<T>> state;
  explicit SenderLife(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  ~SenderLife() {
    std::unique_ptr<Waiter<T>> waiter;
    {
      std::lock_guard guard(state->mutex);
      state->senders_gone = true;
      if (state->queue.empty()) waiter = state->waiters.take_first();
    }
    if (waiter) waiter->complete(std::nullopt);
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

// The sending end of an unbounded channel. Copies share the channel; the last copy to go closes it.
template <class T>
class Sender {
 public:
  Sender() = default;

  // Queues `value`, or drops it when the receiver is gone (then the answer is false).
  bool send(T value) const {
    if (!life_) return false;
    auto& state = *life_->state;
    std::unique_ptr<detail::Waiter<T>> waiter;
    {
      std::lock_guard guard(state.mutex);
      if (state.receiver_gone) return false;
      waiter = state.waiters.take_first();
      if (!waiter) {
        state.queue.push_back(std::move(value));
        return true;
      }
    }
    waiter->complete(std::move(value));
    return true;
  }

  bool is_closed() const {
    if (!life_) return true;
    std::lock_guard guard(life_->state->mutex);
    return life_->state->receiver_gone;
  }

  // Lets go of this copy early.
  void reset() { life_.reset(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  friend class WeakSender<T>;
  explicit Sender(std::shared_ptr<detail::SenderLife<T>> life) : life_(std::move(life)) {}
  std::shared_ptr<detail::SenderLife<T>> life_;
};

// A sending end that does not keep the channel open, for the receiving task's own use (its
// timers, say). With a plain Sender such a task holds its own channel, and so itself, open for
// ever: once the runtime goes, its parked receive is never completed and its frame never freed.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(const Sender<T>& sender) : life_(sender.life_) {}

  // A Sender while some Sender is still there, else one whose sends are refused.
  Sender<T> lock() const { return Sender<T>(life_.lock()); }
  bool send(T value) const { return lock().send(std::move(value)); }

 private:
  std::weak_ptr<detail::SenderLife<T>> life_;
};

// The one receiving end of an unbounded channel. Move-only; dropping it refuses later sends.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or none once every sender is gone and the queue is empty.
  template <class Token = asio::use_awaitable_t<>>
  auto async_receive(Token token = {}) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [state = state_](auto handler) {
          detail::complete_or_park<T>(
              state, std::move(handler),
              [](detail::ChannelState<T>& st) -> std::optional<std::optional<T>> {
                if (!st.queue.empty()) {
                  std::optional<std::optional<T>> value(std::in_place,
                                                        std::move(st.queue.front()));
                  st.queue.pop_front();
                  return value;
                }
                if (st.senders_gone) return std::optional<std::optional<T>>(std::in_place);
                return std::nullopt;
              });
        },
        token);
  }

  asio::awaitable<std::optional<T>> receive() { return async_receive(asio::use_awaitable); }

  // A queued value without waiting.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard guard(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard guard(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);  // destroyed outside the lock: a value may own a reply end
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(std::make_shared<detail::SenderLife<T>>(state)), Receiver<T>(state)};
}

// ----------------------------------------------------------------------------------------------
// One-shot channel.

namespace detail {

template <class T>
struct OnceState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool closed = false;  // the sender went away without sending
  WaiterList<T> waiters;

  // Wakes every reader with `result`.
  void settle(std::unique_lock<std::mutex>& lock, const std::optional<T>& result) {
    auto parked = waiters.take_all();
    lock.unlock();
    changed.notify_all();
    for (auto& entry : parked) entry.waiter->complete(result);
  }
};

}  // namespace detail

template <class T>
class OnceReceiver;

// Sends the one value. Move-only; dropped unsent, it closes the channel.
template <class T>
class OnceSender {
 public:
  OnceSender() = default;
  OnceSender(OnceSender&&) noexcept = default;
  OnceSender& operator=(OnceSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OnceSender(const OnceSender&) = delete;
  OnceSender& operator=(const OnceSender&) = delete;
  ~OnceSender() { drop(); }

  // Sends `value`; a second send, or one on an empty sender, does nothing.
  void send(T value) {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->value.emplace(std::move(value));
    const std::optional<T> result = state->value;
    state->settle(lock, result);
  }

  bool is_empty() const { return !state_; }

 private:
  template <class U>
  friend std::pair<OnceSender<U>, OnceReceiver<U>> make_oneshot();
  explicit OnceSender(std::shared_ptr<detail::OnceState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->closed = true;
    state->settle(lock, std::nullopt);
  }

  std::shared_ptr<detail::OnceState<T>> state_;
};

// Reads the one value. Copies read the same value.
template <class T>
class OnceReceiver {
 public:
  OnceReceiver() = default;

  // The value when it has been sent, without waiting.
  std::optional<T> peek() const {
    if (!state_) return std::nullopt;
    std::lock_guard guard(state_->mutex);
    return state_->value;
  }

  // True once the value is there or the sender went away without it.
  bool settled() const {
    if (!state_) return true;
    std::lock_guard guard(state_->mutex);
    return state_->value.has_value() || state_->closed;
  }

  // The value, or none when the sender went away without it (or the wait was cancelled).
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token token = {}) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [state = state_](auto handler) {
          detail::complete_or_park<T>(
              state, std::move(handler),
              [](detail::OnceState<T>& st) -> std::optional<std::optional<T>> {
                if (st.value || st.closed) return std::optional<std::optional<T>>(st.value);
                return std::nullopt;
              });
        },
        token);
  }

  asio::awaitable<std::optional<T>> wait() { return async_wait(asio::use_awaitable); }

  // Blocks a plain thread (never a runtime thread) until the value arrives, the sender goes
  // away, or `limit` has passed on the monotonic clock. None unless the value arrived.
  std::optional<T> wait_for(std::chrono::nanoseconds limit) const {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit,
                             [&] { return state_->value.has_value() || state_->closed; });
    return state_->value;
  }

 private:
  template <class U>
  friend std::pair<OnceSender<U>, OnceReceiver<U>> make_oneshot();
  explicit OnceReceiver(std::shared_ptr<detail::OnceState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OnceState<T>> state_;
};

template <class T>
std::pair<OnceSender<T>, OnceReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OnceState<T>>();
  return {OnceSender<T>(state), OnceReceiver<T>(state)};
}

}  // namespace bm::platform
