#pragma once
// The settled outcome of one microphone recording. Every recording ends in exactly
// one RecordingResolution, published once into its resolution slot; the commands,
// the deletion request and the session-file deletion only ever read copies of it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "messages/capture.h"
#include "messages/signal.h"
#include "mic/recording_plane.h"
#include "platform/poison_mutex.h"

namespace vr::mic {

// What is known about the recording's file.
namespace fate {
struct Present {
  std::string path;
  bool operator==(const Present&) const = default;
};
// The file was deleted (and, with deletion_verified, the deletion was checked).
struct Deleted {
  bool operator==(const Deleted&) const = default;
};
// A file may exist; nothing about it is verified.
struct Unresolved {
  std::optional<std::string> path;
  bool operator==(const Unresolved&) const = default;
};
// No file was ever made for this recording, so nothing was kept or deleted.
struct NotCreated {
  bool operator==(const NotCreated&) const = default;
};
}  // namespace fate
using ArtifactFate = std::variant<fate::Present, fate::Deleted, fate::Unresolved, fate::NotCreated>;

// What the encoder reported when it was stopped (its result without the duration).
struct EncoderOutcome {
  std::optional<messages::SignalSummary> signal;
  std::optional<std::string> path;
  std::optional<std::string> error;
  uint64_t timeline_samples = 0;
  uint64_t bytes_written = 0;
  bool truncated = false;
};

enum class TerminalKind : uint8_t { kCancelled, kFinalized, kFailed };

struct RecordingResolution {
  ArtifactFate fate = fate::Unresolved{};
  std::optional<EncoderOutcome> encoder;
  std::optional<IngestSnapshot> ingest;
  std::string key;  // the capture request id
  // Carried from the recording job and compared, never interpreted: the epoch, the
  // terminal op's id and whether the job was a recording.
  uint64_t generation = 0;
  uint64_t op_id = 0;
  uint8_t job_flag = 0;
  bool deletion_verified = false;
  std::optional<bool> commit_mark;  // present once the drain took its decision
  std::optional<messages::ArtifactRetention> retention;
  TerminalKind kind = TerminalKind::kFailed;
  bool cancelled_flag = false;  // meaningful for kCancelled

  // 0 and 1: cancelled and deleted (without and with the flag); 2: kept; 4: neither
  // verified nor kept.
  uint8_t outcome_code() const;
  // The microphone deletion authority: cancelled, the deletion verified and the file
  // deleted.
  bool grants_deletion_authority() const;
};

// Field-by-field equality (floats bit for bit).
bool same_resolution(const RecordingResolution& a, const RecordingResolution& b);

// The one-time right to settle a recording's resolution.
class PublishPermit {
 public:
  PublishPermit() = default;
  PublishPermit(PublishPermit&& o) noexcept : armed_(std::exchange(o.armed_, false)) {}
  PublishPermit& operator=(PublishPermit&& o) noexcept {
    armed_ = std::exchange(o.armed_, false);
    return *this;
  }
  static PublishPermit grant() {
    PublishPermit p;
    p.armed_ = true;
    return p;
  }
  explicit operator bool() const { return armed_; }

 private:
  bool armed_ = false;
};

// Unsettled until a resolution is published; a settled slot never changes.
class ResolutionSlot {
 public:
  explicit ResolutionSlot(std::string key) : key_(std::move(key)) {}
  const std::string& key() const { return key_; }
  // True when a second, different resolution was offered after the first.
  bool conflict() const;

 private:
  friend void settle_recording_resolution(ResolutionSlot&, PublishPermit, RecordingResolution);
  friend std::optional<RecordingResolution> read_recording_resolution(const ResolutionSlot&);
  friend bool is_recording_resolution_settled(const ResolutionSlot&);
  struct Inner {
    std::optional<RecordingResolution> value;
    bool conflict = false;
  };
  PoisonMutex<Inner>::Guard lock() const;
  const std::string key_;
  mutable PoisonMutex<Inner> inner_;
};

// Publishes once; a later, different offer only sets the conflict flag.
void settle_recording_resolution(ResolutionSlot& slot, PublishPermit permit, RecordingResolution resolution);
// A copy of the settled resolution, or nothing while unsettled.
std::optional<RecordingResolution> read_recording_resolution(const ResolutionSlot& slot);
bool is_recording_resolution_settled(const ResolutionSlot& slot);

// The command reply for a settled resolution.
messages::MicCaptureResolution to_mic_capture_resolution(const RecordingResolution& r);

inline constexpr char kStillResolving[] = "recording still resolving";
inline constexpr char kNoRecording[] = "no recording was in progress";
messages::MicCaptureResolution still_resolving_reply();
messages::MicCaptureResolution no_recording_reply();

}  // namespace vr::mic
