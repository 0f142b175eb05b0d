#pragma once
// Successor reconciliation: after a restart, the front end hands over the cleanup
// record of a capture the previous process left unfinished. Once the predecessor's
// process-lifetime lock proves it has exited, and while this process has captured
// nothing, exactly that capture's file is deleted and its absence verified.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "audio/audio_state.h"
#include "messages/args.h"
#include "messages/capture.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace vr::audio {

struct SuccessorDeps {
  // The folder of the system-audio files; temp_dir() by default.
  std::function<Result<std::filesystem::path>()> temp_folder;
  // Sleeps between attempts (tests move their clock instead).
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// Deletes <folder>/{sessionId}-{epoch}-tab.webm and verifies it is gone, retrying a
// busy file until `deadline`. The first attempt is always made.
Status remove_exact_cleanup_artifact(const std::filesystem::path& folder, std::string_view session_id,
                                     uint64_t epoch, MonoInstant deadline, const MonotonicClock& clock,
                                     const std::function<void(std::chrono::nanoseconds)>& sleep);

// The command; never fails.
messages::SuccessorCleanupResult reconcile_successor_cleanup(const AudioState& state,
                                                             const messages::SuccessorCleanupArgs& args,
                                                             const SuccessorDeps& deps = {});

}  // namespace vr::audio
