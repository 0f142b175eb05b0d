/*
 * Runs coroutines on a worker pool, closures on a blocking pool that grows on demand, and timers
 * on one thread or by hand. The three meet in post(): a new task, a due timer and a finished
 * blocking job that a task awaits all put a coroutine handle on the worker queue. Each part has
 * its own mutex, and handles are resumed and jobs run with none of them held. Shutdown cancels
 * queued blocking jobs and waits for the live task count to reach zero; the destructor then stops
 * the blocking threads, the timer thread and, last, the workers.
 */
#include "platform/runtime/runtime.h"

#include <algorithm>
#include <cstdio>

#include "platform/fatal.h"

namespace vr::rt {

// The frame that owns a spawned task: it starts on a worker, runs the task to its
// end and frees itself.
struct Runtime::Root {
  struct promise_type {
    Root get_return_object() noexcept {
      return Root{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    // Suspending at the start keeps the task off the thread that calls spawn(); a worker makes the
    // first resume.
    std::suspend_always initial_suspend() const noexcept { return {}; }
    // Not suspending at the end makes the frame destroy itself, so the handle must not be used
    // once the coroutine has finished.
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept {}
  };
  std::coroutine_handle<promise_type> handle;
};

namespace {

Runtime::Root run_root(Runtime* rt, Task<void> task, void (*done)(Runtime*)) {
  try {
    co_await std::move(task);
  } catch (...) {
    std::string what = Runtime::exception_text(std::current_exception());
    std::fprintf(stderr, "async task ended by an uncaught error: %s\n", what.c_str());
  }
  // Free the task's frame (its parameters) before it counts as finished.
  task = Task<void>();
  done(rt);
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : options_(options),
      clock_(options.manual_clock ? options.manual_clock : &system_monotonic_clock()),
      spawner_(options.spawner ? options.spawner : &default_spawner()) {
  size_t n = options_.worker_threads;
  // hardware_concurrency() may return 0 when the count is unknown; one worker is then started.
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  // With a bound of 0, submit_blocking() would leave each job queued with no thread to run it.
  if (options_.max_blocking_threads == 0) options_.max_blocking_threads = 1;
  for (size_t i = 0; i < n; ++i) {
    auto t = spawner_->spawn("async-worker", [this] { worker_loop(); });
    if (!t) {
      // Leave nothing running before reporting the broken start.
      stop_workers();
      fatal("spawn async worker: " + t.error());
    }
    workers_.push_back(std::move(*t));
  }
  if (!options_.manual_clock) {
    auto t = spawner_->spawn("async-timer", [this] { timer_loop(); });
    if (!t) {
      stop_workers();
      fatal("spawn async timer: " + t.error());
    }
    timer_thread_ = std::move(*t);
  }
}

Runtime::~Runtime() {
  shutdown();
  // Tasks spawned after an earlier shutdown() still run to their end.
  wait_idle();
  {
    std::lock_guard<std::mutex> l(bmu_);
    bstop_ = true;
  }
  bcv_.notify_all();
  std::vector<std::thread> blocking;
  {
    std::lock_guard<std::mutex> l(bmu_);
    // Taken out under the lock but joined without it, because the exiting threads need bmu_. No
    // handle is added later: shutdown() has set bcancel_, so submit_blocking() starts no more
    // threads.
    blocking.swap(bthread_handles_);
  }
  for (auto& t : blocking) t.join();
  {
    std::lock_guard<std::mutex> l(tmu_);
    tstop_ = true;
  }
  tcv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  // Workers go last because blocking jobs and the timer thread may still post to their queue until
  // they are joined.
  stop_workers();
}

void Runtime::stop_workers() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_workers_ = true;
  }
  work_cv_.notify_all();
  for (auto& w : workers_) w.join();
}

std::string Runtime::exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string Runtime::fatal_text(std::exception_ptr e) {
  return "blocking task ended by a fatal error: " + exception_text(e);
}

void Runtime::spawn(Task<void> task) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Counted before the handle is posted, so wait_idle() cannot see zero while the new task is
    // still on its way to a worker.
    ++live_tasks_;
  }
  Root root = run_root(this, std::move(task), [](Runtime* rt) { rt->root_done(); });
  post(root.handle);
}

void Runtime::root_done() {
  std::lock_guard<std::mutex> l(mu_);
  if (--live_tasks_ == 0) idle_cv_.notify_all();
}

void Runtime::wait_idle() {
  std::unique_lock<std::mutex> l(mu_);
  idle_cv_.wait(l, [this] { return live_tasks_ == 0; });
}

void Runtime::shutdown() {
  // A second caller arriving during the first shutdown blocks here until that one is complete.
  std::call_once(shutdown_once_, [this] {
    std::deque<BlockingJob> cancelled;
    {
      std::lock_guard<std::mutex> l(bmu_);
      bcancel_ = true;
      cancelled.swap(bqueue_);
    }
    // Cancelling an awaited job posts its task with an error result; without this the task would
    // stay suspended and wait_idle() would not return.
    for (auto& job : cancelled) job.cancel(kBlockingCancelled);
    wait_idle();
  });
}

void Runtime::post(std::coroutine_handle<> h) {
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(h);
  }
  work_cv_.notify_one();
}

