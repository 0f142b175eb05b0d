/*
 * Keeps a bounded, mutex-guarded list of session origins, searched linearly by id.
 */
#include "platform/session_origin.h"

#include <algorithm>

namespace vr {

MonoInstant SessionOrigins::note(const std::string& session_id, MonoInstant admitted) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [id, at] : sessions_) {
    if (id != session_id) continue;
    // Captures may report out of order: 100 and then 90 moves the origin to 90, though the first
    // caller was given 100.
    at = std::min(at, admitted);
    return at;
  }
  sessions_.emplace_back(session_id, admitted);
  while (sessions_.size() > kKeptSessions) sessions_.pop_front();
  return admitted;
}

std::optional<MonoInstant> SessionOrigins::find(const std::string& session_id) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, at] : sessions_) {
    if (id == session_id) return at;
  }
  return std::nullopt;
}

}  // namespace vr
