/*
 * Keeps a list of deadlines and acts on those that have passed. Each cycle records a heartbeat,
 * takes the expired entries out under the list lock and runs them after releasing it: they fault
 * the lease, mark a restart as required or call a job. Deadlines are absolute milliseconds on the
 * same elapsed clock the sweep reads. DisposalOutcome carries the text of a phase timeout to
 * whoever waits for it.
 */
#include "mic/watchdog.h"

#include <algorithm>

#include "platform/fatal.h"

namespace vr::mic {

// A time before the origin reads as 0; cast to unsigned it would become huge and expire the
// pending deadlines at once. Fractions are cut, so 1.9 ms reads as 1.
uint64_t ElapsedClock::read_elapsed_ms() const {
  const auto d = clock_->now() - origin_;
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

const char* watch_phase_name(WatchPhase phase) {
  switch (phase) {
    case WatchPhase::kBuild:
      return "Build";
    case WatchPhase::kJoin:
      return "Join";
    case WatchPhase::kFinalizer:
      return "Finalizer";
    case WatchPhase::kAttach:
      return "Attach";
  }
  return "Build";
}

std::string phase_timeout_text(WatchPhase phase) { return std::string(watch_phase_name(phase)) + " watchdog fired"; }

// The first publish wins. A later caller gets the stored value back instead of its own, so callers
// agree on one outcome.
DisposalOutcome::Value DisposalOutcome::publish(uint64_t generation, std::optional<std::string> text) {
  Value out;
  {
    auto g = value_.lock();
    if (g.poisoned()) fatal("disposal outcome lock poisoned");
    if (*g) return **g;
    *g = Value{generation, std::move(text)};
    out = **g;
  }
  cv_.notify_all();
  return out;
}

std::optional<DisposalOutcome::Value> DisposalOutcome::read() const {
  auto g = value_.lock();
  if (g.poisoned()) fatal("disposal outcome lock poisoned");
  return *g;
}

bool DisposalOutcome::wait_for(uint64_t ms) {
  auto g = value_.lock();
  if (g.poisoned()) fatal("disposal outcome lock poisoned");
  return cv_.wait_for(g.native(), std::chrono::milliseconds(ms), [&] { return g->has_value(); });
}

LifecycleWatchdog::LifecycleWatchdog(std::shared_ptr<DeviceLease> lease, std::shared_ptr<OwnerRegistry> registry,
                                     std::shared_ptr<const ElapsedClock> clock, LifecyclePolicy policy)
    : lease_(std::move(lease)),
      registry_(std::move(registry)),
      clock_(std::move(clock)),
      policy_(policy),
      last_heartbeat_(clock_->read_elapsed_ms()) {}

LifecycleWatchdog::~LifecycleWatchdog() { shut_down(); }

PoisonMutex<LifecycleWatchdog::List>::Guard LifecycleWatchdog::lock() {
  auto g = list_.lock();
  if (g.poisoned()) fatal("watchdog list lock poisoned");
  return g;
}

void LifecycleWatchdog::append(WatchEntry e, bool notify) {
  {
    auto g = lock();
    g->entries.push_back(std::move(e));
  }
  if (notify) wake_.notify_all();
}

void LifecycleWatchdog::arm_phase_deadline(uint64_t generation, WatchPhase phase,
                                           std::shared_ptr<DisposalOutcome> target, uint64_t deadline) {
  WatchEntry e{ActionKind::kPhaseTimeout, std::move(target), {}, next_entry_id_.fetch_add(1), generation, deadline,
               phase};
  // Does not wake the thread, unlike the other two arming methods: the entry is first looked at in
  // the next cycle.
  append(std::move(e), false);
}

std::pair<uint64_t, uint64_t> LifecycleWatchdog::arm_finalizer_deadline() {
  const uint64_t deadline = saturating_add(clock_->read_elapsed_ms(), policy_.finalizer_deadline_ms);
  const uint64_t id = next_entry_id_.fetch_add(1);
  // Generation 0 is only a filler here: disarm_deadline passes over finalizer entries, so
  // withdrawing one takes remove_entry with the returned id.
  append(WatchEntry{ActionKind::kFinalizerOverrun, nullptr, {}, id, 0, deadline, WatchPhase::kFinalizer}, true);
  return {id, deadline};
}

uint64_t LifecycleWatchdog::arm_callback_deadline(uint64_t generation, uint64_t deadline, std::function<void()> job) {
  const uint64_t id = next_entry_id_.fetch_add(1);
  append(WatchEntry{ActionKind::kCallback, nullptr, std::move(job), id, generation, deadline, WatchPhase::kAttach},
         true);
  return id;
}

void LifecycleWatchdog::disarm_deadline(uint64_t generation) {
  // Declared before the guard, so it is destroyed after it. Destroying a job's captured state
  // under the list lock could run code that needs that lock.
  std::vector<WatchEntry> removed;  // released after the lock
  auto g = lock();
  auto& v = g->entries;
  auto it = std::stable_partition(v.begin(), v.end(), [&](const WatchEntry& e) {
    return e.kind == ActionKind::kFinalizerOverrun || e.generation != generation;
  });
  std::move(it, v.end(), std::back_inserter(removed));
  v.erase(it, v.end());
}

bool LifecycleWatchdog::remove_entry(uint64_t id) {
  std::optional<WatchEntry> removed;
  auto g = lock();
  auto& v = g->entries;
  auto it = std::find_if(v.begin(), v.end(), [&](const WatchEntry& e) { return e.id == id; });
  if (it == v.end()) return false;
  removed.emplace(std::move(*it));
  v.erase(it);
  return true;
}

void LifecycleWatchdog::sweep() {
  const uint64_t now = clock_->read_elapsed_ms();
  std::vector<WatchEntry> due;
  {
    auto g = lock();
    std::vector<WatchEntry> stay;
    // A deadline equal to the current time is due: at 500, an entry for 500 runs and one for 501
    // stays.
    for (auto& e : g->entries) (e.deadline <= now ? due : stay).push_back(std::move(e));
    g->entries = std::move(stay);
  }
  // With the lock released, a job may arm or remove entries itself. An entry already taken out can
  // no longer be withdrawn: remove_entry returns false even if its job has yet to run.
  for (auto& e : due) run_entry(e);
}

void LifecycleWatchdog::run_entry(WatchEntry& e) {
  switch (e.kind) {
    case ActionKind::kPhaseTimeout: {
      std::optional<std::string> text = lease_->fault(e.generation, phase_timeout_text(e.phase));
      // Without a text from the lease nothing is published, and this entry leaves the target as it
      // was.
      if (e.target && text) e.target->publish(e.generation, std::move(text));
      e.target.reset();
      break;
    }
    case ActionKind::kFinalizerOverrun:
      registry_->set_restart_required();
      break;
    case ActionKind::kCallback: {
      auto job = std::move(e.job);
      if (job) job();
      break;
    }
  }
}

void LifecycleWatchdog::run_cycle() {
  heartbeat_count_.fetch_add(1, std::memory_order_acq_rel);
  last_heartbeat_.store(clock_->read_elapsed_ms(), std::memory_order_release);
  sweep();
}

void LifecycleWatchdog::run() {
  const auto wait = std::chrono::milliseconds(std::max<uint64_t>(policy_.watchdog_interval_ms, 1));
  for (;;) {
    run_cycle();
    auto g = lock();
    if (!g->running) return;
    // The lock is held from the running test into the wait, so shut_down cannot clear the flag and
    // notify in between. An early wake merely costs an extra cycle.
    wake_.wait_for(g.native(), wait);
    if (!g->running) return;
  }
}

void LifecycleWatchdog::shut_down() {
  {
    auto g = list_.lock();
    g->running = false;
  }
  wake_.notify_all();
  std::thread t;
  {
    std::lock_guard<std::mutex> l(thread_mu_);
    // Moving the thread out under its mutex leaves a repeated call, such as the destructor's, with
    // nothing to join.
    t = std::move(thread_);
  }
  if (t.joinable()) {
    // A job can call this on the watchdog's own thread, which cannot join itself and is detached
    // instead.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void LifecycleWatchdog::set_thread(std::thread t) {
  std::lock_guard<std::mutex> l(thread_mu_);
  thread_ = std::move(t);
}

void LifecycleWatchdog::nudge() { wake_.notify_one(); }

bool LifecycleWatchdog::running() { return lock()->running; }

size_t LifecycleWatchdog::pending_entries() { return lock()->entries.size(); }

}  // namespace vr::mic
