#pragma once
// The snapshot of an armed session limit: the result of arm_session_limit and
// get_session_limit_state, and the payload of "session-limit-warning" and
// "session-limit-reached".
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/json.h"

namespace vr::messages {

// Moves only forward while a session stays armed.
enum class SessionLimitPhase { kArmed, kWarned, kLimitReached };
std::string_view to_string(SessionLimitPhase phase);  // "armed", "warned", "limitReached"

struct SessionLimitState {
  std::string session_id;  // as arm_session_limit received it
  uint64_t generation = 0;
  SessionLimitPhase phase = SessionLimitPhase::kArmed;
  bool operator==(const SessionLimitState&) const = default;
};

// {"sessionId":..,"generation":..,"phase":..}. A missing state (an empty
// std::optional<SessionLimitState>) is written as null.
void write_json(JsonWriter& w, const SessionLimitState& v);

}  // namespace vr::messages
