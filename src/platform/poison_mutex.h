#pragma once
// A mutex around a value that marks itself poisoned when a holder unwinds with an
// exception while holding it. Callers decide what a poisoned lock means to them.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vr {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_),
          poisoned_at_lock_(other.poisoned_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // True when an earlier holder unwound while holding the lock.
    bool poisoned() const { return poisoned_at_lock_; }
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner),
          lock_(std::move(lock)),
          uncaught_(std::uncaught_exceptions()),
          poisoned_at_lock_(owner->poisoned_.load(std::memory_order_acquire)) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
    bool poisoned_at_lock_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  Guard lock() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }

  // Never waits: nothing when the lock is held elsewhere.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(this, std::move(l));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // For tests and for holders that unwind by other means.
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace vr
