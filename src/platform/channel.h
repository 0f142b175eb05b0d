#pragma once
// Channels between threads:
//  - unbounded multi-producer single-consumer (`channel<T>()`): send never waits;
//    the receiver sees "disconnected" once every sender is gone and the queue is empty;
//  - bounded (`bounded_channel<T>(n)`): try_send refuses when full;
//  - one-shot (`oneshot<T>()`): one value, or "disconnected" when the sender is
//    dropped without sending.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vr {

enum class RecvStatus { kValue, kEmpty, kTimeout, kDisconnected };
enum class SendStatus { kSent, kFull, kDisconnected };

namespace detail {

// A first-in first-out queue over one circular array that only grows (doubling) when
// full, so a queue that stays within its high-water mark never allocates.
template <class T>
class RingQueue {
 public:
  explicit RingQueue(size_t initial = 0) { slots_.resize(initial); }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return *slots_[head_]; }
  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void swap(RingQueue& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 16 : 2 * slots_.size());
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

template <class T>
struct ChannelCore {
  ChannelCore(size_t cap, size_t reserve = 0)
      : queue(cap != 0 ? std::min<size_t>(cap, 1024) : reserve), capacity(cap) {}
  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  RingQueue<T> queue;
  size_t capacity;  // 0 = unbounded
  size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard<std::mutex> l(core_->mu);
      ++core_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    release();
    core_ = std::move(o.core_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Never waits on an unbounded channel; waits for room on a bounded one.
  // False when the receiver is gone (the value is dropped).
  bool send(T value) {
    if (!core_) return false;
    std::unique_lock<std::mutex> l(core_->mu);
    if (core_->capacity != 0) {
      core_->writable.wait(l, [&] {
        return !core_->receiver_alive || core_->queue.size() < core_->capacity;
      });
    }
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(value));
    l.unlock();
    core_->readable.notify_one();
    return true;
  }

  // Never waits. On a full bounded channel the value is not sent.
  SendStatus try_send(T value) {
    if (!core_) return SendStatus::kDisconnected;
    std::unique_lock<std::mutex> l(core_->mu);
    if (!core_->receiver_alive) return SendStatus::kDisconnected;
    if (core_->capacity != 0 && core_->queue.size() >= core_->capacity) return SendStatus::kFull;
    core_->queue.push_back(std::move(value));
    l.unlock();
    core_->readable.notify_one();
    return SendStatus::kSent;
  }

  void reset() { release(); }

 private:
  void release() {
    if (!core_) return;
    {
      std::lock_guard<std::mutex> l(core_->mu);
      --core_->senders;
    }
    core_->readable.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for a value; nothing once all senders are gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> l(core_->mu);
    core_->readable.wait(l, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop(l);
  }

  RecvStatus try_recv(std::optional<T>& out) {
    std::unique_lock<std::mutex> l(core_->mu);
    if (core_->queue.empty()) return core_->senders == 0 ? RecvStatus::kDisconnected : RecvStatus::kEmpty;
    out = pop(l);
    return RecvStatus::kValue;
  }

  template <class Clock, class Dur>
  RecvStatus recv_until(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    std::unique_lock<std::mutex> l(core_->mu);
    bool ready = core_->readable.wait_until(
        l, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!ready) return RecvStatus::kTimeout;
    if (core_->queue.empty()) return RecvStatus::kDisconnected;
    out = pop(l);
    return RecvStatus::kValue;
  }

  size_t pending() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->queue.size();
  }

  // Drops queued values and makes later sends fail.
  void close() {
    if (!core_) return;
    detail::RingQueue<T> dropped;
    {
      std::lock_guard<std::mutex> l(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_->writable.notify_all();
    core_.reset();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>& l) {
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    bool bounded = core_->capacity != 0;
    l.unlock();
    if (bounded) core_->writable.notify_one();
    return v;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// `reserve`: room made at creation, so that up to that many queued values never
// allocate.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t reserve = 0) {
  auto core = std::make_shared<detail::ChannelCore<T>>(0, reserve);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// One value, once.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> s) : s_(std::move(s)) {}
  // False when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!s_) return false;
    bool ok = s_.send(std::move(value));
    s_.reset();
    return ok;
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  Sender<T> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> r) : r_(std::move(r)) {}
  std::optional<T> recv() { return r_.recv(); }
  RecvStatus try_recv(std::optional<T>& out) { return r_.try_recv(out); }
  template <class Clock, class Dur>
  RecvStatus recv_until(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    return r_.recv_until(deadline, out);
  }

 private:
  Receiver<T> r_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [s, r] = channel<T>();
  return {OneshotSender<T>(std::move(s)), OneshotReceiver<T>(std::move(r))};
}

}  // namespace vr
