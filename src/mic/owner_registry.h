#pragma once
// The native owners of microphone captures that are still alive, with the admission
// bound for new work, the quarantine of owners whose teardown overran, and a restart
// latch.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/poison_mutex.h"

namespace vr::mic {

enum class OwnerKind : uint8_t {
  kConstructing = 0,  // a construction in progress
  kDisposing = 1,     // a construction whose stream went to a disposal thread
  kAttachSide = 2,    // the attach side of a recording
  kRecording = 3,     // the recording itself (the drain's membership token)
  kQuarantined = 4,
};

// Why an admission was refused (the byte values are the refusal codes).
enum class AdmissionRefusal : uint8_t { kBusy = 0, kRestartRequired = 1 };

// Whatever a quarantined owner leaves behind; kept alive until released.
class ParkedRecord {
 public:
  ParkedRecord() = default;
  template <class T>
  static ParkedRecord of(T value) {
    ParkedRecord r;
    r.holder_ = std::make_unique<Holder<T>>(std::move(value));
    return r;
  }
  // The same, with a test that tells when what it holds has finished running (its
  // threads have ended), so that it can be released.
  template <class T>
  static ParkedRecord of(T value, std::function<bool(T&)> ended) {
    ParkedRecord r;
    auto h = std::make_unique<Holder<T>>(std::move(value));
    h->ended = std::move(ended);
    r.holder_ = std::move(h);
    return r;
  }
  bool empty() const { return holder_ == nullptr; }
  // True once what it holds has ended; never for a record without such a test.
  bool ended() { return holder_ != nullptr && holder_->ended_now(); }
  template <class T>
  T* get() {
    auto* h = dynamic_cast<Holder<T>*>(holder_.get());
    return h ? &h->value : nullptr;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual bool ended_now() = 0;
  };
  template <class T>
  struct Holder final : Base {
    explicit Holder(T v) : value(std::move(v)) {}
    bool ended_now() override { return ended && ended(value); }
    T value;
    std::function<bool(T&)> ended;
  };
  std::unique_ptr<Base> holder_;
};

class OwnerRegistry;

// One registered owner. Dropping it removes the id from the registry.
class OwnerReservation {
 public:
  OwnerReservation() = default;
  OwnerReservation(std::shared_ptr<OwnerRegistry> registry, uint64_t id)
      : registry_(std::move(registry)), id_(id) {}
  OwnerReservation(OwnerReservation&& o) noexcept
      : registry_(std::move(o.registry_)), id_(o.id_) {}
  OwnerReservation& operator=(OwnerReservation&& o) noexcept;
  OwnerReservation(const OwnerReservation&) = delete;
  OwnerReservation& operator=(const OwnerReservation&) = delete;
  ~OwnerReservation() { reset(); }

  uint64_t id() const { return id_; }
  bool armed() const { return registry_ != nullptr; }
  void reset();

 private:
  friend class OwnerRegistry;
  std::shared_ptr<OwnerRegistry> registry_;
  uint64_t id_ = 0;
};

using RecordingAdmission = std::variant<std::array<OwnerReservation, 3>, AdmissionRefusal>;
using MonitorAdmission = std::variant<OwnerReservation, AdmissionRefusal>;

class OwnerRegistry : public std::enable_shared_from_this<OwnerRegistry> {
 public:
  static constexpr uint64_t kDefaultLimit = 3;
  static std::shared_ptr<OwnerRegistry> create(uint64_t limit = kDefaultLimit);

  // id1 kind 0 (construct), id2 kind 2 (attach side), id3 kind 3 (recording).
  RecordingAdmission admit_recording(bool unhealthy, uint64_t id1, uint64_t id2, uint64_t id3);
  MonitorAdmission admit_monitor(uint64_t id, bool unhealthy);

  void mark_owner_disposing(uint64_t id);
  void mark_owner_quarantined(uint64_t id);
  // Enters `id` as a quarantined owner (kind 4), whether or not it is still present,
  // with `record` parked beside it; the entry stays until release_quarantined.
  void quarantine_owner(uint64_t id, ParkedRecord record);
  void quarantine_owner_and_require_restart(uint64_t id, ParkedRecord record);
  // The same by the reservation's id, armed or not. A reservation of this registry is
  // disarmed (its entry now belongs to the quarantine); one of another registry is
  // released there as usual.
  void quarantine_owner(OwnerReservation reservation, ParkedRecord record);
  void quarantine_owner_and_require_restart(OwnerReservation reservation, ParkedRecord record);
  // Removes a quarantined owner and hands back what it parked.
  std::optional<ParkedRecord> release_quarantined(uint64_t id);
  // Releases every quarantined owner whose parked parts have ended; the number released.
  // Each admission runs it first, so an owner stops counting once its threads are gone.
  size_t release_ended_quarantined();
  void set_restart_required();

  bool restart_required();
  size_t owner_count();
  size_t quarantined_count();
  std::optional<OwnerKind> kind_of(uint64_t id);

 private:
  explicit OwnerRegistry(uint64_t limit) : limit_(limit) {}
  friend class OwnerReservation;
  struct Inner {
    std::map<uint64_t, OwnerKind> owners;
    std::map<uint64_t, ParkedRecord> quarantined;
    bool restart_required = false;
  };
  PoisonMutex<Inner>::Guard lock();
  void remove(uint64_t id);
  void set_kind(uint64_t id, OwnerKind kind);
  void park(uint64_t id, ParkedRecord record, bool require_restart);
  void park(OwnerReservation reservation, ParkedRecord record, bool require_restart);

  const uint64_t limit_;
  PoisonMutex<Inner> inner_;
};

}  // namespace vr::mic
