#pragma once
// The microphone recording file: created exclusively under a name we control in the
// pinned recordings folder, known by its strong identity, and never lost track of.
// A created file is handed over inside the result, removed after an identity check,
// or handed back to the lifecycle as an ArtifactCleanupRecord for later cleanup.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "encoder/identity.h"
#include "encoder/opus_encoder.h"
#include "encoder/pipeline.h"
#include "platform/file_identity.h"
#include "platform/result.h"
#include "platform/threads.h"

namespace vr::mic {

// "velmoranth-recordings" inside the user's temporary folder.
inline constexpr const char* kRecordingsFolderName = "velmoranth-recordings";
Result<std::filesystem::path> recordings_dir();

// Non-empty, ASCII letters, digits, '-' and '_' only.
bool is_valid_recording_id(const std::string& id);

// Tells the lifecycle whether the recording's file exists yet.
class CleanupSlot {
 public:
  enum class State : uint8_t { kConsumed = 0, kReleased = 1, kReserved = 2, kArmed = 3 };

  State state() const;
  // Blocks while the slot is reserved; returns the state it left for.
  State wait_while_reserved() const;
  // A released slot becomes consumed (once): true when this call did it.
  bool consume_released();

 private:
  friend void arm_cleanup_slot(std::shared_ptr<CleanupSlot> slot);
  friend void release_cleanup_reservation(CleanupSlot& slot);
  void move_from_reserved(State to);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  State state_ = State::kReserved;
};

// A new slot in state reserved.
std::shared_ptr<CleanupSlot> reserve_cleanup_slot();
// Reserved -> armed, waking all waiters; any other state stays. Ends the caller's share.
void arm_cleanup_slot(std::shared_ptr<CleanupSlot> slot);
// Reserved -> released, waking all waiters; any other state stays.
void release_cleanup_reservation(CleanupSlot& slot);

// A share of a slot held while the file does not exist yet. Released without being
// armed, it releases the slot (release_cleanup_reservation).
class CleanupReservation {
 public:
  explicit CleanupReservation(std::shared_ptr<CleanupSlot> slot) : slot_(std::move(slot)) {}
  CleanupReservation(CleanupReservation&&) noexcept = default;
  CleanupReservation& operator=(CleanupReservation&& o) noexcept {
    if (this != &o) {
      release();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~CleanupReservation() { release(); }
  // The file exists: arms the slot and ends this share.
  void arm() {
    if (slot_) arm_cleanup_slot(std::move(slot_));
  }
  void release() {
    if (slot_) release_cleanup_reservation(*slot_);
    slot_.reset();
  }

 private:
  std::shared_ptr<CleanupSlot> slot_;
};

// The number a handed-back record is kept under.
struct RetainedArtifactId {
  uint64_t value = 0;
  bool operator==(const RetainedArtifactId&) const = default;
  // "RetainedArtifactId(7)"
  std::string debug_text() const { return "RetainedArtifactId(" + std::to_string(value) + ")"; }
};

// A created file that could not be removed safely. Releasing it closes its handles.
class ArtifactCleanupRecord {
 public:
  virtual ~ArtifactCleanupRecord() = default;
  // The stored full path, else the folder path joined with the name.
  virtual std::filesystem::path file_path() const = 0;
  virtual std::optional<std::string> fingerprint() const = 0;
  // Whether a file of that name still opens in the folder.
  virtual bool still_resolves() const = 0;
  // The identity-checked deletion again: true when the file is gone afterwards.
  virtual bool retry_delete() = 0;
};

// A reserved place for one handed-back record. Destroying the handle without using it
// releases it.
class CleanupHandBack {
 public:
  virtual ~CleanupHandBack() = default;
  // Stores the record in the slot (releasing any stored before).
  virtual RetainedArtifactId hand_back(std::unique_ptr<ArtifactCleanupRecord> record) = 0;
};

// The lifecycle's slot for a record that creation hands back.
class CleanupHandBackSlot {
 public:
  virtual ~CleanupHandBackSlot() = default;
  // A handle, or nothing when no record could be kept.
  virtual std::unique_ptr<CleanupHandBack> reserve() = 0;
};

// Hands `record` back through `handle`, which must be present (a fatal internal error
// otherwise), and uses the handle up.
RetainedArtifactId expect_cleanup_slot(std::unique_ptr<CleanupHandBack>& handle,
                                       std::unique_ptr<ArtifactCleanupRecord> record);

// The pipeline writing the new file, with the file's identity.
struct RecordingArtifact {
  encoder::EncoderPipeline pipeline;
  encoder::ArtifactIdentity identity;
};

// Creates "{recording_id}.webm" in the recordings folder and starts its encoder
// pipeline. After a failure the caller looks into `hand_back` for a record.
Result<RecordingArtifact> create_recording_artifact(CleanupHandBackSlot& hand_back, CleanupReservation reservation,
                                                    const encoder::EncoderConfig& config,
                                                    const std::string& recording_id,
                                                    ThreadSpawner& spawner = default_spawner());

// The same in a given recordings folder (created when missing).
Result<RecordingArtifact> create_recording_artifact_in(const std::filesystem::path& recordings_folder,
                                                       CleanupHandBackSlot& hand_back,
                                                       CleanupReservation reservation,
                                                       const encoder::EncoderConfig& config,
                                                       const std::string& recording_id, ThreadSpawner& spawner);

}  // namespace vr::mic
