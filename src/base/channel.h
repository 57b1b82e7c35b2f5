// Multi-producer, multi-consumer channels: bounded (a capacity of 0 makes a
// rendezvous, where a send completes only when a receiver takes the value),
// unbounded, and periodic tick channels; `Select` waits on several receivers
// at once.
//
// Ends are counted: when every Sender is gone, receivers drain what is queued
// and then see the channel disconnected; when every Receiver is gone, sends
// fail. close() on either end disconnects the channel at once for senders
// (queued values can still be received) and wakes every blocked sender,
// receiver and select. A failed send drops its value. All operations are safe
// from any thread; an end may be copied to share it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tembic {

enum class SendStatus { Ok, Full, Disconnected };
enum class RecvStatus { Ok, Empty, Disconnected, Timeout };

using TickInstant = std::chrono::steady_clock::time_point;

namespace channel_detail {

// One blocked Select: channels notify it when their state changes.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;
  void notify() {
    {
      std::lock_guard lock(mu);
      notified = true;
    }
    cv.notify_all();
  }
};

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(std::chrono::steady_clock::duration interval)
    requires std::is_same_v<T, TickInstant>
      : capacity_(1), interval_(interval), next_tick_(std::chrono::steady_clock::now() + interval) {}

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  void drop_sender() {
    std::unique_lock lock(mu_);
    if (--senders_ == 0) wake_all(lock);
  }
  void drop_receiver() {
    std::unique_lock lock(mu_);
    if (--receivers_ == 0) wake_all(lock);
  }
  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    wake_all(lock);
  }

  SendStatus send(T value, bool block) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) return send_rendezvous(lock, std::move(value), block);
    while (true) {
      if (send_closed()) return SendStatus::Disconnected;
      if (queue_.size() < capacity_) break;
      if (!block) return SendStatus::Full;
      not_full_.wait(lock);
    }
    queue_.push_back({++pushed_, std::move(value)});
    not_empty_.notify_one();
    notify_selectors(lock);
    return SendStatus::Ok;
  }

  // Takes a value; waits until `deadline` when `block` (max() waits for ever).
  RecvStatus recv(std::optional<T>& out, bool block, TickInstant deadline) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    if (capacity_ == 0) not_full_.notify_all();  // a rendezvous sender may now hand over
    RecvStatus status;
    while (true) {
      status = try_take(out);
      if (status != RecvStatus::Empty || !block) break;
      TickInstant until = deadline;
      if (interval_) until = std::min(until, next_tick_);
      if (until == TickInstant::max()) {
        not_empty_.wait(lock);
      } else if (not_empty_.wait_until(lock, until) == std::cv_status::timeout &&
                 std::chrono::steady_clock::now() >= deadline) {
        status = try_take(out);
        if (status == RecvStatus::Empty) status = RecvStatus::Timeout;
        break;
      }
    }
    --waiting_receivers_;
    return status;
  }

  // Select support: the next tick.
  std::optional<TickInstant> tick_deadline() {
    std::lock_guard lock(mu_);
    if (!interval_) return std::nullopt;
    return next_tick_;
  }
  void attach(SelectWaiter* w) {
    std::lock_guard lock(mu_);
    selectors_.push_back(w);
    ++waiting_receivers_;
    if (capacity_ == 0) not_full_.notify_all();
  }
  void detach(SelectWaiter* w) {
    std::lock_guard lock(mu_);
    selectors_.erase(std::find(selectors_.begin(), selectors_.end(), w));
    --waiting_receivers_;
  }

  size_t len() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Slot {
    uint64_t ticket;
    T value;
  };

  bool send_closed() const { return closed_ || receivers_ == 0; }

  SendStatus send_rendezvous(std::unique_lock<std::mutex>& lock, T value, bool block) {
    // Hand over only to a receiver that is waiting and not already served.
    while (true) {
      if (send_closed()) return SendStatus::Disconnected;
      if (waiting_receivers_ > queue_.size()) break;
      if (!block) return SendStatus::Full;
      not_full_.wait(lock);
    }
    uint64_t ticket = ++pushed_;
    queue_.push_back({ticket, std::move(value)});
    not_empty_.notify_all();
    notify_selectors(lock);
    if (!block) return SendStatus::Ok;
    not_full_.wait(lock, [&] { return popped_ >= ticket || send_closed(); });
    if (popped_ >= ticket) return SendStatus::Ok;
    // Nobody will take it: withdraw the value.
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Slot& s) { return s.ticket == ticket; });
    if (it != queue_.end()) {
      queue_.erase(it);
      return SendStatus::Disconnected;
    }
    return SendStatus::Ok;
  }

  RecvStatus try_take(std::optional<T>& out) {
    if constexpr (std::is_same_v<T, TickInstant>) {
      if (interval_) {
        auto now = std::chrono::steady_clock::now();
        if (now < next_tick_) return RecvStatus::Empty;
        out = now;
        next_tick_ += *interval_;
        if (next_tick_ <= now) next_tick_ = now + *interval_;
        return RecvStatus::Ok;
      }
    }
    if (!queue_.empty()) {
      out = std::move(queue_.front().value);
      popped_ = std::max(popped_, queue_.front().ticket);
      queue_.pop_front();
      if (capacity_ == 0) not_full_.notify_all();
      else not_full_.notify_one();
      return RecvStatus::Ok;
    }
    if (senders_ == 0 || closed_) return RecvStatus::Disconnected;
    return RecvStatus::Empty;
  }

  void wake_all(std::unique_lock<std::mutex>& lock) {
    not_full_.notify_all();
    not_empty_.notify_all();
    notify_selectors(lock);
  }
  void notify_selectors(std::unique_lock<std::mutex>&) {
    for (SelectWaiter* w : selectors_) w->notify();
  }

  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Slot> queue_;
  size_t capacity_;
  size_t senders_ = 0;
  size_t receivers_ = 0;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  std::vector<SelectWaiter*> selectors_;
  std::optional<std::chrono::steady_clock::duration> interval_;
  TickInstant next_tick_{};
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : chan_(o.chan_) {
    if (chan_) chan_->add_sender();
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(chan_, o.chan_);
    return *this;
  }
  ~Sender() { reset(); }

  // Blocks while the channel is full (for a rendezvous: until a receiver
  // has taken the value). Disconnected when no receiver is left or closed.
  SendStatus send(T value) const { return chan_ ? chan_->send(std::move(value), true) : SendStatus::Disconnected; }
  // Never blocks: Full when there is no room (or no waiting receiver).
  SendStatus try_send(T value) const {
    return chan_ ? chan_->send(std::move(value), false) : SendStatus::Disconnected;
  }
  void close() const {
    if (chan_) chan_->close();
  }
  // Gives up this end now (as destruction would).
  void reset() {
    if (chan_) chan_->drop_sender();
    chan_.reset();
  }
  explicit operator bool() const { return chan_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Sender(std::shared_ptr<channel_detail::Chan<T>> c) : chan_(std::move(c)) { chan_->add_sender(); }
  std::shared_ptr<channel_detail::Chan<T>> chan_;
};

