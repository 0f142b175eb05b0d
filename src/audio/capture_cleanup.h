#pragma once
// Ending a system-audio capture. Whoever ends it first (stop_capture, a failed start's
// resolution, or the supervisor when the worker ended on its own) claims it in the
// registry and starts its cleanup on an "f1-audio-cleanup" thread: seal and drain the
// PCM bridge, wait for the start's publications, run the deferred actions, join the
// worker, finish the encoder, probe the file and decide the TerminalRecord. The claimer
// waits a bounded time for that record; a cleanup that outlives the deadlines leaves a
// quarantine terminal in its place and lives on in the bounded quarantine.
//
// Deadlines are fixed at the claim: the stop deadline (claim + 3 s) and the absolute
// shutdown deadline (30 s after it). A cleanup that is finalizing or probing the file
// at the stop deadline gets until the absolute deadline.
#include <optional>
#include <string>

#include "audio/audio_state.h"
#include "audio/capture_entry.h"
#include "audio/cleanup_handle.h"
#include "audio/loopback_worker.h"
#include "messages/args.h"
#include "messages/capture.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/ipc.h"
#include "platform/result.h"

namespace vr::audio {

inline constexpr char kCommitLostEpoch[] = "terminal commit lost the exact capture epoch";

// Seals the bridge and waits for it to drain until `deadline`; when it does not drain
// (or cannot be sealed) and `abort_if_not_drained`, waits on without a deadline, then
// closes the bridge for good: phase BridgeClosed, Abort through the bridge, sender
// closed. Returns (sealed, drained); no bridge counts as both.
struct BridgeShutdown {
  bool sealed = false;
  bool drained = false;
};
BridgeShutdown shut_down_pcm_bridge(CleanupPhaseCell& phase, PcmBridge* bridge, MonoInstant deadline,
                                    const MonotonicClock& clock, bool abort_if_not_drained);
// Moves the phase to BridgeClosed (or finds it there) and aborts the encoder through
// the bridge; false and nothing done when the phase is elsewhere.
bool abort_pcm_bridge(CleanupPhaseCell& phase, PcmBridge* bridge);

// Starts the cleanup of a claimed capture (consumed).
CleanupHandle start_capture_cleanup(const AudioState& state, CaptureEntry entry, bool stopped_before_start,
                                    MonoInstant stop_deadline);

// Waits for the cleanup's record (until the stop deadline; until the absolute deadline
// while it is finalizing or probing) and commits it; otherwise commits the quarantine
// terminal with the handle. `identity` is the claimed copy of the capture.
Result<messages::TerminalRecord> await_capture_completion(const AudioState& state, const CaptureEntry& identity,
                                                          CleanupHandle handle, MonoInstant stop_deadline,
                                                          MonoInstant absolute_deadline);

// The stop command.
Result<messages::StopCaptureResult> stop_capture(const AudioState& state, const messages::StopCaptureArgs& args);

// The body of "wasapi-system-audio-supervisor": waits for the worker's completion and,
// when the capture is still live, takes it over: reports the loss on onTruth, runs
// the cleanup and reports the terminal record.
void run_wasapi_supervisor(const AudioState& state, Receiver<WorkerCompletion> completion, ipc::ChannelPtr on_truth,
                           std::string capture_request_id, uint64_t epoch);

}  // namespace vr::audio
