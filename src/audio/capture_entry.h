#pragma once
// The record of the one admitted system-audio capture, as the capture registry holds
// it. Two entries describe the same capture when their captureRequestId and epoch
// are both equal.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture_parts.h"
#include "encoder/pipeline.h"
#include "messages/capture.h"

namespace vr::audio {

struct CaptureEntry {
  std::optional<encoder::EncoderPipeline> pipeline;
  std::string capture_request_id;
  std::string session_id;
  std::shared_ptr<PublicationGate> publication_gate;
  std::shared_ptr<TerminalSlot> terminal_slot;
  std::shared_ptr<CleanupOwner> cleanup_owner;
  uint64_t epoch = 0;
  uint64_t publications_in_progress = 0;  // saturates at 0 and at 2^64 - 1
  std::shared_ptr<PcmBridge> pcm_bridge;  // none until the pipeline is published
  std::optional<WasapiHandle> worker;
  messages::CapturePlatform platform = messages::CapturePlatform::kWindows;
  messages::CaptureCompatibility compatibility = messages::CaptureCompatibility::kNone;
  bool claimed = false;
  bool first_packet_observed = false;
  std::optional<messages::LossReason> loss_reason;  // the first loss the supervisor recorded

  // A fresh entry as admission builds it: a new open gate, an empty terminal slot and
  // an empty cleanup owner; no native resources.
  static CaptureEntry admitted(std::string capture_request_id, std::string session_id, uint64_t epoch);
  // Identity only (ids, epoch, platform windows, compatibility none), no shared
  // objects: what the record builders read.
  static CaptureEntry identity(std::string capture_request_id, std::string session_id, uint64_t epoch);

  // The copy the registry keeps once the entry was claimed: ids, epoch, counters and
  // flags as they are, the same gate, slot and owner, `claimed` set, and no pipeline,
  // bridge or worker.
  CaptureEntry claimed_copy() const;

  bool same_capture(std::string_view id, uint64_t e) const { return capture_request_id == id && epoch == e; }
};

}  // namespace vr::audio
