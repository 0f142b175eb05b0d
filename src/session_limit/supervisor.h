#pragma once
// The session-length supervisor: a recording may run for at most three hours. Once
// armed with a session id, its own thread ("session-limit-supervisor") emits
// "session-limit-warning" after `warn_after` and "session-limit-reached" after
// `limit_after`, each at most once per arming and never while holding its lock.
//
// Deadlines run on the monotonic clock, which does not advance while the machine is
// suspended: nothing is recorded while it sleeps, so the limit follows the length of
// the recording rather than the time on the wall.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "messages/session_limit.h"
#include "platform/clock.h"
#include "platform/ipc.h"
#include "platform/result.h"
#include "platform/threads.h"

namespace vr::session_limit {

using messages::SessionLimitPhase;
using messages::SessionLimitState;

inline constexpr const char* kThreadName = "session-limit-supervisor";
inline constexpr const char* kWarningEvent = "session-limit-warning";
inline constexpr const char* kReachedEvent = "session-limit-reached";
inline constexpr std::chrono::nanoseconds kDefaultWarnAfter = std::chrono::seconds(10'500);
inline constexpr std::chrono::nanoseconds kDefaultLimitAfter = std::chrono::seconds(10'800);

// Delivers one event of an armed session; fails with the shell's error text.
using SessionLimitEmitter = std::function<Status(const std::string& event, const SessionLimitState& state)>;

// Emits through the bridge's event emitter, the payload being the state's JSON.
// `events` must outlive every emitter made from it (the shell's and the runner's do).
SessionLimitEmitter emit_session_limit_event(ipc::EventEmitter& events);

// How the supervisor's thread sleeps until a deadline or a change. The default waits
// on the condition variable until the monotonic instant (forever when none); tests
// substitute one that follows an injected clock.
class DeadlineWaiter {
 public:
  virtual ~DeadlineWaiter() = default;
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    std::optional<MonoInstant> until) = 0;
};
DeadlineWaiter& steady_deadline_waiter();

struct SupervisorOptions {
  std::chrono::nanoseconds warn_after = kDefaultWarnAfter;
  std::chrono::nanoseconds limit_after = kDefaultLimitAfter;
  const MonotonicClock* clock = &system_monotonic_clock();
  DeadlineWaiter* waiter = &steady_deadline_waiter();
  ThreadSpawner* spawner = &default_spawner();
  // The generation handed out last (tests start near the top of the range).
  uint64_t last_generation = 0;
};

class SessionLimitSupervisor {
 public:
  // Starts the supervisor's thread; never fails. When the thread cannot start, the
  // supervisor is disabled and every arming fails with the reason.
  explicit SessionLimitSupervisor(SupervisorOptions options = {});
  // Stops and joins the thread.
  ~SessionLimitSupervisor();
  SessionLimitSupervisor(const SessionLimitSupervisor&) = delete;
  SessionLimitSupervisor& operator=(const SessionLimitSupervisor&) = delete;

  Result<SessionLimitState> arm(const std::string& session_id, SessionLimitEmitter emitter);
  bool disarm(const std::string& session_id, uint64_t generation);
  std::optional<SessionLimitState> state(const std::string& session_id, uint64_t generation) const;

 private:
  struct Shared;
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;
};

}  // namespace vr::session_limit
