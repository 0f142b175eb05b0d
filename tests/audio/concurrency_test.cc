// Every routine of the registry at once, from several threads. Under ThreadSanitizer
// this checks the lock order (admission, registry, tombstones, quarantine) and that
// exactly one party claims and commits each capture.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/registry.h"
#include "audio_fixture.h"

namespace vr::audio {
namespace {

using testing::Harness;

TEST(RegistryConcurrency, OneClaimAndOneRecordPerCaptureWhateverTheInterleaving) {
  Harness h;
  h.state = [&] {
    AudioStateOptions o;
    o.temp_folder = [] { return LockFolder(std::filesystem::path("/nonexistent-for-tests")); };
    o.lock_primitive = h.lock;  // real clock: nothing expires during the test
    return create_audio_state(std::move(o));
  }();
  constexpr uint64_t kRounds = 300;
  std::atomic<uint64_t> current{0};  // the epoch (and round) of the latest admitted capture
  std::atomic<bool> done{false};
  std::atomic<uint64_t> claims{0};
  std::atomic<uint64_t> commits{0};
  auto id_of = [](uint64_t n) { return "r" + std::to_string(n); };

  auto claim_and_commit = [&](std::optional<CaptureEntry> entry) {
    if (!entry) return;
    ++claims;
    if (commit_capture_terminal(h.state, *entry, build_quarantine_terminal(*entry))) ++commits;
  };

  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // stops
    while (!done) {
      const uint64_t n = current.load();
      if (n == 0) continue;
      auto r = lookup_capture_request(h.state, id_of(n), n);
      if (auto* owned = std::get_if<CaptureLookup::Owned>(&r.value)) claim_and_commit(std::move(owned->entry));
    }
  });
  threads.emplace_back([&] {  // the worker ends
    while (!done) {
      const uint64_t n = current.load();
      if (n == 0) continue;
      claim_and_commit(claim_ended_capture(h.state, id_of(n), n, messages::LossReason::kWorkerExited));
    }
  });
  threads.emplace_back([&] {  // first packets and publications
    while (!done) {
      const uint64_t n = current.load();
      if (n == 0) continue;
      if (enter_capture_publication(h.state, id_of(n), n)) leave_capture_publication(h.state, id_of(n), n);
      record_first_packet(h.state, id_of(n), n);
      (void)is_capture_live(h.state, id_of(n), n);
      (void)clone_cleanup_owner(h.state, id_of(n), n);
    }
  });
  threads.emplace_back([&] {  // the front end confirms records
    while (!done) {
      const uint64_t n = current.load();
      if (n == 0) continue;
      const std::string tid = format_terminal_id(id_of(n), n);
      if (ack_terminal(h.state, id_of(n), n, tid, "s1").ok()) (void)retire_terminal(h.state, id_of(n), n, tid, "s1");
      // A stop of the previous, committed capture: answered from its tombstone.
      if (n > 1) (void)lookup_capture_request(h.state, id_of(n - 1), std::nullopt);
    }
  });
  threads.emplace_back([&] {  // sweeps and reaping
    while (!done) {
      sweep_expired_terminals(h.state);
      reap_quarantine(h.state);
    }
  });
  for (uint64_t n = 1; n <= kRounds; ++n) {
    for (;;) {
      auto a = admit_capture(h.state, id_of(n), "s1");
      if (a.admitted()) {
        ASSERT_EQ(std::get<StartAdmission::Admitted>(a.value).epoch, n);
        current = n;
        break;
      }
      ASSERT_EQ(std::get<StartAdmission::Rejected>(a.value).reason, messages::StartRejectReason::kBusy);
      std::this_thread::yield();
    }
  }
  // Let the last capture be claimed.
  while (claims.load() < kRounds) std::this_thread::yield();
  done = true;
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(claims.load(), kRounds);
  EXPECT_EQ(commits.load(), kRounds);
  EXPECT_EQ(h.state.tombstones->lock()->tombstones.size(), kRounds);
  EXPECT_EQ(h.state.registry->lock()->state, RegistryState::kEmpty);
}

}  // namespace
}  // namespace vr::audio
