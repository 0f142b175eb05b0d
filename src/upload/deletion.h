#pragma once
// delete_session_files: removes one session's recordings by name (system-audio files
// directly in the temporary folder, microphone files in the recordings folder), leaves
// the microphone recordings that the capture lifecycle still owns to that lifecycle,
// waits for each one's confirmed deletion and proves that nothing is left.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mic/deletion_authority.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace vr::upload {

struct DeletionSettings {
  uint32_t authority_reads = 20;
  std::chrono::milliseconds authority_interval{300};
};

// Full paths of the folder's entries whose names satisfy `matches`, in the system's
// order; a missing folder gives none.
Result<std::vector<std::filesystem::path>> list_session_artifacts(
    const std::filesystem::path& folder, const std::string& session_id,
    bool (*matches)(std::string_view name, std::string_view session_id));

rt::Task<Status> delete_session_files(rt::Runtime& runtime, mic::MicDeletionAuthority& authority, std::string session_id,
                                      DeletionSettings settings);

}  // namespace vr::upload
