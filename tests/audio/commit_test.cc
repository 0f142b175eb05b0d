// Terminal commit, acknowledgement, retirement, the sweep of expired records, and the
// bounded quarantine with its reaper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/cleanup_handle.h"
#include "audio/registry.h"
#include "audio_fixture.h"
#include "platform/fatal.h"

namespace vr::audio {
namespace {

using messages::LossReason;
using messages::StaleReason;
using messages::StartRejectReason;
using messages::TerminalRecord;
using testing::committed;
using testing::Harness;
using testing::stopped_record;
using namespace std::chrono_literals;

// How long an unacknowledged record is kept. The sweep tests step to 1 ms before this limit and
// then exactly onto it.
constexpr auto kDay = std::chrono::hours(24);
// How long a retired record stays, so that a repeated retirement still finds it.
constexpr auto kQuarter = std::chrono::minutes(15);

// A cleanup whose thread waits until released, then finishes normally.
struct HeldCleanup {
  // Shared with the thread, because the handle is usually moved into the quarantine and the thread
  // may outlive this struct. A test has to set it to true at some point, or the thread spins on.
  std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(false);
  CleanupHandle handle;
  explicit HeldCleanup(const CaptureEntry& e, ThreadSpawner& spawner = default_spawner()) {
    auto go_flag = go;
    // Built before the thread starts and copied into the job, so the thread never touches the
    // caller's entry.
    TerminalRecord record = build_quarantine_terminal(e);
    handle = start_cleanup_thread(
        [go_flag, record](const std::shared_ptr<CleanupPhaseCell>&) {
          while (!go_flag->load()) std::this_thread::yield();
          return record;
        },
        spawner);
  }
};

// (Callers capture standard error around it: admission writes its lock line.)
StartAdmission quiet_admit(Harness& h, const std::string& id) { return admit_capture(h.state, id, "s1"); }

// Returns a copy taken under the tombstones lock, so call it without holding that lock. A missing
// key fails the test and yields an empty Tombstone instead of reading past the end of the map.
Tombstone tombstone(Harness& h, const std::string& id, uint64_t epoch) {
  auto t = h.state.tombstones->lock();
  auto it = t->tombstones.find(CaptureKey{id, epoch});
  EXPECT_NE(it, t->tombstones.end());
  return it == t->tombstones.end() ? Tombstone{} : it->second;
}

TEST(TerminalCommit, CommitEmptiesTheSlotKeepsATombstoneAndPublishes) {
  Harness h;
  ::testing::internal::CaptureStderr();
  // Leaves the registry in kClosing, the state a commit needs: the capture has been claimed for
  // its end but still fills the slot.
  CaptureEntry e = h.admit_and_claim("r1", "sess");
  EXPECT_EQ(h.registry_state(), RegistryState::kClosing);
  // Keeps a share of the terminal slot, so the published record can be read after the commit has
  // emptied the registry.
  auto slot = e.terminal_slot;
  TerminalRecord record = stopped_record(e);
  EXPECT_TRUE(commit_capture_terminal(h.state, e, record));
  EXPECT_EQ(h.registry_state(), RegistryState::kEmpty);
  Tombstone t = tombstone(h, "r1", e.epoch);
  EXPECT_EQ(t.record, record);
  EXPECT_EQ(t.session_id, "sess");
  EXPECT_EQ(t.committed_at, h.clock.now());
  // No cleanup handle was passed in, so nobody owns the capture's resources any longer and the
  // release time equals the commit time. Commits with a running cleanup leave this field empty.
  EXPECT_EQ(t.owner_released_at, h.clock.now());
  EXPECT_EQ(*slot->record.lock(), record);
  EXPECT_FALSE(commit_capture_terminal(h.state, e, record)) << "a capture is committed once";
  EXPECT_TRUE(quiet_admit(h, "r2").admitted());
  ::testing::internal::GetCapturedStderr();
}

// A refused commit never leaves the capture in the registry: otherwise every later
// start would be refused as busy with no restart asked for.
TEST(TerminalCommit, RefusedCommitFreesTheSlot) {
  struct Case {
    const char* name;
    std::function<TerminalRecord(const CaptureEntry&)> record;
  };
  const Case cases[] = {
      {"record of another epoch",
       [](const CaptureEntry& e) {
         auto r = stopped_record(e);
         r.epoch = e.epoch + 1;
         return r;
       }},
      {"record without an epoch",
       [](const CaptureEntry& e) {
         auto r = stopped_record(e);
         r.epoch.reset();
         return r;
       }},
      {"record that fails validation",
       [](const CaptureEntry& e) {
         auto r = stopped_record(e);
         // One changed field in an otherwise acceptable record is enough to fail validation.
         r.first_packet_observed = true;
         return r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ::testing::internal::CaptureStderr();
    CaptureEntry e = h.admit_and_claim("r1");
    auto slot = e.terminal_slot;
    // False here means more than "nothing happened": no record is published and no tombstone kept,
    // but the registry slot is emptied.
    EXPECT_FALSE(commit_capture_terminal(h.state, e, c.record(e)));
    EXPECT_EQ(h.registry_state(), RegistryState::kEmpty);
    EXPECT_FALSE(slot->record.lock()->has_value());
    EXPECT_TRUE(h.state.tombstones->lock()->tombstones.empty());
    auto stop = lookup_capture_request(h.state, "r1", e.epoch);
    ASSERT_TRUE(std::holds_alternative<CaptureLookup::Stale>(stop.value));
    // kNoMatch and not kRetired: the refused commit left no trace under this key.
    EXPECT_EQ(std::get<CaptureLookup::Stale>(stop.value).reason, StaleReason::kNoMatch);
    auto next = quiet_admit(h, "r2");
    ASSERT_TRUE(next.admitted());
    // The failed capture used up epoch 1, and epochs are not handed out again, so a late message
    // for r1 cannot match r2.
    EXPECT_EQ(std::get<StartAdmission::Admitted>(next.value).epoch, 2u);
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(TerminalCommit, CommitOfAnotherCaptureLeavesTheSlotAlone) {
  Harness h;
  ::testing::internal::CaptureStderr();
  CaptureEntry e = h.admit_and_claim("r1");
  // An entry that was never admitted. Its record fits its own id and epoch, so the refusal comes
  // from the registry holding r1.
  CaptureEntry stranger = CaptureEntry::identity("r9", "s1", 9);
  EXPECT_FALSE(commit_capture_terminal(h.state, stranger, stopped_record(stranger)));
  EXPECT_EQ(h.registry_state(), RegistryState::kClosing);
  EXPECT_TRUE(commit_capture_terminal(h.state, e, stopped_record(e)));
  // Not yet claimed: still Starting, so nothing to commit.
  const uint64_t epoch = h.admit("r2");
  // Here id, session and epoch all match the registry. What is missing is the claim, so the state
  // is still kStarting and the live capture must stay in place.
  CaptureEntry live = CaptureEntry::identity("r2", "s1", epoch);
  EXPECT_FALSE(commit_capture_terminal(h.state, live, stopped_record(live)));
  EXPECT_EQ(h.registry_state(), RegistryState::kStarting);
  ::testing::internal::GetCapturedStderr();
}

TEST(TerminalCommit, PoisonedPartsRefuseAndChangeNothing) {
  // Each round poisons one of the four locked parts, and does so after the claim, since admission
  // works on the same state.
  for (int part = 0; part < 4; ++part) {
    SCOPED_TRACE(part);
    Harness h;
    ::testing::internal::CaptureStderr();
    CaptureEntry e = h.admit_and_claim("r1");
    ::testing::internal::GetCapturedStderr();
    if (part == 0) h.state.admission->poison();
    if (part == 1) h.state.registry->poison();
    if (part == 2) h.state.tombstones->poison();
    if (part == 3) h.state.quarantine->poison();
    // The commit has to get past all four locks before its first write. Otherwise a poisoned
    // quarantine, say, would leave a tombstone behind for a capture that still fills the registry.
    // No cleanup is passed in, yet the quarantine lock counts all the same.
    EXPECT_FALSE(commit_capture_terminal(h.state, e, stopped_record(e)));
    EXPECT_EQ(h.state.registry->lock()->state, RegistryState::kClosing);
    EXPECT_TRUE(h.state.tombstones->lock()->tombstones.empty());
    // The slot is checked as well: a waiter must not see a record for a commit that was refused.
    EXPECT_FALSE(e.terminal_slot->record.lock()->has_value());
  }
}

TEST(Quarantine, FourthQuarantinedCleanupExhaustsAndAFifthIsRefused) {
  Harness h;
  ::testing::internal::CaptureStderr();
  std::vector<std::shared_ptr<std::atomic<bool>>> gates;
  for (int i = 1; i <= 4; ++i) {
    CaptureEntry e = h.admit_and_claim("r" + std::to_string(i));
    // Its thread keeps running through the commit, so the cleanup takes a place in the quarantine
    // while the registry becomes free for the next round.
    HeldCleanup held(e);
    gates.push_back(held.go);
    ASSERT_TRUE(commit_capture_terminal(h.state, e, build_quarantine_terminal(e), std::move(held.handle)));
    EXPECT_EQ(h.admission().quarantine_count, static_cast<uint64_t>(i));
    // The latch is set by the commit that fills the fourth place, not by the next start that finds
    // the quarantine full.
    EXPECT_EQ(h.admission().exhausted, i == 4);
    EXPECT_FALSE(tombstone(h, e.capture_request_id, e.epoch).owner_released_at);
  }
  auto refused = quiet_admit(h, "r5");
  ASSERT_FALSE(refused.admitted());
  EXPECT_EQ(std::get<StartAdmission::Rejected>(refused.value).reason, StartRejectReason::kQuarantineExhausted);

  // A fifth cleanup cannot be quarantined: refused, and the registry is freed.
  h.state.admission->lock()->exhausted = false;
  {
    // Writes r5 straight into the registry as closing instead of going through admission. The
    // inner block lets go of the lock before the commit needs it.
    auto r = h.state.registry->lock();
    r->entry = CaptureEntry::admitted("r5", "s1", 5);
    r->state = RegistryState::kClosing;
  }
  CaptureEntry fifth = CaptureEntry::identity("r5", "s1", 5);
  HeldCleanup held(fifth);
  // The refused cleanup has a running thread too, so its flag is kept and released with the
  // others.
  gates.push_back(held.go);
  EXPECT_FALSE(commit_capture_terminal(h.state, fifth, build_quarantine_terminal(fifth), std::move(held.handle)));
  // The test cleared the latch by hand above, so it is the refused commit that set it again. The
  // count stays at 4 because the fifth cleanup got no place.
  EXPECT_TRUE(h.admission().exhausted);
  EXPECT_EQ(h.admission().quarantine_count, 4u);
  EXPECT_EQ(h.registry_state(), RegistryState::kEmpty);

  // Once the cleanups finish, the reaper frees their places; the latch stays.
  for (auto& g : gates) g->store(true);
  // The threads end in their own time, so the reaper is called until the count is 0. One call may
  // free some places and leave others.
  for (;;) {
    reap_quarantine(h.state);
    if (h.admission().quarantine_count == 0) break;
    std::this_thread::yield();
  }
  EXPECT_TRUE(h.state.quarantine->lock()->entries.empty());
  EXPECT_TRUE(h.admission().exhausted);
  // Reaping fills in the release time that the commit had left empty.
  EXPECT_EQ(tombstone(h, "r1", 1).owner_released_at, h.clock.now());
  refused = quiet_admit(h, "r6");
  ASSERT_FALSE(refused.admitted());
  // The count is back at 0, yet starts are still refused: the latch decides, not the number of
  // free places.
  EXPECT_EQ(std::get<StartAdmission::Rejected>(refused.value).reason, StartRejectReason::kQuarantineExhausted);
  ::testing::internal::GetCapturedStderr();
}

// The reaper keeps only cleanups that may still be running: one whose thread ended
// without finishing its phase, and one that never got a thread, do not hold a place
// for the life of the process.
TEST(Quarantine, CleanupsThatCanNeverFinishDoNotHoldTheirPlace) {
  Harness h;
  ::testing::internal::CaptureStderr();
  // 1: the job ends by a fatal error: no record, phase stays Pending.
  CaptureEntry crashed = h.admit_and_claim("crashed");
  // This thread ends with its phase at kPending. A reaper that waited for kFinished alone would
  // keep the place for good.
  CleanupHandle crashing = start_cleanup_thread(
      [](const std::shared_ptr<CleanupPhaseCell>&) -> TerminalRecord { fatal("cleanup failed"); },
      default_spawner());
  ASSERT_TRUE(commit_capture_terminal(h.state, crashed, build_quarantine_terminal(crashed), std::move(crashing)));
  // 2: no thread could be started for it at first.
  CaptureEntry unspawned = h.admit_and_claim("unspawned");
  RecordingSpawner refusing;
  // Only the next spawn under this name fails, so the kept job can get a thread later on.
  refusing.fail_next(kCleanupThreadName, "Resource temporarily unavailable");
  std::atomic<int> ran{0};
  TerminalRecord late = build_quarantine_terminal(unspawned);
  // The job returns with its phase at kBridgeClosed, so it too must be let go because it has
  // ended, not because it reached kFinished. ran is atomic since it is raised on another thread.
  CleanupHandle waiting = start_cleanup_thread(
      [&ran, late](const std::shared_ptr<CleanupPhaseCell>& phase) {
        ++ran;
        advance_cleanup_phase(*phase, CleanupPhase::kBridgeClosed);
        return late;
      },
      refusing);
  ASSERT_TRUE(has_unspawned_cleanup_job(waiting));
  ASSERT_TRUE(commit_capture_terminal(h.state, unspawned, build_quarantine_terminal(unspawned), std::move(waiting)));
  // 3: still running.
  CaptureEntry running = h.admit_and_claim("running");
  HeldCleanup held(running);
  ASSERT_TRUE(commit_capture_terminal(h.state, running, build_quarantine_terminal(running), std::move(held.handle)));
  // (The admission of the third capture already ran the reaper once.)
  ::testing::internal::GetCapturedStderr();

  // Stops at one, not zero: the held cleanup is still running and must keep its place.
  for (int rounds = 0; h.admission().quarantine_count > 1; ++rounds) {
    ::testing::internal::CaptureStderr();
    reap_quarantine(h.state);
    ::testing::internal::GetCapturedStderr();
    // Turns a reaper that never lets go into a failed test instead of an endless loop.
    ASSERT_LT(rounds, 1'000'000) << "the reaper never let go";
    std::this_thread::yield();
  }
  // Exactly once: repeated reaper rounds must not start the same job again.
  EXPECT_EQ(ran.load(), 1) << "the unspawned job ran once it got a thread";
  auto q = h.state.quarantine->lock();
  ASSERT_EQ(q->entries.size(), 1u);
  EXPECT_EQ(q->entries[0].capture_request_id, "running");
  // Gives the quarantine lock back early, so it is no longer held when the last thread is
  // released.
  q.native().unlock();
  held.go->store(true);
}

TEST(Acknowledgement, MatchesOnlyTheExactRecord) {
  Harness h;
  ::testing::internal::CaptureStderr();
  auto [id, epoch] = committed(h, "r1", "sess");
  ::testing::internal::GetCapturedStderr();
  const std::string tid = "terminal:r1:" + std::to_string(epoch);
  struct Case {
    const char* name;
    std::string id;
    uint64_t epoch;
    std::string terminal_id;
    std::string session;
  };
  // Each row spoils one part of an otherwise matching confirmation. In the epoch row the terminal
  // id follows the epoch, so the two agree with each other and only the capture is missing.
  const Case refused[] = {
      {"other session", "r1", epoch, tid, "sess2"},
      {"terminal id differs in one character", "r1", epoch, "terminal:r1:" + std::to_string(epoch) + " ", "sess"},
      {"other epoch", "r1", epoch + 1, "terminal:r1:" + std::to_string(epoch + 1), "sess"},
      {"local failure id", "r1", epoch, "local-fu:v1:r1", "sess"},
      {"unknown id", "r2", epoch, "terminal:r2:1", "sess"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The same values go to both calls. Acknowledgement and retirement must refuse alike, and the
    // caller is not told which field was wrong.
    auto a = ack_terminal(h.state, c.id, c.epoch, c.terminal_id, c.session);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "terminal acknowledgement did not match");
    auto r = retire_terminal(h.state, c.id, c.epoch, c.terminal_id, c.session);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "terminal retirement did not match");
  }
  // None of the refused calls may have marked the record; otherwise the retirement just below
  // would succeed.
  EXPECT_FALSE(tombstone(h, id, epoch).acknowledged_at);

  // Retirement needs the acknowledgement first; both may be repeated.
  EXPECT_EQ(retire_terminal(h.state, id, epoch, tid, "sess").error(), "terminal retirement did not match");
  const MonoInstant acked = h.clock.now();
  EXPECT_TRUE(ack_terminal(h.state, id, epoch, tid, "sess").ok());
  // Moves the clock so that a repeated call writing a new time would show. The acknowledgement
  // time must stay one second behind.
  h.clock.advance(1s);
  EXPECT_TRUE(ack_terminal(h.state, id, epoch, tid, "sess").ok());
  EXPECT_EQ(tombstone(h, id, epoch).acknowledged_at, acked) << "the first acknowledgement's time stays";
  EXPECT_TRUE(retire_terminal(h.state, id, epoch, tid, "sess").ok());
  const MonoInstant retired = h.clock.now();
  h.clock.advance(1s);
  EXPECT_TRUE(retire_terminal(h.state, id, epoch, tid, "sess").ok());
  // Retirement keeps its first time as well. The sweep counts from it, so repeating the call
  // cannot prolong the record's stay.
  EXPECT_EQ(tombstone(h, id, epoch).retired_at, retired);
}

TEST(Acknowledgement, PoisonedPartsDoNotMatch) {
  for (bool admission : {true, false}) {
    Harness h;
    ::testing::internal::CaptureStderr();
    auto [id, epoch] = committed(h, "r1", "sess");
    ::testing::internal::GetCapturedStderr();
    (admission ? static_cast<void>(h.state.admission->poison()) : h.state.tombstones->poison());
    const std::string tid = "terminal:r1:1";
    // A poisoned part is reported with the ordinary mismatch text, so callers have one failure to
    // handle.
    EXPECT_EQ(ack_terminal(h.state, id, epoch, tid, "sess").error(), "terminal acknowledgement did not match");
    EXPECT_EQ(retire_terminal(h.state, id, epoch, tid, "sess").error(), "terminal retirement did not match");
  }
}

TEST(TombstoneSweep, RetiredRecordLeavesAfterFifteenMinutes) {
  Harness h;
  ::testing::internal::CaptureStderr();
  auto [id, epoch] = committed(h, "r1", "sess");
  const std::string tid = "terminal:r1:1";
  ASSERT_TRUE(ack_terminal(h.state, id, epoch, tid, "sess").ok());
  ASSERT_TRUE(retire_terminal(h.state, id, epoch, tid, "sess").ok());
  // One millisecond short of the limit the sweep must keep the record; the next step lands exactly
  // on 15 minutes, where it goes. The repeated retirement in between must not restart the count.
  h.clock.advance(kQuarter - 1ms);
  sweep_expired_terminals(h.state);
  EXPECT_TRUE(retire_terminal(h.state, id, epoch, tid, "sess").ok()) << "still there just before";
  h.clock.advance(1ms);
  sweep_expired_terminals(h.state);
  {
    auto t = h.state.tombstones->lock();
    EXPECT_TRUE(t->tombstones.empty());
    // The key outlives its record. The flag tells how the record left: false after a proper
    // retirement, true after expiry. The lookup below turns false into kRetired.
    EXPECT_EQ(t->retired_keys.at(CaptureKey{id, epoch}), false);
  }
  EXPECT_FALSE(retire_terminal(h.state, id, epoch, tid, "sess").ok());
  EXPECT_FALSE(ack_terminal(h.state, id, epoch, tid, "sess").ok());
  auto stop = lookup_capture_request(h.state, id, epoch);
  EXPECT_EQ(std::get<CaptureLookup::Stale>(stop.value).reason, StaleReason::kRetired);
  EXPECT_FALSE(h.admission().exhausted);
  EXPECT_TRUE(quiet_admit(h, "r2").admitted());
  ::testing::internal::GetCapturedStderr();
}

TEST(TombstoneSweep, UnacknowledgedRecordExpiresAfterADayAndForcesARestart) {
  Harness h;
  ::testing::internal::CaptureStderr();
  auto [id, epoch] = committed(h, "r1", "sess");
  // The same check on the boundary: kept at 24 hours less 1 ms, gone at exactly 24 hours.
  h.clock.advance(kDay - 1ms);
  sweep_expired_terminals(h.state);
  EXPECT_FALSE(tombstone(h, id, epoch).expired);
  h.clock.advance(1ms);
  sweep_expired_terminals(h.state);
  {
    auto t = h.state.tombstones->lock();
    EXPECT_TRUE(t->tombstones.empty());
    EXPECT_EQ(t->retired_keys.at(CaptureKey{id, epoch}), true);
  }
  // An expired record means a result nobody confirmed, so expiry sets the restart latch, which
  // retirement leaves alone.
  EXPECT_TRUE(h.admission().exhausted);
  EXPECT_EQ(ack_terminal(h.state, id, epoch, "terminal:r1:1", "sess").error(),
            "terminal acknowledgement did not match");
  auto stop = lookup_capture_request(h.state, id, epoch);
  EXPECT_EQ(std::get<CaptureLookup::Stale>(stop.value).reason, StaleReason::kRestartRequired);
  auto a = quiet_admit(h, "r2");
  ASSERT_FALSE(a.admitted());
  const auto& r = std::get<StartAdmission::Rejected>(a.value);
  // The quarantine was never used here. The same latch serves both cases, so the refusal carries
  // this reason.
  EXPECT_EQ(r.reason, StartRejectReason::kQuarantineExhausted);
  EXPECT_TRUE(r.restart_required);
  ::testing::internal::GetCapturedStderr();
}

TEST(TombstoneSweep, AcknowledgedRecordNeverExpires) {
  Harness h;
  ::testing::internal::CaptureStderr();
  auto [id, epoch] = committed(h, "r1", "sess");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ack_terminal(h.state, id, epoch, "terminal:r1:1", "sess").ok());
  // Three times the limit. The record is acknowledged but not retired, so neither the 24 hours nor
  // the 15 minutes applies and it stays.
  h.clock.advance(kDay * 3);
  sweep_expired_terminals(h.state);
  EXPECT_FALSE(tombstone(h, id, epoch).expired);
  EXPECT_FALSE(h.admission().exhausted);
}

// An expired record whose cleanup is still quarantined stays until the reaper
// releases the cleanup; only then does it leave and set the restart latch.
TEST(TombstoneSweep, ExpiredRecordWaitsForItsQuarantinedCleanup) {
  Harness h;
  ::testing::internal::CaptureStderr();
  CaptureEntry e = h.admit_and_claim("r1", "sess");
  HeldCleanup held(e);
  ASSERT_TRUE(commit_capture_terminal(h.state, e, build_quarantine_terminal(e), std::move(held.handle)));
  // The record reaches its full age while the cleanup thread is still held, so the sweep can only
  // mark it as expired.
  h.clock.advance(kDay);
  sweep_expired_terminals(h.state);
  Tombstone t = tombstone(h, "r1", e.epoch);
  EXPECT_TRUE(t.expired);
  EXPECT_FALSE(h.admission().exhausted) << "not evicted while its cleanup runs";
  held.go->store(true);
  // The test does not sweep again. Reaping the finished cleanup has to evict the marked record and
  // set the latch by itself.
  while (h.admission().quarantine_count > 0) {
    reap_quarantine(h.state);
    std::this_thread::yield();
  }
  EXPECT_TRUE(h.state.tombstones->lock()->tombstones.empty());
  EXPECT_TRUE(h.admission().exhausted);
  ::testing::internal::GetCapturedStderr();
}

TEST(InvalidDelivery, AcceptsAnythingAndKeepsNothing) {
  Harness h;
  ::testing::internal::CaptureStderr();
  auto [id, epoch] = committed(h, "r1", "sess");
  ::testing::internal::GetCapturedStderr();
  // Empty ids are accepted without complaint, and so are the ids of a real record in the next
  // call.
  retire_invalid_terminal_delivery(h.state, "", "");
  retire_invalid_terminal_delivery(h.state, id, "sess");
  Tombstone t = tombstone(h, id, epoch);
  EXPECT_FALSE(t.acknowledged_at);
  EXPECT_FALSE(t.retired_at);
  // An entry here would make a later lookup of r1 answer as if its record had left, although the
  // tombstone is still waiting to be acknowledged.
  EXPECT_TRUE(h.state.tombstones->lock()->retired_keys.empty());
}

}  // namespace
}  // namespace vr::audio
