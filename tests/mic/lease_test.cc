/*
 * Checks who may hold the capture device and which owners count against admission, on a clock the
 * tests move by hand. The lease tests take one lease from Idle through Held, Committed and
 * TearingDown and back, or into Faulted, with each step naming the generation that acquire
 * returned. Acquires that wait run on a second thread while the test moves the clock or the lease.
 * The registry tests admit owners as reservations, whose reset or destruction frees their place,
 * and move some into quarantine, where they keep a place until release_quarantined hands them
 * back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "mic/device_lease.h"
#include "mic/owner_registry.h"
#include "platform/clock.h"

namespace vr::mic {
namespace {

using namespace std::chrono_literals;

struct LeaseFixture : ::testing::Test {
  // Declared before the lease because members are built in declaration order and the lease is
  // given this clock.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  DeviceLease lease{clock};

  // The waiter has read its start instant once it waits on the lease.
  void wait_for_waiter() {
    while (lease.waiters() == 0) std::this_thread::yield();
  }
  // Acquires with no wait. On a refusal std::get throws, so a test cannot go on with a generation
  // it never got.
  uint64_t take(bool recording = true, uint64_t owner = 1) {
    auto a = lease.acquire(recording, owner, 0);
    EXPECT_TRUE(std::holds_alternative<uint64_t>(a));
    return std::get<uint64_t>(a);
  }
};

// Three acquires succeed and one is refused between the first and the second. Had the refusal used
// a number, the monitor for owner 12 would get 3 instead of 2.
TEST_F(LeaseFixture, GenerationsCountAcrossRecordingsAndMonitorsAndRefusalsUseNone) {
  const uint64_t g1 = take(true, 10);
  EXPECT_EQ(g1, 1u);
  EXPECT_EQ(lease.state().holder, (LeaseHolder{1, 10, true}));
  // Refused while held: no generation used.
  EXPECT_EQ(std::get<LeaseRefusal>(lease.acquire(false, 11, 0)), LeaseRefusal::kTaken);
  // Abandoning a held lease without a text makes it idle again, so the next take succeeds at once.
  EXPECT_EQ(lease.abandon(g1, std::nullopt), std::nullopt);
  EXPECT_EQ(take(false, 12), 2u);
  // A committed lease is not freed by abandon, so this one goes back by way of the two teardown
  // steps.
  ASSERT_TRUE(lease.commit(2));
  ASSERT_TRUE(lease.begin_teardown(2));
  lease.end_teardown(2);
  EXPECT_EQ(take(true, 13), 3u);
}

TEST_F(LeaseFixture, TransitionsOnlyForTheHoldingGeneration) {
  const uint64_t g = take();
  // Operations naming another generation change nothing.
  EXPECT_FALSE(lease.commit(g + 1));
  // With the right generation this text would fault the lease; the wrong one must leave it held.
  EXPECT_EQ(lease.abandon(g + 1, std::string("late")), std::nullopt);
  EXPECT_EQ(lease.fault(g + 1, "other"), std::nullopt);
  EXPECT_FALSE(lease.begin_teardown(g));  // only from Committed
  lease.end_teardown(g);                  // only from TearingDown
  // One check covers the five calls above: had one of them taken effect, the lease would no longer
  // be Held.
  EXPECT_EQ(lease.state().kind, DeviceLeaseStateKind::Held);

  ASSERT_TRUE(lease.commit(g));
  // Fault and abandon act on a held lease but not on a committed one, which must first enter
  // teardown.
  EXPECT_EQ(lease.fault(g, "not while committed"), std::nullopt);
  EXPECT_EQ(lease.abandon(g, std::string("x")), std::nullopt);
  EXPECT_EQ(lease.state().kind, DeviceLeaseStateKind::Committed);
  ASSERT_TRUE(lease.begin_teardown(g));
  // In teardown a fault takes hold again, and the call returns the text now stored.
  EXPECT_EQ(lease.fault(g, "Dispose watchdog fired"), "Dispose watchdog fired");
  EXPECT_EQ(lease.state().kind, DeviceLeaseStateKind::Faulted);
  // Already faulted by that generation: the first text stands.
  EXPECT_EQ(lease.fault(g, "second"), "Dispose watchdog fired");
  // On a faulted lease abandon returns the standing text and does not free the device.
  EXPECT_EQ(lease.abandon(g, std::nullopt), "Dispose watchdog fired");
  EXPECT_TRUE(lease.is_faulted());
}

// Tries 0, which lies below the first generation handed out, and 1, which the next acquire would
// get. An idle lease has no holder, so neither can fault it.
TEST_F(LeaseFixture, FaultOnIdleChangesNothing) {
  EXPECT_EQ(lease.fault(0, "x"), std::nullopt);
  EXPECT_EQ(lease.fault(1, "x"), std::nullopt);
  EXPECT_EQ(lease.state().kind, DeviceLeaseStateKind::Idle);
}

// Nothing moves the manual clock here, so an acquire that waited out its 60,000 ms would never
// come back.
TEST_F(LeaseFixture, FaultedLeaseRefusesAtOnceWithoutWaiting) {
  const uint64_t g = take();
  EXPECT_EQ(lease.abandon(g, std::string("build panicked")), "build panicked");
  // A huge wait would hang if the refusal waited.
  EXPECT_EQ(std::get<LeaseRefusal>(lease.acquire(true, 2, 60'000)), LeaseRefusal::kFaulted);
  EXPECT_TRUE(lease.is_faulted());
}

// The two answers come apart: acquire refuses by the faulted state, while is_faulted stays false
// when the fault has no text.
TEST_F(LeaseFixture, FaultWithoutTextRefusesButIsNotReportedFaulted) {
  lease.force_fault_without_text_for_test();
  EXPECT_EQ(std::get<LeaseRefusal>(lease.acquire(true, 2, 0)), LeaseRefusal::kFaulted);
  EXPECT_FALSE(lease.is_faulted());
}

TEST(DeviceLeaseExhaustion, LastGenerationIsNeverHandedOut) {
  auto clock = std::make_shared<ManualClock>();
  // The second argument is the first generation to hand out. Starting at max - 1 leaves one to
  // give; the next would be max, which is refused.
  DeviceLease lease(clock, std::numeric_limits<uint64_t>::max() - 1);
  auto a = lease.acquire(true, 1, 0);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(a));
  EXPECT_EQ(std::get<uint64_t>(a), std::numeric_limits<uint64_t>::max() - 1);
  // Frees the lease, so that the refusals below come from the used-up counter and not from a
  // holder.
  lease.abandon(std::get<uint64_t>(a), std::nullopt);
  EXPECT_EQ(std::get<LeaseRefusal>(lease.acquire(true, 2, 0)), LeaseRefusal::kExhausted);
  // Asked again to show that a refusal does not move the counter on and wrap it round to 0.
  EXPECT_EQ(std::get<LeaseRefusal>(lease.acquire(true, 3, 0)), LeaseRefusal::kExhausted);
}

TEST_F(LeaseFixture, WaiterRefusedWhenTheClockPassesTheWait) {
  const uint64_t g = take();
  ASSERT_TRUE(lease.commit(g));
  // The async policy is needed: a deferred call would start only in get(), and wait_for_waiter
  // would spin for ever.
  auto waiter = std::async(std::launch::async, [&] { return lease.acquire(true, 2, 2000); });
  // Were the clock moved before the waiter read its start instant, the 2,000 ms would count from a
  // later point and never run out.
  wait_for_waiter();
  clock->advance(1999ms);
  // 120 ms of real time covers two 50 ms slices, so a waiter that gave up too early would be seen
  // here.
  EXPECT_EQ(waiter.wait_for(120ms), std::future_status::timeout);  // still waiting at 1,999 ms
  clock->advance(1ms);
  auto result = waiter.get();  // re-checks within one 50 ms slice
  EXPECT_EQ(std::get<LeaseRefusal>(result), LeaseRefusal::kTaken);
}

TEST_F(LeaseFixture, WaiterGetsTheNextGenerationWhenTeardownEnds) {
  const uint64_t g = take();
  ASSERT_TRUE(lease.commit(g));
  auto waiter = std::async(std::launch::async, [&] { return lease.acquire(false, 2, 2000); });
  wait_for_waiter();
  clock->advance(500ms);
  ASSERT_TRUE(lease.begin_teardown(g));
  clock->advance(200ms);
  // Only the end of the teardown frees the device. The clock stands at 700 ms of the 2,000 the
  // waiter allows.
  lease.end_teardown(g);
  auto result = waiter.get();
  ASSERT_TRUE(std::holds_alternative<uint64_t>(result));
  EXPECT_EQ(std::get<uint64_t>(result), g + 1);
  EXPECT_EQ(lease.state().holder, (LeaseHolder{g + 1, 2, false}));
}

TEST_F(LeaseFixture, WaiterSeesAFaultAtOnce) {
  const uint64_t g = take();
  auto waiter = std::async(std::launch::async, [&] { return lease.acquire(true, 2, 2000); });
  // The fault may land before the acquire or during its wait, and both end in kFaulted. The clock
  // stands still, so a timeout cannot end the wait instead.
  lease.fault(g, "Build watchdog fired");
  EXPECT_EQ(std::get<LeaseRefusal>(waiter.get()), LeaseRefusal::kFaulted);
  // A late commit after the deadline fired is refused.
  EXPECT_FALSE(lease.commit(g));
}

// ---- owner registry ---------------------------------------------------------------

template <class T>
bool refused_with(const T& admission, AdmissionRefusal r) {
  // Tests the alternative first, so that an admitted result gives false where std::get would
  // throw.
  return std::holds_alternative<AdmissionRefusal>(admission) && std::get<AdmissionRefusal>(admission) == r;
}

TEST(OwnerRegistry, RecordingAdmittedWithAtMostOneOwnerOutstanding) {
  struct Case {
    int outstanding;
    bool admitted;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}}) {
    auto reg = OwnerRegistry::create();
    // Keeps the reservations alive, since a dropped one gives its place back before the recording
    // asks.
    std::vector<OwnerReservation> held;
    for (int i = 0; i < c.outstanding; ++i) {
      // Ids from 100 up stay clear of 1, 2 and 3, which the recording uses.
      auto m = reg->admit_monitor(100 + i, false);
      ASSERT_TRUE(std::holds_alternative<OwnerReservation>(m)) << i;
      held.push_back(std::move(std::get<OwnerReservation>(m)));
    }
    auto a = reg->admit_recording(false, 1, 2, 3);
    if (c.admitted) {
      ASSERT_TRUE((std::holds_alternative<std::array<OwnerReservation, 3>>(a))) << c.outstanding;
      EXPECT_EQ(reg->kind_of(1), OwnerKind::kConstructing);
      EXPECT_EQ(reg->kind_of(2), OwnerKind::kAttachSide);
      EXPECT_EQ(reg->kind_of(3), OwnerKind::kRecording);
    } else {
      EXPECT_TRUE(refused_with(a, AdmissionRefusal::kBusy)) << c.outstanding;
      // A refused recording must leave none of its three ids behind.
      EXPECT_EQ(reg->owner_count(), static_cast<size_t>(c.outstanding));
    }
  }
}

TEST(OwnerRegistry, MonitorAdmittedWithUpToTwoOwnersOutstanding) {
  auto reg = OwnerRegistry::create();
  std::vector<OwnerReservation> held;
  // The three monitors find 0, 1 and 2 owners outstanding; the fourth finds 3 and is refused.
  for (uint64_t id = 1; id <= 3; ++id) {
    auto m = reg->admit_monitor(id, false);
    ASSERT_TRUE(std::holds_alternative<OwnerReservation>(m)) << id;
    held.push_back(std::move(std::get<OwnerReservation>(m)));
  }
  EXPECT_TRUE(refused_with(reg->admit_monitor(4, false), AdmissionRefusal::kBusy));
  held.pop_back();  // dropping a reservation frees its place
  EXPECT_EQ(reg->owner_count(), 2u);
  EXPECT_TRUE(std::holds_alternative<OwnerReservation>(reg->admit_monitor(5, false)));
}

TEST(OwnerRegistry, UnhealthyOrRestartRequiredRefusesWithRestart) {
  auto reg = OwnerRegistry::create();
  // The flag comes first in admit_recording and last in admit_monitor. No owner is outstanding, so
  // kBusy cannot be the cause.
  EXPECT_TRUE(refused_with(reg->admit_recording(true, 1, 2, 3), AdmissionRefusal::kRestartRequired));
  EXPECT_TRUE(refused_with(reg->admit_monitor(4, true), AdmissionRefusal::kRestartRequired));
  EXPECT_EQ(reg->owner_count(), 0u);
}

TEST(OwnerRegistry, QuarantineWithRestartRefusesEveryLaterAdmission) {
  auto reg = OwnerRegistry::create();
  auto a = reg->admit_recording(false, 1, 2, 3);
  auto owners = std::move(std::get<std::array<OwnerReservation, 3>>(a));
  auto parked = std::make_shared<int>(42);
  // Shows whether the parked record is alive without keeping it alive.
  std::weak_ptr<int> watch = parked;
  reg->quarantine_owner_and_require_restart(std::move(owners[1]), ParkedRecord::of(std::move(parked)));
  EXPECT_EQ(reg->kind_of(2), OwnerKind::kQuarantined);
  EXPECT_EQ(reg->quarantined_count(), 1u);
  EXPECT_FALSE(watch.expired());
  owners[0].reset();
  owners[2].reset();
  EXPECT_EQ(reg->owner_count(), 1u);  // the quarantined owner stays
  // One owner outstanding would still let a recording in, so this refusal comes from the restart
  // latch.
  EXPECT_TRUE(refused_with(reg->admit_recording(false, 4, 5, 6), AdmissionRefusal::kRestartRequired));
  EXPECT_TRUE(refused_with(reg->admit_monitor(7, false), AdmissionRefusal::kRestartRequired));
  auto back = reg->release_quarantined(2);
  ASSERT_TRUE(back.has_value());
  // The released owner carries the parked record with it, so dropping it destroys the record.
  back.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(reg->owner_count(), 0u);
  EXPECT_TRUE(reg->restart_required());  // never cleared
}

TEST(OwnerRegistry, QuarantineWithoutRestartStillAdmits) {
  auto reg = OwnerRegistry::create();
  auto m = reg->admit_monitor(1, false);
  reg->quarantine_owner(std::move(std::get<OwnerReservation>(m)), ParkedRecord::of(std::string("parts")));
  EXPECT_FALSE(reg->restart_required());
  EXPECT_TRUE(std::holds_alternative<OwnerReservation>(reg->admit_monitor(2, false)));
}

// The quarantine goes by the owner's id: a reservation already disarmed, or one taken
// from another registry, still enters its id, and the parked record lives on until
// it is released.
TEST(OwnerRegistry, QuarantineEntersTheIdWhateverTheReservation) {
  auto reg = OwnerRegistry::create();
  auto other = OwnerRegistry::create();
  auto disarmed = std::get<OwnerReservation>(reg->admit_monitor(1, false));
  // Takes id 1 out of the registry, so the quarantine below has to enter it anew.
  disarmed.reset();
  auto foreign = std::get<OwnerReservation>(other->admit_monitor(2, false));
  auto parked_a = std::make_shared<int>(1);
  auto parked_b = std::make_shared<int>(2);
  auto parked_c = std::make_shared<int>(3);
  std::weak_ptr<int> a = parked_a, b = parked_b, c = parked_c;

  reg->quarantine_owner(std::move(disarmed), ParkedRecord::of(std::move(parked_a)));
  reg->quarantine_owner_and_require_restart(std::move(foreign), ParkedRecord::of(std::move(parked_b)));
  reg->quarantine_owner(3, ParkedRecord::of(std::move(parked_c)));
  EXPECT_EQ(reg->kind_of(1), OwnerKind::kQuarantined);
  EXPECT_EQ(reg->kind_of(2), OwnerKind::kQuarantined);
  EXPECT_EQ(reg->kind_of(3), OwnerKind::kQuarantined);
  EXPECT_EQ(reg->quarantined_count(), 3u);
  EXPECT_TRUE(reg->restart_required());
  EXPECT_EQ(other->owner_count(), 0u);  // released in its own registry
  EXPECT_FALSE(a.expired() || b.expired() || c.expired());
  for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(reg->release_quarantined(id).has_value());
  EXPECT_TRUE(a.expired() && b.expired() && c.expired());
  EXPECT_EQ(reg->owner_count(), 0u);
}

TEST(OwnerRegistry, RemarkingChangesOnlyPresentIds) {
  auto reg = OwnerRegistry::create();
  auto m = reg->admit_monitor(1, false);
  reg->mark_owner_disposing(1);
  EXPECT_EQ(reg->kind_of(1), OwnerKind::kDisposing);
  reg->mark_owner_quarantined(1);
  EXPECT_EQ(reg->kind_of(1), OwnerKind::kQuarantined);
  // A mark changes the kind but leaves the reservation in charge, so its reset still removes an id
  // marked quarantined. An owner given to quarantine_owner stays instead.
  std::get<OwnerReservation>(m).reset();
  reg->mark_owner_disposing(1);  // already dropped: nothing
  reg->mark_owner_quarantined(9);
  EXPECT_EQ(reg->owner_count(), 0u);
  EXPECT_EQ(reg->kind_of(1), std::nullopt);
}

TEST(OwnerRegistry, SetRestartRequiredLatches) {
  // No owner and no quarantine is involved: the latch alone is enough to refuse.
  auto reg = OwnerRegistry::create();
  reg->set_restart_required();
  EXPECT_TRUE(refused_with(reg->admit_monitor(1, false), AdmissionRefusal::kRestartRequired));
}

}  // namespace
}  // namespace vr::mic
