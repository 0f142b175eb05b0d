#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fatal.h"

namespace vr::rt {
namespace {

using namespace std::chrono_literals;

// Guard for waits that only end by another thread's action: a hang fails the test
// instead of blocking CTest until its timeout.
constexpr auto kGuard = 20s;

// A rendezvous: wait() returns once `n` parties have arrived.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> l(mu_);
    if (++arrived_ >= n_) cv_.notify_all();
    return cv_.wait_for(l, kGuard, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kGuard, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

Task<int> forty() { co_return 40; }
Task<int> add_two() { co_return co_await forty() + 2; }
Task<int> throws() {
  throw std::runtime_error("inner failure");
  co_return 0;
}
Task<std::string> catches() {
  try {
    co_await throws();
  } catch (const std::runtime_error& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "not thrown";
}

TEST(TaskTest, ValuesAndExceptionsTravelThroughNestedAwaits) {
  Runtime rt(Runtime::Options{.worker_threads = 2});
  EXPECT_EQ(rt.block_on(add_two()), 42);
  EXPECT_EQ(rt.block_on(catches()), "caught inner failure");
  EXPECT_THROW(rt.block_on(throws()), std::runtime_error);
}

Task<int> count_down(int n) {
  if (n == 0) co_return 0;
  co_return 1 + co_await count_down(n - 1);
}

TEST(TaskTest, DeepAwaitChainsComplete) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  EXPECT_EQ(rt.block_on(count_down(2000)), 2000);
}

TEST(RuntimeTest, SpawnedTasksAllRunAndWaitIdleWaitsForThem) {
  Runtime rt(Runtime::Options{.worker_threads = 3});
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    rt.spawn([](std::atomic<int>* d) -> Task<void> {
      d->fetch_add(co_await forty() == 40 ? 1 : 0);
    }(&done));
  }
  rt.wait_idle();
  EXPECT_EQ(done.load(), 200);
}

// Records, when it is destroyed, how many tasks the runtime still counted as live.
class LiveCountProbe {
 public:
  LiveCountProbe(Runtime* rt, size_t* seen) : rt_(rt), seen_(seen) {}
  LiveCountProbe(LiveCountProbe&& o) noexcept : rt_(o.rt_), seen_(std::exchange(o.seen_, nullptr)) {}
  ~LiveCountProbe() {
    if (seen_) *seen_ = rt_->live_tasks();
  }

 private:
  Runtime* rt_;
  size_t* seen_;
};

TEST(RuntimeTest, WhatATaskOwnsIsFreedBeforeItCountsAsFinished) {
  // A task's parameters belong to it: once wait_idle() or block_on() has returned,
  // none of them may still be alive on a worker.
  Runtime rt(Runtime::Options{.worker_threads = 1});
  size_t spawned_seen = 99;
  rt.spawn([](LiveCountProbe) -> Task<void> { co_return; }(LiveCountProbe(&rt, &spawned_seen)));
  rt.wait_idle();
  EXPECT_EQ(spawned_seen, 1u);

  size_t blocked_seen = 99;
  EXPECT_EQ(rt.block_on([](LiveCountProbe) -> Task<int> { co_return 5; }(LiveCountProbe(&rt, &blocked_seen))), 5);
  EXPECT_EQ(blocked_seen, 1u);

  size_t thrown_seen = 99;
  EXPECT_THROW(rt.block_on([](LiveCountProbe) -> Task<int> {
    throw std::runtime_error("x");
    co_return 0;
  }(LiveCountProbe(&rt, &thrown_seen))),
               std::runtime_error);
  EXPECT_EQ(thrown_seen, 1u);
}

TEST(RuntimeTest, AnEscapingExceptionEndsOnlyItsTask) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  testing::internal::CaptureStderr();
  rt.spawn([]() -> Task<void> {
    co_await throws();
  }());
  rt.wait_idle();
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rt.block_on(add_two()), 42);
  // The line names the task's own error, not a blocking-pool failure.
  EXPECT_EQ(line.rfind("async task ended by an uncaught error: ", 0), 0u) << line;
  EXPECT_EQ(line.find("blocking task"), std::string::npos) << line;
}

