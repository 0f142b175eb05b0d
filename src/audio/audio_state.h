#pragma once
// AudioState: the system-audio state of the process, created once at start-up and
// shared (by copy of its handles) with every command, capture thread and cleanup
// thread. Six parts, each behind its own mutex:
//   1 AdmissionState   2 CaptureRegistry   3 TombstoneState   4 QuarantineState
//   5 PermissionCheckMemo   6 ProcessLifetimeLock
// A routine that holds several of parts 1-4 takes them in that order and releases
// them in reverse; ProcessLifetimeLock is held only for one lock attempt and never
// together with another part; PermissionCheckMemo is always taken alone.
//
// ProcessLifetimeLock holds an exclusive, non-blocking flock on
// <temp>/velmoranth-recorder-system-audio-successor.lock for the life of the process:
// a second instance cannot take it while the first runs, and a successor learns from
// it that its predecessor has exited.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/capture_entry.h"
#include "audio/cleanup_handle.h"
#include "audio/diagnostics.h"
#include "messages/capture.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/poison_mutex.h"
#include "platform/result.h"
#include "platform/session_origin.h"
#include "platform/threads.h"

namespace vr::audio {

inline constexpr char kProcessLockFileName[] = "velmoranth-recorder-system-audio-successor.lock";
inline constexpr uint64_t kDefaultQuarantineLimit = 4;

// ---------------------------------------------------------------------------------
// The lock primitive (injected: tests script contention and failures).

struct LockIoFailure {
  std::string text;                   // the OS error's text
  std::optional<std::string> kind;    // "NotFound", "PermissionDenied", "WouldBlock", ...
  std::optional<int32_t> code;        // errno
};

// The I/O error kind's name for an errno value ("Other" when none fits).
std::string io_error_kind_name(int errno_value);
LockIoFailure lock_io_failure(int errno_value);

class LockPrimitive {
 public:
  enum class Try { kAcquired, kWouldBlock, kFailed };
  struct TryResult {
    Try outcome = Try::kFailed;
    LockIoFailure failure;  // for kFailed
  };
  virtual ~LockPrimitive() = default;
  // Opens the lock file for reading and writing: created 0600 when missing, never
  // truncated, never through a final symbolic link.
  virtual std::variant<UniqueFd, LockIoFailure> open(const std::filesystem::path& path) = 0;
  // One exclusive, non-blocking attempt on the whole file.
  virtual TryResult try_lock(const UniqueFd& file) = 0;
};

// open(O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC, 0600) and flock(LOCK_EX|LOCK_NB).
class FlockPrimitive final : public LockPrimitive {
 public:
  std::variant<UniqueFd, LockIoFailure> open(const std::filesystem::path& path) override;
  TryResult try_lock(const UniqueFd& file) override;
};

std::shared_ptr<LockPrimitive> system_lock_primitive();

// ---------------------------------------------------------------------------------
// The six parts.

struct AdmissionState {
  std::optional<uint64_t> active_reconciliation_token;
  uint64_t quarantine_limit = kDefaultQuarantineLimit;
  uint64_t quarantine_count = 0;
  uint64_t next_epoch = 1;
  uint64_t next_reconciliation_token = 1;
  bool exhausted = false;  // once set, stays set for the life of the process
};

enum class RegistryState { kEmpty, kStarting, kLive, kClosing };
std::string_view registry_state_name(RegistryState state);

// One slot: Empty, or one entry in Starting, Live or Closing.
struct CaptureRegistry {
  RegistryState state = RegistryState::kEmpty;
  std::optional<CaptureEntry> entry;
  // Set when the program is ending (its window closed): no capture is admitted after.
  bool refusing_starts = false;

