#pragma once
// The microphone deletion authority, as the deletion of a session's local files uses
// it: before removing microphone files by name, that command asks the capture
// controller to schedule the deletion of the session's recordings that the
// lifecycle still owns, leaves those files to the lifecycle, and waits until each
// one's settled resolution proves a verified deletion.
//
//   auto scheduled = authority.schedule_deletion(session_id);   // error: fail with it
//   for each s in *scheduled: leave "{s.capture_request_id}.webm" alone, then poll
//     deletion_authority_verdict(*s.resolution) up to 20 times, 300 ms apart.
#include <memory>
#include <string>
#include <vector>

#include "mic/resolution.h"
#include "platform/result.h"

namespace vr::mic {

// One recording whose deletion the lifecycle accepted.
struct ScheduledMicDeletion {
  std::string capture_request_id;  // "{sessionId}-mic-{n}"; its file is "{id}.webm"
  std::shared_ptr<const ResolutionSlot> resolution;
};

class MicDeletionAuthority {
 public:
  virtual ~MicDeletionAuthority() = default;
  // Releases the session's live capture (as a stop does) and asks the lifecycle to
  // delete every recording of the session that is not settled yet. An empty list
  // means there is nothing to wait for. Fails with
  // "Failed to schedule microphone deletion authority: {reason}".
  virtual Result<std::vector<ScheduledMicDeletion>> schedule_deletion(const std::string& session_id) = 0;
};

enum class AuthorityVerdict {
  kUnsettled,  // read again later
  kVerified,   // the lifecycle deleted the file and checked the deletion
  kRefused,    // settled without a verified deletion
};

// One read of a scheduled recording's resolution (takes the slot's lock for a copy).
inline AuthorityVerdict deletion_authority_verdict(const ResolutionSlot& slot) {
  auto r = read_recording_resolution(slot);
  if (!r) return AuthorityVerdict::kUnsettled;
  return r->grants_deletion_authority() ? AuthorityVerdict::kVerified : AuthorityVerdict::kRefused;
}

inline constexpr int kAuthorityPolls = 20;
inline constexpr int kAuthorityPollIntervalMs = 300;
inline constexpr char kAuthorityNotVerified[] = "Microphone deletion authority did not verify deletion";
inline constexpr char kAuthorityTimedOut[] = "Timed out waiting for microphone deletion authority";
inline constexpr char kScheduleDeletionFailedPrefix[] = "Failed to schedule microphone deletion authority: ";

}  // namespace vr::mic
