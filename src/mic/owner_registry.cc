/*
 * Keeps a locked table of live owner ids and their kinds, with a second map of records parked by
 * quarantined owners. An admission first sweeps out ended quarantined owners, then checks the
 * restart latch and the limit, enters its ids and returns reservations that remove those ids when
 * dropped. Parking hands an entry over to the quarantine, where it goes on counting against the
 * limit until it is released. Parked records are moved out of the map under the lock and destroyed
 * after it, so their destructors do not run while the registry is held. Nothing here clears the
 * restart latch once it is set.
 */
#include "mic/owner_registry.h"

#include "platform/fatal.h"

#include <vector>

namespace vr::mic {

OwnerReservation& OwnerReservation::operator=(OwnerReservation&& o) noexcept {
  if (this != &o) {
    // Gives up the entry held so far; overwriting it would leave that id counted with nobody to
    // remove it.
    reset();
    registry_ = std::move(o.registry_);
    id_ = o.id_;
  }
  return *this;
}

void OwnerReservation::reset() {
  // Moving the pointer out disarms the reservation, so a second reset does nothing, and the local
  // copy keeps the registry alive during the removal. The id stays readable afterwards.
  if (auto r = std::move(registry_)) r->remove(id_);
}

std::shared_ptr<OwnerRegistry> OwnerRegistry::create(uint64_t limit) {
  return std::shared_ptr<OwnerRegistry>(new OwnerRegistry(limit));
}

PoisonMutex<OwnerRegistry::Inner>::Guard OwnerRegistry::lock() {
  auto g = inner_.lock();
  // A poisoned lock means the maps may be half changed, so the process stops instead of admitting
  // work on them.
  if (g.poisoned()) fatal("owner registry lock poisoned");
  return g;
}

RecordingAdmission OwnerRegistry::admit_recording(bool unhealthy, uint64_t id1, uint64_t id2,
                                                  uint64_t id3) {
  // Runs before the block below because it takes the same lock itself.
  release_ended_quarantined();
  {
    auto g = lock();
    if (g->restart_required || unhealthy) return AdmissionRefusal::kRestartRequired;
    // With a limit of 3, one present owner gives 1 + 3 = 4, which is not above 4, so the recording
    // enters and the table holds 4. Two owners give 5 and are refused. A recording may thus end
    // one above the limit, while a monitor may not.
    if (g->owners.size() + 3 > limit_ + 1) return AdmissionRefusal::kBusy;
    g->owners[id1] = OwnerKind::kConstructing;
    g->owners[id2] = OwnerKind::kAttachSide;
    g->owners[id3] = OwnerKind::kRecording;
  }
  auto self = shared_from_this();
  return std::array<OwnerReservation, 3>{OwnerReservation(self, id1), OwnerReservation(self, id2),
                                         OwnerReservation(self, id3)};
}

MonitorAdmission OwnerRegistry::admit_monitor(uint64_t id, bool unhealthy) {
  release_ended_quarantined();
  {
    auto g = lock();
    if (g->restart_required) return AdmissionRefusal::kRestartRequired;
    if (unhealthy) return AdmissionRefusal::kRestartRequired;
    if (g->owners.size() >= limit_) return AdmissionRefusal::kBusy;
    g->owners[id] = OwnerKind::kConstructing;
  }
  return OwnerReservation(shared_from_this(), id);
}

void OwnerRegistry::set_kind(uint64_t id, OwnerKind kind) {
  auto g = lock();
  auto it = g->owners.find(id);
  // An id that has already been removed is ignored, so a late mark cannot bring its entry back.
  if (it != g->owners.end()) it->second = kind;
}

void OwnerRegistry::mark_owner_disposing(uint64_t id) { set_kind(id, OwnerKind::kDisposing); }
void OwnerRegistry::mark_owner_quarantined(uint64_t id) { set_kind(id, OwnerKind::kQuarantined); }

void OwnerRegistry::park(uint64_t id, ParkedRecord record, bool require_restart) {
  ParkedRecord replaced;  // released outside the lock
  {
    auto g = lock();
    // Set in the same lock hold as the quarantine entry, so no admission can see the one without
    // the other.
    if (require_restart) g->restart_required = true;
    g->owners[id] = OwnerKind::kQuarantined;
    auto& slot = g->quarantined[id];
    replaced = std::move(slot);
    slot = std::move(record);
  }
}

void OwnerRegistry::park(OwnerReservation reservation, ParkedRecord record, bool require_restart) {
  const uint64_t id = reservation.id_;
  // The entry now belongs to the quarantine: disarm our own reservation without
  // removing it. Another registry's reservation is released there after the park.
  if (reservation.registry_.get() == this) reservation.registry_.reset();
  park(id, std::move(record), require_restart);
}

void OwnerRegistry::quarantine_owner(uint64_t id, ParkedRecord record) { park(id, std::move(record), false); }

void OwnerRegistry::quarantine_owner_and_require_restart(uint64_t id, ParkedRecord record) {
  park(id, std::move(record), true);
}

void OwnerRegistry::quarantine_owner(OwnerReservation reservation, ParkedRecord record) {
  park(std::move(reservation), std::move(record), false);
}

void OwnerRegistry::quarantine_owner_and_require_restart(OwnerReservation reservation,
                                                         ParkedRecord record) {
  park(std::move(reservation), std::move(record), true);
}

std::optional<ParkedRecord> OwnerRegistry::release_quarantined(uint64_t id) {
  std::optional<ParkedRecord> out;
  {
    auto g = lock();
    auto it = g->quarantined.find(id);
    if (it == g->quarantined.end()) return std::nullopt;
    out.emplace(std::move(it->second));
    g->quarantined.erase(it);
    // The entry and its record leave together, which frees the place for the next admission.
    g->owners.erase(id);
  }
  return out;
}

size_t OwnerRegistry::release_ended_quarantined() {
  std::vector<ParkedRecord> released;  // dropped outside the lock
  {
    auto g = lock();
    for (auto it = g->quarantined.begin(); it != g->quarantined.end();) {
      // The test runs with the lock held, so a slow one delays every other registry call. Records
      // without a test are passed over and need an explicit release.
      if (!it->second.ended()) {
        ++it;
        continue;
      }
      g->owners.erase(it->first);
      released.push_back(std::move(it->second));
      it = g->quarantined.erase(it);
    }
  }
  return released.size();
}

// The temporary guard lives to the end of the statement, so each of these reads or writes its
// value while still locked.
void OwnerRegistry::set_restart_required() { lock()->restart_required = true; }
bool OwnerRegistry::restart_required() { return lock()->restart_required; }
size_t OwnerRegistry::owner_count() { return lock()->owners.size(); }
size_t OwnerRegistry::quarantined_count() { return lock()->quarantined.size(); }

std::optional<OwnerKind> OwnerRegistry::kind_of(uint64_t id) {
  auto g = lock();
  auto it = g->owners.find(id);
  if (it == g->owners.end()) return std::nullopt;
  return it->second;
}

void OwnerRegistry::remove(uint64_t id) {
  // Declared ahead of the locked block so that a parked record is destroyed after unlocking. An id
  // that is already gone changes nothing.
  ParkedRecord dropped;
  {
    auto g = lock();
    g->owners.erase(id);
    auto it = g->quarantined.find(id);
    if (it != g->quarantined.end()) {
      dropped = std::move(it->second);
      g->quarantined.erase(it);
    }
  }
}

}  // namespace vr::mic
