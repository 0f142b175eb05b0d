/*
 * Writes a session limit snapshot as JSON, with its phase turned into a wire name by to_string.
 */
#include "messages/session_limit.h"

namespace vr::messages {

std::string_view to_string(SessionLimitPhase phase) {
  switch (phase) {
    case SessionLimitPhase::kArmed: return "armed";
    case SessionLimitPhase::kWarned: return "warned";
    case SessionLimitPhase::kLimitReached: return "limitReached";
  }
  // Reached only by a value outside the enumerators, which is then reported as armed.
  return "armed";
}

void write_json(JsonWriter& w, const SessionLimitState& v) {
  w.begin_object();
  w.key("sessionId").string(v.session_id);
  w.key("generation").u64(v.generation);
  w.key("phase").string(to_string(v.phase));
  w.end_object();
}

}  // namespace vr::messages