TEST(BlockingPoolTest, GrowsPastTheWorkerCount) {
  // One worker; five blocking closures that can only finish once all five run at the
  // same time. A pool that did not grow a thread per job would never get there.
  Runtime rt(Runtime::Options{.worker_threads = 1});
  constexpr int kJobs = 5;
  Rendezvous all_running(kJobs);
  std::atomic<int> met{0};
  for (int i = 0; i < kJobs; ++i) {
    rt.spawn([](Runtime* r, Rendezvous* rv, std::atomic<int>* m) -> Task<void> {
      Result<bool> ok = co_await r->spawn_blocking([rv] { return rv->arrive_and_wait(); });
      if (ok && *ok) m->fetch_add(1);
    }(&rt, &all_running, &met));
  }
  rt.wait_idle();
  EXPECT_EQ(met.load(), kJobs);
  EXPECT_GE(rt.blocking_threads(), size_t{kJobs});
  EXPECT_EQ(rt.worker_threads(), 1u);
}

TEST(BlockingPoolTest, IdleThreadsAreReused) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  for (int i = 0; i < 10; ++i) {
    // The thread that ran the last job goes back to waiting after it resumed the task.
    for (auto until = std::chrono::steady_clock::now() + kGuard;
         rt.idle_blocking_threads() != rt.blocking_threads() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
    int v = rt.block_on([](Runtime* r, int x) -> Task<int> {
      Result<int> res = co_await r->spawn_blocking([x] { return x * 2; });
      co_return *res;
    }(&rt, i));
    EXPECT_EQ(v, i * 2);
  }
  EXPECT_EQ(rt.blocking_threads(), 1u);
}

TEST(BlockingPoolTest, FailuresOfTheClosureBecomeErrorResults) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  struct Case {
    std::function<int()> fn;
    std::string error;
  };
  std::vector<Case> cases = {
      {[]() -> int { fatal("invariant broken"); }, "blocking task ended by a fatal error: invariant broken"},
      {[]() -> int { throw std::runtime_error("oops"); }, "blocking task ended by a fatal error: oops"},
      {[]() -> int { throw 7; }, "blocking task ended by a fatal error: unknown exception"},
  };
  for (auto& c : cases) {
    Result<int> r = rt.block_on([](Runtime* rtp, std::function<int()> f) -> Task<Result<int>> {
      co_return co_await rtp->spawn_blocking(std::move(f));
    }(&rt, c.fn));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The pool survives and a void closure gives a plain status.
  Status s = rt.block_on([](Runtime* rtp) -> Task<Status> {
    co_return co_await rtp->spawn_blocking([] {});
  }(&rt));
  EXPECT_TRUE(s.ok());
}