void Runtime::worker_loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    work_cv_.wait(l, [this] { return stop_workers_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    auto h = queue_.front();
    queue_.pop_front();
    l.unlock();
    // Runs the coroutine up to its next suspension or its end. The lock is released because the
    // task may call spawn() or post(), which take mu_.
    h.resume();
    l.lock();
  }
}

void Runtime::submit_blocking(BlockingJob job) {
  std::unique_lock<std::mutex> l(bmu_);
  if (bcancel_) {
    l.unlock();
    job.cancel(kBlockingCancelled);
    return;
  }
  bqueue_.push_back(std::move(job));
  // Every idle thread takes one queued job when it wakes; start a thread for a job
  // that no idle thread will take.
  if (bidle_ >= bqueue_.size()) {
    bcv_.notify_one();
    return;
  }
  if (bthreads_ >= options_.max_blocking_threads) return;  // queued until a thread frees
  // Started with bmu_ held, so the new thread cannot enter its loop before it is counted below.
  auto t = spawner_->spawn("async-blocking", [this] { blocking_loop(); });
  if (t) {
    ++bthreads_;
    bthread_handles_.push_back(std::move(*t));
    return;
  }
  if (bthreads_ > 0) return;  // an existing thread will take it later
  // With no blocking thread alive, the job just pushed at the back would wait for nobody, so it is
  // taken back and cancelled outside the lock.
  BlockingJob failed = std::move(bqueue_.back());
  bqueue_.pop_back();
  l.unlock();
  failed.cancel("blocking task could not start: " + t.error());
}

void Runtime::spawn_blocking_detached(std::function<void()> fn) {
  submit_blocking(BlockingJob{[fn = std::move(fn)] {
                                try {
                                  fn();
                                } catch (...) {
                                  std::string what = fatal_text(std::current_exception());
                                  std::fprintf(stderr, "%s\n", what.c_str());
                                }
                              },
                              [](const std::string& why) {
                                std::fprintf(stderr, "%s\n", why.c_str());
                              }});
}

void Runtime::blocking_loop() {
  std::unique_lock<std::mutex> l(bmu_);
  for (;;) {
    if (!bqueue_.empty()) {
      BlockingJob job = std::move(bqueue_.front());
      bqueue_.pop_front();
      l.unlock();
      job.run();
      // Destroys the closure and what it captured before the lock is taken again, and not at some
      // later job.
      job = {};
      l.lock();
      continue;
    }
    // Checked only when the queue is empty, so jobs already queued still run after a stop request.
    if (bstop_) return;
    ++bidle_;
    bcv_.wait(l, [this] { return bstop_ || !bqueue_.empty(); });
    --bidle_;
  }
}

size_t Runtime::live_tasks() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_tasks_;
}

size_t Runtime::queued_blocking_jobs() const {
  std::lock_guard<std::mutex> l(bmu_);
  return bqueue_.size();
}

size_t Runtime::idle_blocking_threads() const {
  std::lock_guard<std::mutex> l(bmu_);
  return bidle_;
}

size_t Runtime::blocking_threads() const {
  std::lock_guard<std::mutex> l(bmu_);
  return bthreads_;
}

void Runtime::add_timer(MonoInstant deadline, std::coroutine_handle<> h) {
  {
    std::lock_guard<std::mutex> l(tmu_);
    timers_.emplace(deadline, h);
  }
  // Wakes the timer thread, whose current wait may end later than this deadline, as well as
  // callers of wait_for_pending_timers().
  tcv_.notify_all();
}

// The caller holds tmu_. The map is sorted by deadline, so the scan stops at the first one in the
// future: at time 100, deadlines 50 and 100 are taken and 101 stays. Handles are returned so that
// the caller can post them after unlocking.
std::vector<std::coroutine_handle<>> Runtime::take_due_timers() {
  std::vector<std::coroutine_handle<>> due;
  MonoInstant now = clock_->now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    due.push_back(timers_.begin()->second);
    timers_.erase(timers_.begin());
  }
  return due;
}

size_t Runtime::fire_due_timers() {
  std::vector<std::coroutine_handle<>> due;
  {
    std::lock_guard<std::mutex> l(tmu_);
    due = take_due_timers();
  }
  for (auto h : due) post(h);
  return due.size();
}

void Runtime::wait_for_pending_timers(size_t n) {
  std::unique_lock<std::mutex> l(tmu_);
  tcv_.wait(l, [&] { return timers_.size() >= n; });
}

size_t Runtime::pending_timers() const {
  std::lock_guard<std::mutex> l(tmu_);
  return timers_.size();
}

void Runtime::timer_loop() {
  std::unique_lock<std::mutex> l(tmu_);
  for (;;) {
    if (tstop_) return;
    if (timers_.empty()) {
      tcv_.wait(l);
      continue;
    }
    auto due = take_due_timers();
    if (!due.empty()) {
      l.unlock();
      for (auto h : due) post(h);
      l.lock();
      continue;
    }
    // Sleeps until the earliest deadline; an earlier timer, a stop or a spurious wakeup just goes
    // round the loop, which checks everything again.
    tcv_.wait_until(l, timers_.begin()->first);
  }
}

}  // namespace vr::rt
