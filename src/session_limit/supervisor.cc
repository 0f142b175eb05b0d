/*
 * Runs a small state machine on one thread: an arming goes from armed to warned to limit reached,
 * and each step sends an event. Callers change the shared state under its mutex and then signal
 * `wake`; the thread reads that state afresh after each wait. An arming that has reached its limit
 * stays in place until it is disarmed, replaced by another session or dropped at shutdown.
 */
#include "session_limit/supervisor.h"

#include <cstdio>
#include <limits>

namespace vr::session_limit {

namespace {

class SteadyDeadlineWaiter final : public DeadlineWaiter {
 public:
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            std::optional<MonoInstant> until) override {
    if (until) {
      // May return early; run() checks the state and the clock again, so no predicate is needed
      // here.
      cv.wait_until(lock, *until);
    } else {
      cv.wait(lock);
    }
  }
};

}  // namespace

DeadlineWaiter& steady_deadline_waiter() {
  static SteadyDeadlineWaiter waiter;
  return waiter;
}

SessionLimitEmitter emit_session_limit_event(ipc::EventEmitter& events) {
  return [events = &events](const std::string& event, const SessionLimitState& state) {
    return events->emit(event, messages::to_json(state));
  };
}

// Owned jointly by the supervisor and its thread. `mu` guards the arming, the generation counter
// and the shutdown flag; the durations, clock and waiter are set before the thread starts and then
// stay fixed.
struct SessionLimitSupervisor::Shared {
  struct Armed {
    std::string session_id;
    MonoInstant warn_at;
    MonoInstant limit_at;
    std::shared_ptr<const SessionLimitEmitter> emitter;
    uint64_t generation = 0;
    SessionLimitPhase phase = SessionLimitPhase::kArmed;

    SessionLimitState snapshot() const { return {session_id, generation, phase}; }
  };

  std::chrono::nanoseconds warn_after;
  std::chrono::nanoseconds limit_after;
  const MonotonicClock* clock;
  DeadlineWaiter* waiter;

  mutable std::mutex mu;
  std::optional<Armed> armed;
  std::optional<std::string> unavailable_reason;
  uint64_t last_generation = 0;
  bool shutdown_requested = false;
  std::condition_variable wake;
};

SessionLimitSupervisor::SessionLimitSupervisor(SupervisorOptions options) {
  auto make_shared_state = [&] {
    auto s = std::make_shared<Shared>();
    s->warn_after = options.warn_after;
    s->limit_after = options.limit_after;
    s->clock = options.clock;
    s->waiter = options.waiter;
    s->last_generation = options.last_generation;
    return s;
  };
  shared_ = make_shared_state();
  auto t = options.spawner->spawn(kThreadName, [shared = shared_] { run(shared); });
  if (t.ok()) {
    thread_.emplace(std::move(*t));
    return;
  }
  // The thread's reference went with the failed start: begin again with a state of
  // our own that only answers the reason.
  shared_ = make_shared_state();
  shared_->unavailable_reason = "session-limit supervisor unavailable: " + t.error();
}

SessionLimitSupervisor::~SessionLimitSupervisor() {
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->shutdown_requested = true;
    shared_->armed.reset();
  }
  shared_->wake.notify_all();
  std::optional<std::thread> t;
  {
    std::lock_guard<std::mutex> l(thread_mu_);
    t.swap(thread_);
  }
  // An event being emitted is finished first; the thread sees the shutdown flag on its next round.
  if (t && t->joinable()) t->join();
}