TEST(BlockingPoolTest, JobsQueuedAtShutdownAreCancelled) {
  Runtime rt(Runtime::Options{.worker_threads = 1, .max_blocking_threads = 1});
  Gate release;
  Gate first_running;
  std::string second_result;
  rt.spawn([](Runtime* r, Gate* running, Gate* rel) -> Task<void> {
    (void)co_await r->spawn_blocking([running, rel] {
      running->open();
      rel->wait();
    });
  }(&rt, &first_running, &release));
  ASSERT_TRUE(first_running.wait());
  rt.spawn([](Runtime* r, std::string* out) -> Task<void> {
    Status s = co_await r->spawn_blocking([] {});
    *out = s.ok() ? "ran" : s.error();
  }(&rt, &second_result));
  // The only blocking thread is busy, so the second job waits in the queue.
  for (auto until = std::chrono::steady_clock::now() + kGuard;
       rt.queued_blocking_jobs() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(rt.queued_blocking_jobs(), 1u);
  std::thread stopper([&] { rt.shutdown(); });
  // Cancelling the queued job resumes its task, which ends before the first one does.
  for (auto until = std::chrono::steady_clock::now() + kGuard;
       rt.queued_blocking_jobs() != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  release.open();
  stopper.join();
  EXPECT_EQ(second_result, "blocking task was cancelled");
  // Work handed over after shutdown is cancelled at once.
  Status late = rt.block_on([](Runtime* r) -> Task<Status> { co_return co_await r->spawn_blocking([] {}); }(&rt));
  EXPECT_EQ(late.error(), "blocking task was cancelled");
}

TEST(RuntimeTest, DestructionWaitsForTasksSpawnedAfterShutdown) {
  std::atomic<bool> woke{false};
  {
    Runtime rt(Runtime::Options{.worker_threads = 1});
    rt.shutdown();
    rt.spawn([](Runtime* r, std::atomic<bool>* w) -> Task<void> {
      co_await r->sleep(1ms);
      w->store(true);
    }(&rt, &woke));
  }
  EXPECT_TRUE(woke.load());
}

TEST(BlockingPoolTest, AThreadThatCannotStartGivesAnErrorResult) {
  RecordingSpawner spawner;
  Runtime rt(Runtime::Options{.worker_threads = 1, .spawner = &spawner});
  spawner.fail_next("async-blocking", "Resource temporarily unavailable");
  Result<int> r = rt.block_on([](Runtime* rtp) -> Task<Result<int>> {
    co_return co_await rtp->spawn_blocking([] { return 1; });
  }(&rt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "blocking task could not start: Resource temporarily unavailable");
  auto names = spawner.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "async-worker"), 1);
}

TEST(BlockingPoolTest, DetachedJobsRun) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  Gate ran;
  rt.spawn_blocking_detached([&] { ran.open(); });
  EXPECT_TRUE(ran.wait());
}

TEST(TimerTest, SleepersWakeInDeadlineOrderOnTheInjectedClock) {
  ManualClock clock;
  Runtime rt(Runtime::Options{.worker_threads = 1, .manual_clock = &clock});
  std::mutex mu;
  std::vector<int> order;
  // One worker and three sleepers pending at once: a sleep holds no thread.
  for (int ms : {30, 10, 20}) {
    rt.spawn([](Runtime* r, int d, std::mutex* m, std::vector<int>* o) -> Task<void> {
      co_await r->sleep(std::chrono::milliseconds(d));
      std::lock_guard<std::mutex> l(*m);
      o->push_back(d);
    }(&rt, ms, &mu, &order));
  }
  rt.wait_for_pending_timers(3);
  EXPECT_EQ(rt.fire_due_timers(), 0u);
  clock.advance(9ms);
  EXPECT_EQ(rt.fire_due_timers(), 0u);
  clock.advance(1ms);
  EXPECT_EQ(rt.fire_due_timers(), 1u);
  rt.wait_for_pending_timers(2);  // still two
  clock.advance(20ms);            // both remaining deadlines pass at once
  EXPECT_EQ(rt.fire_due_timers(), 2u);
  rt.wait_idle();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], 10);
  // The last two became due together; both ran.
  EXPECT_EQ(order[1] + order[2], 50);
  EXPECT_EQ(rt.pending_timers(), 0u);
}

TEST(TimerTest, AnExpiredOrZeroSleepDoesNotSuspend) {
  ManualClock clock;
  Runtime rt(Runtime::Options{.worker_threads = 1, .manual_clock = &clock});
  int v = rt.block_on([](Runtime* r) -> Task<int> {
    co_await r->sleep(0ms);
    co_await r->sleep(-5ms);
    co_return 1;
  }(&rt));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rt.pending_timers(), 0u);
}

TEST(TimerTest, TheTimerThreadWakesSleepersOnTheSystemClock) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  int v = rt.block_on([](Runtime* r) -> Task<int> {
    co_await r->sleep(1ms);
    co_return 3;
  }(&rt));
  EXPECT_EQ(v, 3);
}

}  // namespace
}  // namespace vr::rt
