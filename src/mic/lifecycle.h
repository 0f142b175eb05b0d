#pragma once
// The microphone recording lifecycle: the one object through which every microphone
// capture of the process (recordings and the level monitor) is born and dies.
//
// - One device user at a time: the DeviceLease admits one construction and numbers
//   the captures (its generation is the capture's epoch); a failure that leaves the
//   device layer unusable latches it for the rest of the process.
// - Bounded outstanding work: the OwnerRegistry counts native owners still alive and
//   refuses a construction while too many are outstanding.
// - Per-capture ordering: each capture request id and monitor id has a SessionLane
//   whose state decides whether a construction may start or go live and what a stop
//   that races it does.
// - Every blocking native step runs under a deadline of the LifecycleWatchdog.
//
// A stopped recording is drained on a worker thread ("mic-terminal-worker", or
// "mic-capture-waiter" while the attach side still holds its parts): the forwarding
// worker is stopped, the file is finalized and checked, or aborted and deleted when a
// deletion was requested in time, and the RecordingResolution is settled once.
//
// Everything the lifecycle waits on is injected (clock, thread spawner, stream
// builder, recording maker, checker, policy), so tests make fresh instances and drive
// the watchdog by hand.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "encoder/opus_encoder.h"
#include "encoder/pipeline.h"
#include "mic/adapters/artifact_identity.h"
#include "mic/adapters/recording_artifact.h"
#include "mic/device_lease.h"
#include "mic/owner_registry.h"
#include "mic/recording_plane.h"
#include "mic/resolution.h"
#include "mic/watchdog.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/threads.h"

namespace vr::mic {

// A started device stream as the lifecycle owns it.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Stops the device stream and releases it; no callback runs afterwards.
  virtual Status shut_down() = 0;
};

// What a stream builder gives: the started stream, or an error text with whether the
// device layer is still usable.
struct StreamBuild {
  std::unique_ptr<CaptureStream> stream;
  std::string error;
  bool device_usable = true;
  static StreamBuild failed(std::string text, bool usable = true) { return StreamBuild{nullptr, std::move(text), usable}; }
};
// Runs exactly once, on the constructing thread.
using StreamBuilder = std::function<StreamBuild()>;

// A new recording file with its encoder: the sink that finishes or aborts it, and
// the sender the recording plane forwards samples to.
struct MadeRecording {
  std::unique_ptr<encoder::RecordingSink> sink;
  std::unique_ptr<SampleSink> sender;
};
using RecordingMaker = std::function<Result<MadeRecording>(CleanupHandBackSlot& hand_back, CleanupReservation slot,
                                                           const encoder::EncoderConfig& config,
                                                           const std::string& recording_id, ThreadSpawner& spawner)>;
// The real file in the recordings folder with its "mic-encoder" pipeline.
RecordingMaker default_recording_maker();
// The same in a given folder (tests).
RecordingMaker recording_maker_in(std::filesystem::path folder);

struct LifecycleDeps {
  std::shared_ptr<DeviceLease> lease;             // default: the process's lease
  std::shared_ptr<const MonotonicClock> clock;    // default: the system's monotonic clock
  std::shared_ptr<ThreadSpawner> spawner;         // default: real named threads
  std::shared_ptr<const ArtifactIdentityChecker> checker;  // default: the file system checker
  RecordingMaker make_recording;                  // default: default_recording_maker()
  PlaneSettings plane;                            // the recording plane's sizes
  LifecyclePolicy policy;
  // Starts "mic-watchdog". Tests leave it off and call watchdog().run_cycle().
  bool start_watchdog_thread = true;
  // Tests: called at named points of a construction and a drain ("committed",
  // "published", "artifact", "decided") so that a race can be staged there.
  std::function<void(const std::string& point)> test_point;
};

class RecordingLifecycle;
struct SessionLane;
struct LifecycleCore;

// The controller's handle of a live capture. Dropping it releases the capture exactly
// as release_capture does.
class LiveCaptureGuard {
 public:
  LiveCaptureGuard(std::shared_ptr<LifecycleCore> core, std::shared_ptr<SessionLane> lane, uint64_t epoch);
  LiveCaptureGuard(LiveCaptureGuard&&) noexcept = default;
  LiveCaptureGuard& operator=(LiveCaptureGuard&& o) noexcept;
  LiveCaptureGuard(const LiveCaptureGuard&) = delete;
  LiveCaptureGuard& operator=(const LiveCaptureGuard&) = delete;
  ~LiveCaptureGuard();
  uint64_t epoch() const { return epoch_; }
  const std::shared_ptr<SessionLane>& lane() const { return lane_; }

