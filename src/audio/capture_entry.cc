/*
 * Builds the forms of a capture entry: a bare identity, an admitted entry that adds fresh shared
 * objects to it, and the copy that remains after a claim.
 */
#include "audio/capture_entry.h"

namespace vr::audio {

CaptureEntry CaptureEntry::admitted(std::string capture_request_id, std::string session_id, uint64_t epoch) {
  CaptureEntry e = identity(std::move(capture_request_id), std::move(session_id), epoch);
  e.publication_gate = std::make_shared<PublicationGate>();
  e.terminal_slot = std::make_shared<TerminalSlot>();
  e.cleanup_owner = std::make_shared<CleanupOwner>();
  return e;
}

CaptureEntry CaptureEntry::identity(std::string capture_request_id, std::string session_id, uint64_t epoch) {
  CaptureEntry e;
  e.capture_request_id = std::move(capture_request_id);
  e.session_id = std::move(session_id);
  e.epoch = epoch;
  return e;
}

// Copies field by field, so a field added to the entry keeps its default in the copy until it is
// listed here. The shared pointers are copied, not their objects, so a waiter on the copy's
// terminal slot sees what is set through the original.
CaptureEntry CaptureEntry::claimed_copy() const {
  CaptureEntry c;
  c.capture_request_id = capture_request_id;
  c.session_id = session_id;
  c.publication_gate = publication_gate;
  c.terminal_slot = terminal_slot;
  c.cleanup_owner = cleanup_owner;
  c.epoch = epoch;
  c.publications_in_progress = publications_in_progress;
  c.platform = platform;
  c.compatibility = compatibility;
  c.claimed = true;
  c.first_packet_observed = first_packet_observed;
  c.loss_reason = loss_reason;
  return c;
}

}  // namespace vr::audio
