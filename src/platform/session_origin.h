#pragma once
// Where a session's tracks begin: the instant the first capture of the session (the
// tutor's or the microphone's) was admitted. Each capture of the session measures its
// track's lead from that instant, so that the same sound sits at the same place in
// every track of the session.
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/clock.h"

namespace vr {

class SessionOrigins {
 public:
  // Records that a capture of `session_id` was admitted at `admitted` and returns the
  // session's origin: the earliest instant recorded for it.
  MonoInstant note(const std::string& session_id, MonoInstant admitted);
  std::optional<MonoInstant> find(const std::string& session_id) const;

  // The most recent sessions kept; an older one is forgotten.
  static constexpr size_t kKeptSessions = 64;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, MonoInstant>> sessions_;  // newest last
};

// A performance-counter reading (100-ns units of CLOCK_MONOTONIC) as an instant of the
// monotonic clock, and back.
inline MonoInstant instant_from_hns(uint64_t hns) {
  return MonoInstant(std::chrono::duration_cast<MonoInstant::duration>(std::chrono::nanoseconds(hns * 100)));
}
inline uint64_t hns_from_instant(MonoInstant t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns <= 0 ? 0 : static_cast<uint64_t>(ns) / 100;
}

}  // namespace vr
