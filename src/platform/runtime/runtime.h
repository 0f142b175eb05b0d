#pragma once
// The async runtime of the command layer: a fixed pool of worker threads that run
// coroutine tasks, a blocking pool that grows a thread per concurrent blocking job
// (up to a bound), and timers that suspend a task without holding any thread.
//
//   rt.spawn(task());                                   // fire and forget
//   Result<int> r = co_await rt.spawn_blocking([] { return slow(); });
//   co_await rt.sleep(std::chrono::milliseconds(100));
//
// A blocking closure that throws (a FatalInternalError above all) gives an error
// result "blocking task ended by a fatal error: {what}"; one that never ran because the
// runtime shut down gives "blocking task was cancelled", and one for which no thread
// could be started "blocking task could not start: {os error}".
//
// Timers run on the system monotonic clock and a timer thread by default. With
// Options::manual_clock set there is no timer thread: the test moves the clock and
// calls fire_due_timers().
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/runtime/task.h"
#include "platform/threads.h"

namespace vr::rt {

inline constexpr const char* kBlockingCancelled = "blocking task was cancelled";

// The awaited result of a blocking closure returning T.
template <class T>
using BlockingResult = std::conditional_t<std::is_void_v<T>, Status, Result<T>>;

class Runtime {
 public:
  struct Options {
    size_t worker_threads = 0;  // 0: one per core
    size_t max_blocking_threads = 512;  // idle blocking threads are kept until shutdown
    const MonotonicClock* manual_clock = nullptr;
    ThreadSpawner* spawner = nullptr;  // default_spawner() when null
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // shutdown(), waits for every task (those spawned since included), then stops
  // the threads.
  ~Runtime();

  // Starts a task on the workers. An exception that escapes it is reported on
  // standard error; the runtime goes on.
  void spawn(Task<void> task);

  // Runs a task to completion from a thread outside the runtime and returns its
  // value (or rethrows its exception).
  template <class T>
  T block_on(Task<T> task);

  // Waits until every spawned task has finished.
  void wait_idle();

  // Blocking jobs not yet started are cancelled and new ones are refused as
  // cancelled; running ones finish. Then waits for every task, sleeping ones
  // included (with manual timers the test must fire them). Idempotent.
  void shutdown();

  // Awaitable: runs `fn` on the blocking pool, resumes the task on a worker with
  // BlockingResult<decltype(fn())>.
  template <class F>
  auto spawn_blocking(F fn);

  // Runs `fn` on the blocking pool; nobody waits for it.
  void spawn_blocking_detached(std::function<void()> fn);

  // Awaitable: resumes the task on a worker once `d` has passed on the clock.
  auto sleep(std::chrono::nanoseconds d);

  const MonotonicClock& clock() const { return *clock_; }

  // Manual timers (tests): resumes every task whose deadline has passed on the
  // injected clock and returns how many.
  size_t fire_due_timers();
  // Waits until at least `n` timers are pending (a task reached its sleep).
  void wait_for_pending_timers(size_t n);
  size_t pending_timers() const;

  // Spawned tasks (block_on's included) that have not finished yet.
  size_t live_tasks() const;
  size_t blocking_threads() const;
  size_t queued_blocking_jobs() const;
  size_t idle_blocking_threads() const;
  size_t worker_threads() const { return workers_.size(); }

  // Internal plumbing for the awaitables below.
  void post(std::coroutine_handle<> h);
  struct BlockingJob {
    std::function<void()> run;
    std::function<void(const std::string& why)> cancel;
  };
  void submit_blocking(BlockingJob job);
  void add_timer(MonoInstant deadline, std::coroutine_handle<> h);
  static std::string exception_text(std::exception_ptr e);  // the exception's own message
  static std::string fatal_text(std::exception_ptr e);      // a blocking closure's failure

  struct Root;  // the frame that owns a spawned task

 private:
  void root_done();
  // Stops the workers started so far and joins them.
  void stop_workers();
  void worker_loop();
  void blocking_loop();
  void timer_loop();
  std::vector<std::coroutine_handle<>> take_due_timers();

  Options options_;
  const MonotonicClock* clock_;
  ThreadSpawner* spawner_;

  mutable std::mutex mu_;  // worker queue, task count, stop flag
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::coroutine_handle<>> queue_;
  size_t live_tasks_ = 0;
  bool stop_workers_ = false;
  std::vector<std::thread> workers_;

  mutable std::mutex bmu_;  // blocking pool
  std::condition_variable bcv_;
  std::deque<BlockingJob> bqueue_;
  size_t bthreads_ = 0;
  size_t bidle_ = 0;
  bool bcancel_ = false;
  bool bstop_ = false;
  std::vector<std::thread> bthread_handles_;

  mutable std::mutex tmu_;  // timers
  std::condition_variable tcv_;
  std::multimap<MonoInstant, std::coroutine_handle<>> timers_;
  bool tstop_ = false;
  std::thread timer_thread_;

  std::once_flag shutdown_once_;
};

namespace detail {

template <class F>
class BlockingAwaitable {
 public:
  using T = std::invoke_result_t<F&>;
  BlockingAwaitable(Runtime* rt, F fn) : rt_(rt), fn_(std::move(fn)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // Nothing may touch `this` after post(): the task may already be running on.
    rt_->submit_blocking(Runtime::BlockingJob{
        [this, h] {
          try {
            if constexpr (std::is_void_v<T>) {
              fn_();
              out_.emplace();
            } else {
              out_.emplace(fn_());
            }
          } catch (...) {
            out_.emplace(err(Runtime::fatal_text(std::current_exception())));
          }
          Runtime* rt = rt_;
          rt->post(h);
        },
        [this, h](const std::string& why) {
          out_.emplace(err(why));
          Runtime* rt = rt_;
          rt->post(h);
        }});
  }
  BlockingResult<T> await_resume() { return std::move(*out_); }

 private:
  Runtime* rt_;
  F fn_;
  std::optional<BlockingResult<T>> out_;
};

class SleepAwaitable {
 public:
  SleepAwaitable(Runtime* rt, MonoInstant deadline) : rt_(rt), deadline_(deadline) {}
  bool await_ready() const { return deadline_ <= rt_->clock().now(); }
  void await_suspend(std::coroutine_handle<> h) { rt_->add_timer(deadline_, h); }
  void await_resume() const noexcept {}

 private:
  Runtime* rt_;
  MonoInstant deadline_;
};

}  // namespace detail

template <class F>
auto Runtime::spawn_blocking(F fn) {
  return detail::BlockingAwaitable<F>(this, std::move(fn));
}

inline auto Runtime::sleep(std::chrono::nanoseconds d) {
  return detail::SleepAwaitable(this, clock_->now() + std::chrono::duration_cast<MonoInstant::duration>(d));
}

template <class T>
T Runtime::block_on(Task<T> task) {
  auto done = std::make_shared<std::promise<std::conditional_t<std::is_void_v<T>, void, T>>>();
  auto fut = done->get_future();
  // The task's frame is freed before the caller is released.
  spawn([](Task<T> t, auto p) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        t = Task<T>();
        p->set_value();
      } else {
        T value = co_await std::move(t);
        t = Task<T>();
        p->set_value(std::move(value));
      }
    } catch (...) {
      t = Task<T>();
      p->set_exception(std::current_exception());
    }
  }(std::move(task), done));
  return fut.get();
}

}  // namespace vr::rt
