#pragma once
// Shared pieces of the system-audio state tests: a scripted lock primitive, an
// AudioState on a manual clock in a private folder, and records that pass the
// consistency test.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_state.h"
#include "audio/registry.h"
#include "audio/terminal.h"
#include "platform/clock.h"
#include "platform/temp_folder.h"

namespace vr::audio::testing {

// Answers open and try_lock from a script; counts the calls the OS would have seen.
class ScriptedLock final : public LockPrimitive {
 public:
  std::variant<UniqueFd, LockIoFailure> open(const std::filesystem::path&) override {
    std::lock_guard<std::mutex> l(mu_);
    ++open_calls;
    if (open_failure) return *open_failure;
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  TryResult try_lock(const UniqueFd&) override {
    std::lock_guard<std::mutex> l(mu_);
    ++try_calls;
    if (script.empty()) return {Try::kAcquired, {}};
    TryResult r = script.front();
    script.pop_front();
    return r;
  }
  void push(LockPrimitive::Try t, LockIoFailure f = {}) {
    std::lock_guard<std::mutex> l(mu_);
    script.push_back({t, std::move(f)});
  }

  std::optional<LockIoFailure> open_failure;
  std::deque<TryResult> script;
  int open_calls = 0;
  int try_calls = 0;

 private:
  std::mutex mu_;
};

struct Harness {
  ManualClock clock;
  std::shared_ptr<ScriptedLock> lock = std::make_shared<ScriptedLock>();
  AudioTimings timings;
  AudioState state;

  Harness() { state = make(); }
  AudioState make() {
    AudioStateOptions o;
    o.temp_folder = [] { return LockFolder(std::filesystem::path("/nonexistent-for-tests")); };
    o.lock_primitive = lock;
    o.environment.clock = &clock;
    o.environment.timings = timings;
    return create_audio_state(std::move(o));
  }
  // Admits a capture and returns its epoch (fails the test when refused).
  uint64_t admit(const std::string& id, const std::string& session = "s1") {
    auto a = admit_capture(state, id, session);
    EXPECT_TRUE(a.admitted()) << id;
    return a.admitted() ? std::get<StartAdmission::Admitted>(a.value).epoch : 0;
  }
  // Admits and claims through a stop lookup; returns the claimed entry.
  CaptureEntry admit_and_claim(const std::string& id, const std::string& session = "s1") {
    const uint64_t epoch = admit(id, session);
    auto lookup = lookup_capture_request(state, id, epoch);
    auto* owned = std::get_if<CaptureLookup::Owned>(&lookup.value);
    EXPECT_NE(owned, nullptr);
    return owned ? std::move(owned->entry) : CaptureEntry{};
  }
  RegistryState registry_state() { return state.registry->lock()->state; }
  AdmissionState admission() {
    auto a = state.admission->lock();
    return *a;
  }
};

// A stoppedBeforeStart record of the capture: always valid.
inline messages::TerminalRecord stopped_record(const CaptureEntry& e) {
  return build_stopped_before_start_terminal(e.capture_request_id, e.session_id, e.platform, e.epoch);
}

// A committed capture: admitted, claimed and committed with a stoppedBeforeStart record.
inline std::pair<std::string, uint64_t> committed(Harness& h, const std::string& id, const std::string& session = "s1",
                                                  std::optional<CleanupHandle> cleanup = std::nullopt) {
  CaptureEntry e = h.admit_and_claim(id, session);
  EXPECT_TRUE(commit_capture_terminal(h.state, e, stopped_record(e), std::move(cleanup)));
  return {id, e.epoch};
}

inline encoder::PipelineResult finalized_pipeline(double secs, uint64_t bytes, std::string path = "/tmp/t.webm") {
  encoder::PipelineResult p;
  p.signal = messages::SignalSummary{480, 400, 0.5f};
  p.path = std::move(path);
  p.duration_secs = secs;
  p.bytes_written = bytes;
  // A duration that is no length (NaN, infinite, negative) has no samples either.
  p.timeline_samples = std::isfinite(secs) && secs > 0 ? static_cast<uint64_t>(secs * 48000) : 0;
  return p;
}

inline messages::ProbeResult valid_probe(double secs, uint64_t bytes, uint64_t frames = 500) {
  return messages::ProbeResult::valid("webm", "opus", frames, bytes, secs);
}

}  // namespace vr::audio::testing
