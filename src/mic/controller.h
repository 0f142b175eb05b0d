#pragma once
// The capture controller: the managed state through which every microphone command
// reaches the recording lifecycle. It keeps one entry per session (the live capture's
// guard, its resolution slot and mute control), the level monitor's slot, the id
// counters and the selected device, and turns the lifecycle's outcomes into command
// results. No lock of the controller is held across a call into the lifecycle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "encoder/opus_encoder.h"
#include "messages/capture.h"
#include "mic/capture_feed.h"
#include "mic/deletion_authority.h"
#include "mic/lifecycle.h"
#include "platform/poison_mutex.h"
#include "platform/session_origin.h"

namespace vr::mic {

inline constexpr char kMonitorWhileCapture[] = "cannot start mic monitor while capture is active";
inline constexpr char kMonitorSuperseded[] = "mic monitor construction was superseded";
inline constexpr char kMonitorRefused[] = "mic monitor could not acquire the audio device";
inline constexpr char kDisposedBeforeLive[] = "recording construction was disposed before it went live";
inline constexpr char kNoCaptureForSession[] = "no capture in progress for this session";

class CaptureController final : public MicDeletionAuthority {
 public:
  // `origins` tells where each session's tracks begin (shared with the tutor's side;
  // a record of its own when none is given).
  explicit CaptureController(std::shared_ptr<RecordingLifecycle> lifecycle,
                             std::shared_ptr<SessionOrigins> origins = nullptr)
      : lifecycle_(std::move(lifecycle)),
        origins_(origins ? std::move(origins) : std::make_shared<SessionOrigins>()) {}

  bool has_live_capture();
  std::optional<std::string> read_selected_device();
  void select_device(std::optional<std::string> device_id);

  // A session's recording begins where the session began: a later recording of the
  // same session (a recovery, an unmute that starts a new capture) opens its file with
  // the newest earlier one that was kept (which holds those before it) and silence up
  // to its own start, so that its one file holds the whole session.
  messages::MicStartResult start_recording(const std::string& session_id, StreamBuilder builder,
                                           const encoder::EncoderConfig& config, std::shared_ptr<MicCaptureFeed> feed);

  // How long a recording waits, before its first samples, for the earlier recording
  // it opens with to be finished: a long recording's finalization and read-back take
  // seconds. The recording's own audio waits in its encoder meanwhile. A stop right
  // after the start leaves its finish, which waits for this first, half of the
  // finalizer's 30 s.
  static constexpr std::chrono::milliseconds kEarlierRecordingWait{15'000};
  // Sessions whose recordings are remembered for that.
  static constexpr size_t kRememberedSessions = 16;
  messages::MicCaptureResolution stop_recording(const std::string& session_id);
  bool release_live_capture(const std::string& session_id, uint64_t epoch);
  bool attach_control(const std::string& session_id, uint64_t epoch, std::shared_ptr<MicCaptureFeed> feed);
  std::shared_ptr<MicCaptureFeed> find_control(const std::string& session_id, uint64_t epoch);
  messages::MicCancelResult cancel_recording(const std::string& session_id);
  Result<std::vector<ScheduledMicDeletion>> schedule_deletion(const std::string& session_id) override;
  messages::MicCaptureResolution get_session_resolution(const std::string& session_id);
  void prune_sessions();
  // Whether a recording is live, being built, or stopped with its resolution not yet
  // settled.
  bool has_unsettled_recording();
  // Whether a start is still building its recording.
  bool has_start_in_flight() { return starts_in_flight_.load() != 0; }
  // Stops every live recording as stop_recording does, and returns the resolution
  // slots of every recording not yet settled (those stopped before included): each
  // settles once its file is finalized or given up, within the lifecycle's deadlines.
  // A start still being built goes live and is stopped by a later call.
  std::vector<std::shared_ptr<ResolutionSlot>> stop_all_recordings();
  // Refuses every start from now on (the program is ending). A start already past its
  // own look is seen by has_start_in_flight.
  void refuse_new_starts() { refusing_starts_.store(true); }
  Status start_monitor(StreamBuilder builder);
  void stop_monitor();

  RecordingLifecycle& lifecycle() { return *lifecycle_; }
  size_t session_count();

 private:
  // An earlier recording of the same session that a newer start replaced while it
  // was still resolving: kept so that its deletion can still be asked for.
  struct EarlierRecording {
    std::string capture_request_id;
    std::shared_ptr<ResolutionSlot> resolution;
  };
  struct SessionEntry {
    std::string capture_request_id;
    std::shared_ptr<ResolutionSlot> resolution;
    std::optional<LiveCaptureGuard> live;
    std::shared_ptr<MicCaptureFeed> control;
    std::vector<EarlierRecording> earlier;
  };
  // The resolutions of a session's recordings, oldest first: a newer one opens its
  // file with the newest of them that was kept. Kept apart from the session entries,
  // which a later start prunes once they settled.
  struct SessionHistory {
    std::string session_id;
    std::vector<std::shared_ptr<ResolutionSlot>> recordings;
    // Why the newest start of the session made no recording (it failed before its
    // capture went live); cleared by the next start that goes live.
    std::optional<std::string> failed_start;
  };
  struct MonitorSlot {
    std::string id;
    LiveCaptureGuard guard;
  };
  using Sessions = std::unordered_map<std::string, SessionEntry>;

  PoisonMutex<Sessions>::Guard lock_sessions();
  encoder::TrackPrefixSource session_prefix(const std::string& session_id, MonoInstant admitted,
                                            std::vector<std::shared_ptr<ResolutionSlot>> earlier);
  messages::MicCaptureResolution read_reply(const std::shared_ptr<ResolutionSlot>& slot);
  // The session's microphone result: the newest recording's, unless the newest
  // capture failed (or failed to start) after an earlier recording of the session was
  // kept; then that kept recording stands, marked as missing what came after it.
  // `latest` is the session entry's resolution, null without an entry.
  messages::MicCaptureResolution session_reply(const std::string& session_id,
                                               const std::shared_ptr<ResolutionSlot>& latest);
  void note_failed_start(const std::string& session_id, std::string why);

  std::shared_ptr<RecordingLifecycle> lifecycle_;
  std::shared_ptr<SessionOrigins> origins_;
  PoisonMutex<Sessions> sessions_;
  PoisonMutex<std::deque<SessionHistory>> history_;  // the most recent sessions, newest last
  PoisonMutex<std::optional<MonitorSlot>> monitor_;
  std::atomic<uint64_t> monitor_sequence_{0};
  std::atomic<uint64_t> capture_sequence_{0};
  std::atomic<uint32_t> starts_in_flight_{0};
  std::atomic<bool> refusing_starts_{false};
  PoisonMutex<std::optional<std::string>> selected_device_;
};

}  // namespace vr::mic