class Select;

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : chan_(o.chan_) {
    if (chan_) chan_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(chan_, o.chan_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks for a value; nothing once the channel is disconnected and empty.
  std::optional<T> recv() const {
    std::optional<T> out;
    if (chan_) chan_->recv(out, true, TickInstant::max());
    return out;
  }
  // Ok (value in `out`), Empty or Disconnected, without blocking.
  RecvStatus try_recv(std::optional<T>& out) const {
    return chan_ ? chan_->recv(out, false, TickInstant::max()) : RecvStatus::Disconnected;
  }
  // Ok, Disconnected, or Timeout when `deadline` passes first.
  RecvStatus recv_until(std::optional<T>& out, TickInstant deadline) const {
    return chan_ ? chan_->recv(out, true, deadline) : RecvStatus::Disconnected;
  }
  size_t len() const { return chan_ ? chan_->len() : 0; }
  void close() const {
    if (chan_) chan_->close();
  }
  void reset() {
    if (chan_) chan_->drop_receiver();
    chan_.reset();
  }
  explicit operator bool() const { return chan_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  friend Receiver<TickInstant> tick(std::chrono::steady_clock::duration);
  friend class Select;
  explicit Receiver(std::shared_ptr<channel_detail::Chan<T>> c) : chan_(std::move(c)) { chan_->add_receiver(); }
  std::shared_ptr<channel_detail::Chan<T>> chan_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto c = std::make_shared<channel_detail::Chan<T>>(capacity);
  return {Sender<T>(c), Receiver<T>(c)};
}

// A channel holding at most `capacity` values; 0 makes a rendezvous channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  return make_channel<T>(capacity);
}

// A channel without a bound: sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(std::numeric_limits<size_t>::max());
}

