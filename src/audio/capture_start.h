#pragma once
// Starting a system-audio capture: admission under the process-lifetime lock, the
// capture's own file, its encoder, the worker and supervisor threads, and the Ready
// handshake. A start that fails after its admission never leaves the request open: it
// is resolved to exactly one committed TerminalRecord, or to a rejection that asks for
// a restart.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "audio/audio_state.h"
#include "audio/capture_parts.h"
#include "audio/loopback_worker.h"
#include "encoder/pipeline.h"
#include "messages/capture.h"
#include "platform/channel.h"
#include "platform/fd.h"
#include "platform/ipc.h"
#include "platform/loopback.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace vr::audio {

inline constexpr char kEmptyCaptureRequestId[] = "captureRequestId must not be empty";

// What a start needs besides the AudioState.
struct StartCaptureDeps {
  loopback::EnumeratorFactory enumerator_factory = loopback::default_enumerator_factory();
  // The folder of the system-audio files; temp_dir() by default.
  std::function<Result<std::filesystem::path>()> temp_folder;
  // Tests: faults injected into the encoder thread.
  encoder::EncoderTestHooks encoder_hooks;
};

Result<std::filesystem::path> system_audio_folder(const StartCaptureDeps& deps);
// <folder>/{sessionId}-{epoch}-tab.webm
std::filesystem::path system_audio_artifact_path(const std::filesystem::path& folder, std::string_view session_id,
                                                 uint64_t epoch);
// Creates the file (read-write, never an existing one, never through a link).
Result<std::pair<UniqueFd, std::filesystem::path>> create_system_audio_artifact(const std::filesystem::path& folder,
                                                                                std::string_view session_id,
                                                                                uint64_t epoch);

// What a failed start still holds for its worker: the Ready acknowledgement sender, or
// the startup receiver.
using StartHeldItem = std::variant<std::monostate, OneshotSender<ReadyAck>, Receiver<WorkerEvent>>;

// Ends a failed start's request: replays a committed record, waits for another
// party's, or claims the capture, cleans it up and commits the failure record. Writes
// one refused line. The held item is released before any wait, so a worker blocked on
// it can be joined by the cleanup.
messages::StartCaptureResult resolve_capture_request(const AudioState& state, std::string_view capture_request_id,
                                                     uint64_t epoch, std::string_view stage,
                                                     messages::LossReason cause, std::string cause_text,
                                                     StartHeldItem held = {});

// Hands an encoder pipeline to the capture's cleanup: aborted then (Abort, stop), or
// now when the cleanup already ran. The file is never deleted here.
void defer_pipeline_abort(CleanupOwner& owner, encoder::EncoderPipeline pipeline);
// Abandons the worker's gate and hands the worker to the capture's cleanup to stop and
// join; leaves the start's publication.
void abandon_worker(const AudioState& state, std::string_view capture_request_id, uint64_t epoch,
                    CleanupOwner& owner, WasapiHandle handle);
// Publishes the worker's handle into the registry entry and opens its gate; otherwise
// abandons the gate and hands the handle back.
std::optional<WasapiHandle> publish_worker_resources(const AudioState& state, std::string_view capture_request_id,
                                                     uint64_t epoch, WasapiHandle handle);
// After the supervisor's spawn: nothing when it started; otherwise the reply that
// ends the start.
std::optional<messages::StartCaptureResult> check_supervisor_spawn(const AudioState& state,
                                                                   std::string_view capture_request_id,
                                                                   uint64_t epoch, CleanupOwner& owner,
                                                                   StartGate& gate, std::optional<WasapiHandle>& slot,
                                                                   const Status& spawned);

// The start command. Fails only for a refused session or request id, or when the
// blocking wait for Ready could not run.
rt::Task<Result<messages::StartCaptureResult>> start_capture(rt::Runtime& runtime, AudioState state,
                                                             std::string capture_request_id, std::string session_id,
                                                             ipc::ChannelPtr on_level, ipc::ChannelPtr on_truth,
                                                             std::shared_ptr<const StartCaptureDeps> deps);

}  // namespace vr::audio
