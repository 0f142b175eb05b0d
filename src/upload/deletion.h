#pragma once
// delete_session_files: removes one session's recordings by name (system-audio files
// directly in the temporary folder, microphone files in the recordings folder), leaves
// the microphone recording that the capture lifecycle still owns to that lifecycle,
// waits for its confirmed deletion and proves that nothing is left.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace vr::upload {

// What the deletion reads of a settled microphone recording.
struct MicDeletionOutcome {
  enum class Artifact { kPresent, kDeleted, kUnverified };
  Artifact artifact = Artifact::kUnverified;
  bool deletion_verified = false;
  uint32_t outcome_code = 0;  // 0 and 1: cancelled and deleted
};

// A deletion the microphone lifecycle accepted: the recording's id and a reader of its
// resolution (nothing while unsettled).
struct ScheduledMicDeletion {
  std::string capture_request_id;
  std::function<std::optional<MicDeletionOutcome>()> read_resolution;
};

// The microphone side's deletion authority.
class MicDeletionAuthority {
 public:
  virtual ~MicDeletionAuthority() = default;
  // A scheduled deletion; nothing when the session has no recording to hand over (none,
  // already settled, already deleted or too late); or
  // "Failed to schedule microphone deletion authority: {}".
  virtual Result<std::optional<ScheduledMicDeletion>> schedule_deletion(const std::string& session_id) = 0;
};

// For a build without microphone recordings: never anything to hand over.
class NoMicRecordings final : public MicDeletionAuthority {
 public:
  Result<std::optional<ScheduledMicDeletion>> schedule_deletion(const std::string&) override {
    return std::optional<ScheduledMicDeletion>();
  }
};

struct DeletionSettings {
  uint32_t authority_reads = 20;
  std::chrono::milliseconds authority_interval{300};
};

// Full paths of the folder's entries whose names satisfy `matches`, in the system's
// order; a missing folder gives none.
Result<std::vector<std::filesystem::path>> list_session_artifacts(
    const std::filesystem::path& folder, const std::string& session_id,
    bool (*matches)(std::string_view name, std::string_view session_id));

rt::Task<Status> delete_session_files(rt::Runtime& runtime, MicDeletionAuthority& authority, std::string session_id,
                                      DeletionSettings settings);

}  // namespace vr::upload