// A receiver that yields the current time once per `interval`, the first
// one `interval` after creation. Ticks not taken in time are not queued up.
inline Receiver<TickInstant> tick(std::chrono::steady_clock::duration interval) {
  return Receiver<TickInstant>(std::make_shared<channel_detail::Chan<TickInstant>>(interval));
}

// Waits on several receivers and receives from the first that is ready (in
// the order they were added when several are). Each receiver comes with a
// handler that gets the value, or nothing when that channel is disconnected.
class Select {
 public:
  template <class T>
  size_t recv(const Receiver<T>& r, std::function<void(std::optional<T>)> handler) {
    auto chan = r.chan_;
    Op op;
    op.try_fire = [chan, handler = std::move(handler)]() {
      if (!chan) {
        handler(std::nullopt);
        return true;
      }
      std::optional<T> v;
      RecvStatus s = chan->recv(v, false, TickInstant::max());
      if (s == RecvStatus::Empty) return false;
      handler(std::move(v));
      return true;
    };
    if (chan) {
      op.attach = [chan](channel_detail::SelectWaiter* w) { chan->attach(w); };
      op.detach = [chan](channel_detail::SelectWaiter* w) { chan->detach(w); };
      op.deadline = [chan] { return chan->tick_deadline(); };
    }
    ops_.push_back(std::move(op));
    return ops_.size() - 1;
  }

  // Runs one ready handler and returns its index; blocks until one is ready.
  size_t wait() { return *wait_until(TickInstant::max()); }
  // As wait(), or nothing when `deadline` passes first.
  std::optional<size_t> wait_until(TickInstant deadline);
  // Runs a ready handler if there is one, without blocking.
  std::optional<size_t> try_once() {
    for (size_t i = 0; i < ops_.size(); ++i) {
      if (ops_[i].try_fire()) return i;
    }
    return std::nullopt;
  }

 private:
  struct Op {
    std::function<bool()> try_fire;
    std::function<void(channel_detail::SelectWaiter*)> attach;
    std::function<void(channel_detail::SelectWaiter*)> detach;
    std::function<std::optional<TickInstant>()> deadline;
  };
  std::vector<Op> ops_;
};

inline std::optional<size_t> Select::wait_until(TickInstant deadline) {
  while (true) {
    if (auto i = try_once()) return i;
    channel_detail::SelectWaiter waiter;
    for (auto& op : ops_) {
      if (op.attach) op.attach(&waiter);
    }
    // Re-check after attaching so that no wake-up between the two is lost.
    std::optional<size_t> fired = try_once();
    if (!fired) {
      TickInstant until = deadline;
      for (auto& op : ops_) {
        if (op.deadline) {
          if (auto d = op.deadline()) until = std::min(until, *d);
        }
      }
      std::unique_lock lock(waiter.mu);
      if (until == TickInstant::max()) {
        waiter.cv.wait(lock, [&] { return waiter.notified; });
      } else {
        waiter.cv.wait_until(lock, until, [&] { return waiter.notified; });
      }
    }
    for (auto& op : ops_) {
      if (op.detach) op.detach(&waiter);
    }
    if (fired) return fired;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (auto i = try_once()) return i;
      return std::nullopt;
    }
  }
}

}  // namespace tembic
