#pragma once
// Admission, the capture registry and the terminal records of system-audio capture.
//
// At most one capture is admitted at a time. Admission tries the process-lifetime
// lock, reaps the quarantine, sweeps expired records and gives the capture its epoch;
// the registry then holds it as Starting, Live or Closing until its one TerminalRecord
// is committed, which empties the slot and keeps the record as a tombstone until the
// front end has acknowledged and retired it.
//
// Every operation names its capture by captureRequestId and epoch and acts only when
// the slot still holds that capture in the expected state; otherwise it hands its
// argument back. Poisoned locks never end the process: each operation answers with
// the refusal it lists.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/audio_state.h"
#include "audio/capture_entry.h"
#include "audio/cleanup_handle.h"
#include "encoder/pipeline.h"
#include "messages/capture.h"
#include "platform/result.h"

namespace vr::audio {

// ---------------------------------------------------------------------------------
// Admission

struct StartAdmission {
  struct Admitted {
    uint64_t epoch = 0;
    bool operator==(const Admitted&) const = default;
  };
  using Rejected = messages::StartCaptureResult::Rejected;
  std::variant<Admitted, Rejected> value;

  bool admitted() const { return std::holds_alternative<Admitted>(value); }
};

// Admits one capture (the session id was checked by the caller). Writes the
// process_lifetime_lock line at every call.
StartAdmission admit_capture(const AudioState& state, std::string_view capture_request_id,
                             std::string_view session_id);

enum class CaptureEvent { kPacketObserved, kStopRequested, kWorkerEnded };

// The registry's state machine, on the locked slot: applies `event` to the capture
// (id, epoch) when the slot holds it and the event moves it; true when applied.
// kWorkerEnded records `reason` unless a loss was recorded before.
bool advance_capture_state(CaptureRegistry& slot, std::string_view capture_request_id, uint64_t epoch,
                           CaptureEvent event, std::optional<messages::LossReason> reason = std::nullopt);

// Releases quarantined cleanups that are over, lowering the quarantine count (never
// `exhausted`), and joins their threads after every lock is released; then sweeps
// expired records.
void reap_quarantine(const AudioState& state);

// ---------------------------------------------------------------------------------
// Operations on the admitted capture

// Publishes the encoder pipeline with a new PcmBridge around `sender` (Starting,
// matching and unclaimed); otherwise hands the pipeline back and releases the sender.
std::variant<std::shared_ptr<PcmBridge>, encoder::EncoderPipeline> publish_encoder_pipeline(
    const AudioState& state, std::string_view capture_request_id, uint64_t epoch, encoder::EncoderPipeline pipeline,
    encoder::EncoderSender sender);
// Stores the worker's handle (Starting, matching and unclaimed): nothing back.
// Otherwise the handle comes back.
std::optional<WasapiHandle> publish_worker_handles(const AudioState& state, std::string_view capture_request_id,
                                                   uint64_t epoch, WasapiHandle handle);
bool enter_capture_publication(const AudioState& state, std::string_view capture_request_id, uint64_t epoch);
bool leave_capture_publication(const AudioState& state, std::string_view capture_request_id, uint64_t epoch);
std::shared_ptr<CleanupOwner> clone_cleanup_owner(const AudioState& state, std::string_view capture_request_id,
                                                  uint64_t epoch);
bool is_capture_starting(const AudioState& state, std::string_view capture_request_id, uint64_t epoch);
bool is_capture_live(const AudioState& state, std::string_view capture_request_id, uint64_t epoch);
std::optional<messages::LossReason> read_recorded_loss_reason(const AudioState& state,
                                                              std::string_view capture_request_id, uint64_t epoch);
// The first packet: Starting -> Live. False when a stop or the worker's end won.
bool record_first_packet(const AudioState& state, std::string_view capture_request_id, uint64_t epoch);
// The worker ended: claims the capture with `reason` when it is still Starting or
// Live; nothing otherwise.
std::optional<CaptureEntry> claim_ended_capture(const AudioState& state, std::string_view capture_request_id,
                                                uint64_t epoch, messages::LossReason reason);

struct CaptureLookup {
  struct Owned {
    CaptureEntry entry;  // claimed: the caller runs its cleanup and commits its record
  };
  struct Terminal {
    messages::TerminalRecord record;
  };
  struct Pending {
    std::shared_ptr<TerminalSlot> slot;  // another party owns the cleanup
  };
  using Stale = messages::StopCaptureResult::Stale;
  std::variant<Owned, Terminal, Pending, Stale> value;
};

// Resolves a stop or a failed start against the registry and the tombstones; claims
// a Starting or Live capture that matches (setting its worker's stop flag).
CaptureLookup lookup_capture_request(const AudioState& state, std::string_view capture_request_id,
                                     std::optional<uint64_t> epoch);

struct WorkerLoss {
  std::optional<messages::LossReason> end_reason;
  std::optional<messages::LossReason> degradation_reason;
};

// Abandons the start gate if still pending, sets the stop flag, joins the worker
// (workerPanic as its end reason when it ended by a fatal error and none was
// recorded) and reads both reasons. Holds no lock of the AudioState.
WorkerLoss stop_and_join_worker(WasapiHandle handle);

// ---------------------------------------------------------------------------------
// Terminal records

// Commits the claimed capture's record: empties the slot, keeps a tombstone, moves a
// still-running cleanup into the quarantine, then publishes the record to the
// capture's TerminalSlot. False when refused; a refusal never leaves the slot
// Closing with this capture (it is emptied), unless a lock is poisoned.
bool commit_capture_terminal(const AudioState& state, const CaptureEntry& entry, messages::TerminalRecord record,
                             std::optional<CleanupHandle> cleanup = std::nullopt);

inline constexpr char kAckMismatch[] = "terminal acknowledgement did not match";
inline constexpr char kRetireMismatch[] = "terminal retirement did not match";

// ack_terminal: the first successful call stamps the record acknowledged.
Status ack_terminal(const AudioState& state, std::string_view capture_request_id, uint64_t epoch,
                    std::string_view terminal_id, std::string_view session_id);
// retire_terminal: an acknowledged record is stamped retired (again: accepted).
Status retire_terminal(const AudioState& state, std::string_view capture_request_id, uint64_t epoch,
                       std::string_view terminal_id, std::string_view session_id);
// retire_invalid_terminal_delivery: the front end's report of an unusable record;
// nothing is kept.
void retire_invalid_terminal_delivery(const AudioState& state, std::string_view capture_request_id,
                                      std::string_view session_id);

// Marks records unacknowledged for the expiry age as expired, and moves expired ones
// and those retired for the eviction age into the retired keys once no cleanup owns
// them; an expired one sets `exhausted`.
void sweep_expired_terminals(const AudioState& state);

}  // namespace vr::audio