Result<SessionLimitState> SessionLimitSupervisor::arm(const std::string& session_id, SessionLimitEmitter emitter) {
  auto shared_emitter = std::make_shared<const SessionLimitEmitter>(std::move(emitter));
  if (session_id.empty()) return err("session-limit session id is required");
  SessionLimitState snapshot;
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    if (shared_->unavailable_reason) return err(*shared_->unavailable_reason);
    // Arming the same session again keeps its deadlines, generation and emitter, even once
    // generations have run out. A different id replaces the current arming.
    if (shared_->armed && shared_->armed->session_id == session_id) return shared_->armed->snapshot();
    // Keeps the counter from wrapping and reusing old numbers: from max - 1, one new arming gets
    // max and the next one fails.
    if (shared_->last_generation == std::numeric_limits<uint64_t>::max()) {
      return err("session-limit generation exhausted");
    }
    const MonoInstant now = shared_->clock->now();
    shared_->last_generation += 1;
    shared_->armed = Shared::Armed{session_id,
                                   now + std::chrono::duration_cast<MonoInstant::duration>(shared_->warn_after),
                                   now + std::chrono::duration_cast<MonoInstant::duration>(shared_->limit_after),
                                   std::move(shared_emitter), shared_->last_generation, SessionLimitPhase::kArmed};
    snapshot = shared_->armed->snapshot();
  }
  shared_->wake.notify_all();
  return snapshot;
}

bool SessionLimitSupervisor::disarm(const std::string& session_id, uint64_t generation) {
  bool disarmed = false;
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    // The generation tells armings of one session apart: after arm (1), disarm, arm (2), a late
    // disarm with 1 returns false and leaves 2 running.
    if (shared_->armed && shared_->armed->session_id == session_id && shared_->armed->generation == generation) {
      shared_->armed.reset();
      disarmed = true;
    }
  }
  if (disarmed) shared_->wake.notify_all();
  return disarmed;
}

std::optional<SessionLimitState> SessionLimitSupervisor::state(const std::string& session_id,
                                                               uint64_t generation) const {
  std::lock_guard<std::mutex> l(shared_->mu);
  if (shared_->armed && shared_->armed->session_id == session_id && shared_->armed->generation == generation) {
    return shared_->armed->snapshot();
  }
  return std::nullopt;
}

void SessionLimitSupervisor::run(const std::shared_ptr<Shared>& shared) {
  std::unique_lock<std::mutex> l(shared->mu);
  for (;;) {
    if (shared->shutdown_requested) return;
    if (!shared->armed) {
      shared->waiter->wait(l, shared->wake, std::nullopt);
      continue;
    }
    auto& armed = *shared->armed;
    MonoInstant deadline;
    SessionLimitPhase next;
    const char* event;
    switch (armed.phase) {
      case SessionLimitPhase::kArmed:
        deadline = armed.warn_at, next = SessionLimitPhase::kWarned, event = kWarningEvent;
        break;
      case SessionLimitPhase::kWarned:
        deadline = armed.limit_at, next = SessionLimitPhase::kLimitReached, event = kReachedEvent;
        break;
      case SessionLimitPhase::kLimitReached:
      default:
        shared->waiter->wait(l, shared->wake, std::nullopt);
        continue;
    }
    // By default the warning is due at 10,500 s and the limit 300 s later. A thread that first
    // wakes at 10,900 s sends the warning, loops, and sends the limit event without waiting.
    if (shared->clock->now() < deadline) {
      shared->waiter->wait(l, shared->wake, deadline);
      continue;
    }
    // Advanced before the lock is released and whether or not the emit succeeds, so a failed event
    // is not retried.
    armed.phase = next;
    const SessionLimitState snapshot = armed.snapshot();
    std::shared_ptr<const SessionLimitEmitter> emitter = armed.emitter;
    // From here a caller may drop or replace the arming and leave `armed` dangling, so only the
    // local copies are used. The copied pointer keeps the emitter alive during the call.
    l.unlock();
    Status s = (*emitter)(event, snapshot);
    if (!s.ok()) std::fprintf(stderr, "[session-limit] %s emit failed: %s\n", event, s.error().c_str());
    // This may be the last reference; releasing it before locking keeps the emitter's destruction
    // outside `mu`.
    emitter.reset();
    l.lock();
  }
}

}  // namespace vr::session_limit
