// Committing a capture's TerminalRecord, its acknowledgement and retirement, and the
// sweep of expired records.
#include <chrono>
#include <utility>

#include "audio/registry.h"
#include "audio/terminal.h"

namespace vr::audio {

namespace {

// Whole milliseconds from `then` to `now` (negative when `then` is later).
int64_t age_ms(MonoInstant now, MonoInstant then) {
  // The cast drops the fraction towards zero, so 999.9 ms counts as 999 and a limit of 1000 is
  // reached only after the full time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

// A refused commit must not leave the registry holding the capture as Closing: that
// would refuse every later start as busy, with no restart asked for. The claimed copy
// is released; its record is not kept.
void release_refused_capture(CaptureRegistry& slot, const CaptureEntry& entry) {
  // Both tests are needed: the registry may have moved on to another capture, or to the same id
  // under another epoch, and that one must stay untouched.
  if (slot.state == RegistryState::kClosing && slot.holds(entry.capture_request_id, entry.epoch)) {
    slot.entry.reset();
    slot.state = RegistryState::kEmpty;
  }
}

// For callers that hold no lock yet. Code that already holds the registry lock calls the overload
// above with the locked slot instead.
void release_refused_capture(const AudioState& state, const CaptureEntry& entry) {
  auto registry = state.registry->lock();
  if (!registry.poisoned()) release_refused_capture(*registry, entry);
}


}  // namespace

// Moves a Closing capture out of the registry and into the tombstones in one step under four
// locks, then publishes the record. A `cleanup` handle means the owner is still at work: it goes
// to the quarantine and the tombstone stays unreleased. True is returned only once the tombstone
// is in place and the registry is Empty.
bool commit_capture_terminal(const AudioState& state, const CaptureEntry& entry, messages::TerminalRecord record,
                             std::optional<CleanupHandle> cleanup) {
  if (record.capture_request_id != entry.capture_request_id || record.epoch != entry.epoch ||
      record.platform != entry.platform) {
    release_refused_capture(state, entry);
    return false;
  }
  // Lives outside the locked block so that the record can be published after every lock has been
  // released.
  std::optional<messages::TerminalRecord> published;
  {
    // The order is admission, registry, tombstones, quarantine. The sweep and confirm also take
    // admission before tombstones; taking them the other way round in one place could deadlock.
    auto admission = state.admission->lock();
    if (admission.poisoned()) return false;
    // With a limit of 2 and 2 entries held, a commit that brings a handle is refused here, while
    // one without a handle goes on whatever the count.
    if (cleanup && admission->quarantine_count >= admission->quarantine_limit) {
      admission->exhausted = true;
      auto registry = state.registry->lock();
      if (!registry.poisoned()) release_refused_capture(*registry, entry);
      return false;
    }
    auto registry = state.registry->lock();
    if (registry.poisoned()) return false;
    auto tombstones = state.tombstones->lock();
    if (tombstones.poisoned()) return false;
    auto quarantine = state.quarantine->lock();
    if (quarantine.poisoned()) return false;

    // Nothing is released on this path, because the registry does not hold this capture as
    // Closing.
    if (registry->state != RegistryState::kClosing || !registry->holds(entry.capture_request_id, entry.epoch)) {
      return false;
    }
    CaptureKey key{entry.capture_request_id, entry.epoch};
    // A second record for the same id and epoch is refused, so the first committed one is never
    // replaced.
    if (tombstones->tombstones.count(key) != 0 || !validate_terminal_record(record)) {
      release_refused_capture(*registry, entry);
      return false;
    }
    published = record;
    const MonoInstant now = state.clock().now();
    Tombstone t;
    t.record = std::move(record);
    t.session_id = registry->entry->session_id;
    t.committed_at = now;
    // With no handle the owner counts as released at once. Otherwise the field is emptied below,
    // and the sweep keeps the tombstone for as long as it is empty.
    t.owner_released_at = now;
    if (cleanup) {
      t.owner_released_at.reset();
      ++admission->quarantine_count;
      // With a limit of 2, the commit that raises the count from 1 to 2 succeeds and already sets
      // the flag.
      if (admission->quarantine_count >= admission->quarantine_limit) admission->exhausted = true;
      quarantine->entries.push_back(
          QuarantineEntry{entry.capture_request_id, registry->entry->session_id, std::move(*cleanup), entry.epoch});
      cleanup.reset();
    }
    tombstones->tombstones.emplace(std::move(key), std::move(t));
    // Comes after the last use of the registry entry's session id above.
    registry->entry.reset();
    registry->state = RegistryState::kEmpty;
  }
  // `entry` is still read here, after the registry's own entry was reset, so the caller must pass
  // a separate copy and not a reference into the registry.
  if (entry.terminal_slot) publish_terminal(*entry.terminal_slot, std::move(*published));
  return true;
}

void sweep_expired_terminals(const AudioState& state) {
  auto admission = state.admission->lock();
  if (admission.poisoned()) return;
  auto tombstones = state.tombstones->lock();
  if (tombstones.poisoned()) return;
  const MonoInstant now = state.clock().now();
  const int64_t expiry = state.timings().tombstone_expiry.count();
  const int64_t eviction = state.timings().tombstone_eviction.count();
  bool expired_left = false;
  for (auto it = tombstones->tombstones.begin(); it != tombstones->tombstones.end();) {
    Tombstone& t = it->second;
    // Only a record that was never acknowledged can expire. The mark stays set, even when the
    // tombstone cannot be erased yet.
    if (!t.acknowledged_at && age_ms(now, t.committed_at) >= expiry) t.expired = true;
    const bool due = t.expired || (t.retired_at && age_ms(now, *t.retired_at) >= eviction);
    // A due tombstone whose owner is not released stays in the map and is looked at again by the
    // next sweep.
    if (due && t.owner_released_at) {
      // The key outlives its tombstone: true stands for an expired record, false for one that was
      // acknowledged and retired.
      tombstones->retired_keys[it->first] = t.expired;
      expired_left = expired_left || t.expired;
      it = tombstones->tombstones.erase(it);
    } else {
      ++it;
    }
  }
  if (expired_left) admission->exhausted = true;
}

namespace {

enum class Confirm { kAck, kRetire };

// Shared path of acknowledging and retiring. The sweep runs first and before any lock is taken
// here, since it takes the same locks itself. Every refusal gives the same mismatch text for its
// kind, whichever check failed.
Status confirm(const AudioState& state, Confirm what, std::string_view id, uint64_t epoch,
               std::string_view terminal_id, std::string_view session_id) {
  const char* mismatch = what == Confirm::kAck ? kAckMismatch : kRetireMismatch;
  sweep_expired_terminals(state);
  auto admission = state.admission->lock();
  if (admission.poisoned()) return err(mismatch);
  auto tombstones = state.tombstones->lock();
  if (tombstones.poisoned()) return err(mismatch);
  auto it = tombstones->tombstones.find(CaptureKey{std::string(id), epoch});
  if (it == tombstones->tombstones.end()) return err(mismatch);
  Tombstone& t = it->second;
  if (t.record.terminal_id != terminal_id || t.session_id != session_id) return err(mismatch);
  const MonoInstant now = state.clock().now();
  if (what == Confirm::kAck) {
    // An expired tombstone can still be found here while its owner is unreleased. As it can no
    // longer be acknowledged, the test further down keeps it from being retired too.
    if (t.expired) return err(mismatch);
    if (!t.acknowledged_at) t.acknowledged_at = now;
    return {};
  }
  // A repeated retire succeeds and keeps the first time, so it does not restart the wait for
  // eviction.
  if (t.retired_at) return {};
  if (!t.acknowledged_at) return err(mismatch);
  t.retired_at = now;
  return {};
}

}  // namespace

Status ack_terminal(const AudioState& state, std::string_view capture_request_id, uint64_t epoch,
                    std::string_view terminal_id, std::string_view session_id) {
  return confirm(state, Confirm::kAck, capture_request_id, epoch, terminal_id, session_id);
}

Status retire_terminal(const AudioState& state, std::string_view capture_request_id, uint64_t epoch,
                       std::string_view terminal_id, std::string_view session_id) {
  return confirm(state, Confirm::kRetire, capture_request_id, epoch, terminal_id, session_id);
}

void retire_invalid_terminal_delivery(const AudioState&, std::string_view, std::string_view) {}

}  // namespace vr::audio
