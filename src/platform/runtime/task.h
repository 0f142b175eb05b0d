/*
 * Implements the promise, the awaiters and the owning handle of a coroutine. Calling the coroutine
 * only builds its frame; awaiting the Task stores the awaiting handle in the promise and switches
 * into the body, and the final suspend point switches back. The result waits in the promise until
 * the awaiter takes it, so the Task must own the frame until then.
 */
#pragma once
// A lazy coroutine task. `Task<T>` starts when it is awaited (or handed to
// Runtime::spawn) and hands its value, or rethrows its exception, to the awaiter.
// Completion resumes the awaiter directly (symmetric transfer; a tail call in
// optimized builds).
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace vr::rt {

template <class T>
class Task;

namespace detail {

struct FinalAwaiter {
  // Not ready, so the finished coroutine stays suspended and its frame, with the result in it,
  // lives until the Task destroys it.
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    auto next = h.promise().continuation;
    // With no awaiter recorded, the no-op handle gives control back to whoever resumed the
    // coroutine.
    return next ? next : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
  void rethrow_if_failed() const {
    if (error) std::rethrow_exception(error);
  }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    // Comes first: after an exception `value` is empty and must not be dereferenced.
    rethrow_if_failed();
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() const { rethrow_if_failed(); }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(h_); }

  // Needs an rvalue, since take() moves the value out and a second await would find it moved from.
  // The Task must be valid(): the awaiter uses the handle unchecked and does not own it.
  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle h;
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        h.promise().continuation = awaiting;
        return h;
      }
      T await_resume() { return h.promise().take(); }
    };
    return Awaiter{h_};
  }

 private:
  void reset() noexcept {
    if (h_) h_.destroy();
    h_ = {};
  }
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
// A full specialization is an ordinary function, so defining it in a header needs inline.
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace vr::rt