  bool holds(std::string_view id, uint64_t epoch) const {
    return state != RegistryState::kEmpty && entry && entry->same_capture(id, epoch);
  }
};

struct CaptureKey {
  std::string capture_request_id;
  uint64_t epoch = 0;
  auto operator<=>(const CaptureKey&) const = default;
};

struct Tombstone {
  messages::TerminalRecord record;
  std::string session_id;
  MonoInstant committed_at{};
  std::optional<MonoInstant> acknowledged_at;
  std::optional<MonoInstant> retired_at;
  std::optional<MonoInstant> owner_released_at;  // unset while the cleanup sits in quarantine
  bool expired = false;
};

struct TombstoneState {
  std::map<CaptureKey, Tombstone> tombstones;
  std::map<CaptureKey, bool> retired_keys;  // value: expired; never removed
};

struct QuarantineEntry {
  std::string capture_request_id;
  std::string session_id;
  CleanupHandle cleanup;
  uint64_t epoch = 0;
};

struct QuarantineState {
  std::vector<QuarantineEntry> entries;
};

struct PermissionCheckMemo {
  std::optional<bool> checked;
};

// The state of the process-lifetime lock.
struct ProcessLifetimeLock {
  std::filesystem::path path;
  std::optional<UniqueFd> file;               // none when opening failed
  std::optional<LockAttemptError> last_error;  // sticky once set
  bool acquired = false;                       // never turns false again
  std::shared_ptr<LockPrimitive> primitive;
};

// held or contended, or an error (its outcome is the error's).
struct LockAttemptResult {
  LockOutcome outcome = LockOutcome::kContended;
  std::optional<LockAttemptError> error;
};

// ---------------------------------------------------------------------------------
// Injected time and deadlines (the defaults are the product's values).

struct AudioTimings {
  std::chrono::milliseconds tombstone_expiry{86'400'000};    // unacknowledged record expires
  std::chrono::milliseconds tombstone_eviction{900'000};     // retired record leaves
  std::chrono::nanoseconds ready_wait = std::chrono::seconds(5);       // worker's Ready
  std::chrono::nanoseconds stop_wait = std::chrono::seconds(3);        // claim -> stop deadline
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(30);  // stop -> absolute deadline
  std::chrono::nanoseconds resolution_wait = std::chrono::seconds(3);  // a failed start's wait
  std::chrono::nanoseconds successor_wait = std::chrono::seconds(3);   // predecessor's lock
  std::chrono::nanoseconds successor_poll = std::chrono::milliseconds(10);
};

struct AudioEnvironment {
  const MonotonicClock* clock = &system_monotonic_clock();
  ThreadSpawner* spawner = &default_spawner();
  AudioTimings timings;
};

// The folder of the lock file, or why there is none.
using LockFolder = std::variant<std::filesystem::path, LockIoFailure>;

// The private temporary folder (temp_dir()). When it is refused, the failure carries
// the I/O kind and code of the folder it would live in ($TMPDIR or /tmp) when that
// cannot be read, and PermissionDenied when the folder was refused as unsafe.
LockFolder private_lock_folder();

struct AudioStateOptions {
  std::function<LockFolder()> temp_folder;  // private_lock_folder by default
  std::shared_ptr<LockPrimitive> lock_primitive;  // flock by default
  AudioEnvironment environment;
  // Where each session's tracks begin; shared with the microphone side (a record of
  // its own by default).
  std::shared_ptr<SessionOrigins> session_origins;
};

class AudioState {
 public:
  std::shared_ptr<PoisonMutex<AdmissionState>> admission;
  std::shared_ptr<PoisonMutex<CaptureRegistry>> registry;
  std::shared_ptr<PoisonMutex<TombstoneState>> tombstones;
  std::shared_ptr<PoisonMutex<QuarantineState>> quarantine;
  std::shared_ptr<PoisonMutex<PermissionCheckMemo>> permission_memo;
  std::shared_ptr<PoisonMutex<ProcessLifetimeLock>> process_lock;
  std::shared_ptr<const AudioEnvironment> environment;
  std::shared_ptr<SessionOrigins> session_origins;

  const MonotonicClock& clock() const { return *environment->clock; }
  ThreadSpawner& spawner() const { return *environment->spawner; }
  const AudioTimings& timings() const { return environment->timings; }
};

// Builds the state: every part at its initial value, and the lock file opened and
// tried once. Never fails because of the lock file: a failure is kept inside
// ProcessLifetimeLock and shows at the first admission.
AudioState create_audio_state();
AudioState create_audio_state(AudioStateOptions options);

// Opens the lock file in `folder` (or records why it could not) and makes one attempt.
ProcessLifetimeLock open_process_lifetime_lock(const LockFolder& folder, std::shared_ptr<LockPrimitive> primitive);

// One attempt; the caller holds the ProcessLifetimeLock mutex. Held stays held and a
// stored error is returned again, both without asking the OS; contention is never
// stored.
LockAttemptResult try_acquire_process_lifetime_lock(ProcessLifetimeLock& lock);

// The check_permission body: marks the memo; this platform needs no permission.
Result<messages::CapturePermissionStatus> check_permission(const AudioState& state);

}  // namespace vr::audio

#include "platform/ipc.h"

namespace vr::audio {

// Sends one message on the front end's onTruth channel; the channel's result.
Status send_truth_message(const ipc::ChannelPtr& channel, const messages::CaptureTruthMessage& message);

}  // namespace vr::audio