 private:
  void release();
  std::shared_ptr<LifecycleCore> core_;
  std::shared_ptr<SessionLane> lane_;
  uint64_t epoch_ = 0;
};

namespace construct_outcome {
struct Attached {
  LiveCaptureGuard guard;
};
struct AttachPending {
  LiveCaptureGuard guard;
};
struct Superseded {};
struct StoppedBeforeStart {};
struct DisposedBeforeLive {};
struct Refused {
  bool from_lease = false;
  uint8_t reason = 0;  // 1: restart required; anything else: busy
};
struct Failed {
  std::string text;
};
}  // namespace construct_outcome
using ConstructOutcome =
    std::variant<construct_outcome::Attached, construct_outcome::AttachPending, construct_outcome::Superseded,
                 construct_outcome::StoppedBeforeStart, construct_outcome::DisposedBeforeLive,
                 construct_outcome::Refused, construct_outcome::Failed>;

namespace monitor_outcome {
struct Live {
  LiveCaptureGuard guard;
};
struct Superseded {};
struct LaneBusy {};
struct DisposedBeforeLive {};
struct Refused {
  bool from_lease = false;
  uint8_t reason = 0;
};
}  // namespace monitor_outcome
using MonitorOutcome = std::variant<monitor_outcome::Live, monitor_outcome::Superseded, monitor_outcome::LaneBusy,
                                    monitor_outcome::DisposedBeforeLive, monitor_outcome::Refused>;

namespace deletion_answer {
struct Pending {
  uint64_t epoch = 0;
};
struct AlreadyDeleted {};
struct TooLate {
  uint8_t commit = 0;  // 0: the artifact is kept
};
}  // namespace deletion_answer
using DeletionAnswer = std::variant<deletion_answer::Pending, deletion_answer::AlreadyDeleted, deletion_answer::TooLate>;

inline constexpr char kUnknownSession[] = "unknown session";
inline constexpr char kNoTerminalOp[] = "session has no active terminal op";

class RecordingLifecycle {
 public:
  // Starts "mic-watchdog" unless the deps say otherwise; a failure to start it is a
  // fatal internal error ("spawn watchdog").
  static std::shared_ptr<RecordingLifecycle> create(LifecycleDeps deps);
  ~RecordingLifecycle();

  // `prefix`, when given, tells the recording what opens its file before its own
  // audio (an earlier recording of the session and the silence since).
  ConstructOutcome construct_recording(const std::string& capture_request_id, StreamBuilder builder,
                                       const encoder::EncoderConfig& config,
                                       encoder::TrackPrefixSource prefix = nullptr);
  MonitorOutcome construct_monitor(const std::string& monitor_id, StreamBuilder builder);
  void release_capture(const std::string& id);
  // The same for a capture that is to be deleted: the deletion is requested before its
  // drain can start, so a cancel of a live recording is never answered too late.
  void release_capture_for_deletion(const std::string& id);
  // The lane's pending plane producer, moved out once.
  std::unique_ptr<PlaneProducer> take_plane_producer(const SessionLane& lane);
  // The lifecycle's monotonic clock, now.
  MonoInstant now() const;
  Result<DeletionAnswer> request_recording_deletion(const std::string& capture_request_id);

  // The lane's resolution slot (the lane is made if it does not exist yet).
  std::shared_ptr<ResolutionSlot> resolution_slot(const SessionLane& lane) const;

  LifecycleWatchdog& watchdog();
  DeviceLease& lease();
  OwnerRegistry& registry();
  // True when the watchdog is stopped or stalled (the health check of a construction).
  bool check_watchdog_health_unhealthy();
  const std::shared_ptr<LifecycleCore>& core_for_test() const { return core_; }

 private:
  explicit RecordingLifecycle(std::shared_ptr<LifecycleCore> core) : core_(std::move(core)) {}
  std::shared_ptr<LifecycleCore> core_;
};

// The lifecycle of this process, made on first use with the file system checker.
std::shared_ptr<RecordingLifecycle> process_recording_lifecycle();

}  // namespace vr::mic
