// The capture controller over a fresh lifecycle: session bookkeeping, ids, epochs,
// the monitor slot, cancellation and the deletion authority.
#include "mic/controller.h"

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "encoder/prefix.h"
#include "messages/json.h"
#include "mic/lifecycle_support.h"

namespace vr::mic {
namespace {

using namespace testing;
using messages::MicCancelResult;
using messages::MicStartResult;
using messages::to_json;
namespace fs = std::filesystem;

struct Controller : LifecycleFixture {
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();
  std::unique_ptr<CaptureController> controller;
  std::map<std::string, std::shared_ptr<MicCaptureFeed>> feeds;

  void SetUp() override {
    LifecyclePolicy p = test_policy();
    p.lease_wait_ms = 2'000;  // a start waits for the previous stream's teardown
    lifecycle = make(p);
    spawner->refuse("mic-attach-worker");  // attached inline: starts are live at once
    controller = std::make_unique<CaptureController>(lifecycle);
  }
  MicStartResult start(const std::string& session) {
    auto feed = std::make_shared<MicCaptureFeed>(false);
    feeds[session] = feed;
    auto r = controller->start_recording(session, stream_builder(script), encoder::recording_encoder_config(), feed);
    if (auto* rec = std::get_if<MicStartResult::Recording>(&r.value)) controller->attach_control(session, rec->epoch, feed);
    return r;
  }
  // What the device callback would write into the session's capture.
  void speak(const std::string& session, size_t samples = 9600) {
    std::vector<float> block(samples, 0.125f);
    write_capture_block(*feeds[session], block);
  }
  // The epoch of a start that records; any other answer fails the test with what it was.
  uint64_t epoch_of(const MicStartResult& r) {
    const auto* recording = std::get_if<MicStartResult::Recording>(&r.value);
    if (recording == nullptr) {
      ADD_FAILURE() << "the start does not record: " << to_json(r);
      return 0;
    }
    return recording->epoch;
  }
  std::string resolution_json(const std::string& session) {
    return to_json(controller->get_session_resolution(session));
  }
  bool settles(const std::string& session) {
    return eventually([&] {
      return !std::holds_alternative<messages::ArtifactDisposition::Provisional>(
          controller->get_session_resolution(session).disposition.value);
    });
  }
};

TEST_F(Controller, IdsEpochsAndOneLiveCaptureAtATime) {
  ASSERT_TRUE(controller->start_monitor(stream_builder(script)).ok());
  EXPECT_NE(lane("__mic_monitor__0"), nullptr);
  auto first = start("abc");
  EXPECT_EQ(to_json(first), R"({"kind":"recording","sessionId":"abc","epoch":2})");
  EXPECT_NE(lane("abc-mic-0"), nullptr);
  EXPECT_TRUE(std::holds_alternative<lane_state::Released>(*lane("__mic_monitor__0")->lock_state()))
      << "a start stops the monitor";
  EXPECT_EQ(controller->start_monitor(stream_builder(script)).error(), kMonitorWhileCapture);
  EXPECT_EQ(to_json(start("other")), R"({"kind":"refused","reason":"constructionBusy"})");
  EXPECT_EQ(lane("other-mic-1"), nullptr) << "a refused start takes no number";
  controller->stop_recording("abc");
  ASSERT_TRUE(settles("abc"));
  ASSERT_TRUE(lease_idle());
  auto second = start("other");
  EXPECT_EQ(epoch_of(second), 3u);
  EXPECT_NE(lane("other-mic-1"), nullptr);
  EXPECT_EQ(controller->session_count(), 1u) << "the settled entry was pruned";
}

TEST_F(Controller, StopReleasesOnceAndReportsTheResolution) {
  EXPECT_EQ(resolution_json("nobody"),
            R"({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"no recording was in progress","disposition":{"kind":"stoppedBeforeStart"}})");
  spawner->hold("mic-terminal-worker");
  auto r = start("s");
  const uint64_t epoch = epoch_of(r);
  speak("s", 48000);
  EXPECT_NE(controller->find_control("s", epoch), nullptr);
  EXPECT_EQ(controller->find_control("s", epoch + 1), nullptr);
  EXPECT_FALSE(controller->release_live_capture("s", epoch + 1)) << "a stale epoch releases nothing";
  const std::string resolving =
      R"({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording still resolving","disposition":{"kind":"provisional"}})";
  EXPECT_EQ(to_json(controller->stop_recording("s")), resolving);
  EXPECT_EQ(to_json(controller->stop_recording("s")), resolving);
  EXPECT_EQ(controller->find_control("s", epoch), nullptr) << "no mute control after a stop";
  EXPECT_FALSE(controller->release_live_capture("s", epoch));
  EXPECT_EQ(spawner->held("mic-terminal-worker"), 1u) << "released exactly once";
  spawner->run_held("mic-terminal-worker");
  auto kept = controller->get_session_resolution("s");
  auto* k = std::get_if<messages::ArtifactDisposition::Kept>(&kept.disposition.value);
  ASSERT_NE(k, nullptr) << to_json(kept);
  EXPECT_EQ(kept.path, (folder / "s-mic-0.webm").string());
  EXPECT_DOUBLE_EQ(kept.duration_secs, 1.0);
  EXPECT_TRUE(fs::exists(folder / "s-mic-0.webm"));
}

// What closing the window uses: every live recording stopped at once, and the
// recordings still resolving handed back until their resolution settles.
TEST_F(Controller, StopAllStopsTheLiveRecordingAndHandsBackWhatStillResolves) {
  EXPECT_FALSE(controller->has_unsettled_recording());
  EXPECT_TRUE(controller->stop_all_recordings().empty());
  spawner->hold("mic-terminal-worker");
  auto r = start("s");
  speak("s", 48000);
  EXPECT_TRUE(controller->has_unsettled_recording());
  auto unsettled = controller->stop_all_recordings();
  ASSERT_EQ(unsettled.size(), 1u);
  EXPECT_EQ(controller->find_control("s", epoch_of(r)), nullptr) << "stopped as stop_recording stops it";
  EXPECT_EQ(spawner->held("mic-terminal-worker"), 1u);
  // Stopped but not settled: still unfinished, and a second call hands it back again.
  EXPECT_TRUE(controller->has_unsettled_recording());
  EXPECT_EQ(controller->stop_all_recordings().size(), 1u);
  EXPECT_EQ(spawner->held("mic-terminal-worker"), 1u) << "released exactly once";
  spawner->run_held("mic-terminal-worker");
  EXPECT_TRUE(is_recording_resolution_settled(*unsettled[0]));
  EXPECT_FALSE(controller->has_unsettled_recording());
  EXPECT_TRUE(controller->stop_all_recordings().empty());
  auto kept = controller->get_session_resolution("s");
  ASSERT_TRUE(std::holds_alternative<messages::ArtifactDisposition::Kept>(kept.disposition.value)) << to_json(kept);
  EXPECT_DOUBLE_EQ(kept.duration_secs, 1.0);
}

// The window closed while a start was still building its recording: that start counts
// as unfinished, goes live and is stopped by the next stop, its file kept; a start
// after refuse_new_starts is refused.
TEST_F(Controller, StopAllStopsAStartThatWasBeingBuiltAndLaterStartsAreRefused) {
  std::promise<void> building;
  std::promise<void> go;
  std::shared_future<void> may_go = go.get_future().share();
  auto feed = std::make_shared<MicCaptureFeed>(false);
  feeds["s"] = feed;
  std::optional<MicStartResult> started;
  std::thread starter([&] {
    started = controller->start_recording("s", stream_builder(script, [&] {
                                            building.set_value();
                                            may_go.wait();
                                          }),
                                          encoder::recording_encoder_config(), feed);
  });
  building.get_future().wait();
  EXPECT_TRUE(controller->has_unsettled_recording()) << "a start being built is unfinished";
  controller->refuse_new_starts();
  EXPECT_TRUE(controller->stop_all_recordings().empty());
  go.set_value();
  starter.join();
  ASSERT_TRUE(started && std::holds_alternative<MicStartResult::Recording>(started->value));
  ASSERT_TRUE(controller->attach_control("s", epoch_of(*started), feed));
  speak("s", 48000);
  EXPECT_TRUE(controller->has_unsettled_recording());
  spawner->hold("mic-terminal-worker");
  EXPECT_EQ(controller->stop_all_recordings().size(), 1u);
  EXPECT_EQ(controller->find_control("s", epoch_of(*started)), nullptr) << "stopped";
  spawner->run_held("mic-terminal-worker");
  ASSERT_TRUE(settles("s"));
  EXPECT_FALSE(controller->has_unsettled_recording());
  auto kept = controller->get_session_resolution("s");
  ASSERT_TRUE(std::holds_alternative<messages::ArtifactDisposition::Kept>(kept.disposition.value)) << to_json(kept);
  EXPECT_DOUBLE_EQ(kept.duration_secs, 1.0);
  ASSERT_TRUE(lease_idle());
  EXPECT_EQ(to_json(start("later")), R"({"kind":"refused","reason":"constructionBusy"})");
  EXPECT_EQ(lane("later-mic-1"), nullptr) << "nothing was built for it";
}

TEST_F(Controller, TheSamplesAStreamHandsOverAsItStopsReachTheRecording) {
  script->on_shutdown = [&] {
    std::this_thread::sleep_for(20ms);  // a slow teardown: the drain must wait for it
    speak("s", 4800);
    flush_capture_feed(*feeds["s"]);
  };
  start("s");
  speak("s", 9600);
  controller->stop_recording("s");
  ASSERT_TRUE(settles("s"));
  auto r = controller->get_session_resolution("s");
  ASSERT_TRUE(std::holds_alternative<messages::ArtifactDisposition::Kept>(r.disposition.value)) << to_json(r);
  EXPECT_DOUBLE_EQ(r.duration_secs, 0.3);
}

// The track starts at the start's admission: what the device delivered while the file
// was made and the encoder attached went nowhere, so that span leads the first block
// as silence (here a device that cannot tell when it captured a block), all of it up
// to the 10 s of a hole, however little the plane holds.
TEST_F(Controller, TheTrackStartsAtTheAdmissionWithSilenceUntilTheFirstBlockCanArrive) {
  struct Case {
    const char* name;
    std::chrono::milliseconds making_file;  // between the admission and the producer
    bool attach_pending;                    // the attach is still to come when the producer is installed
    uint64_t lead_samples;
  };
  const Case cases[] = {
      {"nothing in between", 0ms, false, 0},
      {"a quiet machine", 37ms, false, 37 * 48},
      {"a loaded machine", 191ms, false, 191 * 48},
      {"attach still pending", 63ms, true, 63 * 48},
      {"a stall longer than the plane holds", 5'000ms, false, 5'000 * 48},
      {"a stall is capped", 12'000ms, false, 10 * 48'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecyclePolicy p = test_policy();
    p.lease_wait_ms = 2'000;
    if (c.attach_pending) p.attach_wait_ms = 0;
    spawner = std::make_shared<ScriptedSpawner>();
    lifecycle = make(p);
    controller = std::make_unique<CaptureController>(lifecycle);
    if (c.attach_pending) {
      spawner->hold("mic-attach-worker");
    } else {
      spawner->refuse("mic-attach-worker");
    }
    at_point([&](const std::string& point) {
      if (point == "artifact") advance(c.making_file);
    });
    const std::string session = std::string("lead") + std::to_string(&c - cases);
    ASSERT_TRUE(std::holds_alternative<MicStartResult::Recording>(start(session).value));
    at_point({});
    speak(session, 4800);
    flush_capture_feed(*feeds[session]);
    if (c.attach_pending) spawner->run_held("mic-attach-worker");
    controller->stop_recording(session);
    ASSERT_TRUE(settles(session));
    auto r = controller->get_session_resolution(session);
    ASSERT_TRUE(std::holds_alternative<messages::ArtifactDisposition::Kept>(r.disposition.value)) << to_json(r);
    EXPECT_DOUBLE_EQ(r.duration_secs, static_cast<double>(c.lead_samples + 4800) / 48000.0);
    controller.reset();
  }
}

// The file's samples, decoded after its pre-skip.
std::vector<float> decoded(const fs::path& path) {
  int code = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &code);
  std::vector<float> out, pcm(5760);
  Status s = encoder::for_each_opus_packet(path, [&](std::span<const uint8_t> packet, uint32_t) -> Status {
    const int n = opus_decode_float(dec, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0);
    if (n > 0) out.insert(out.end(), pcm.begin(), pcm.begin() + n);
    return {};
  });
  opus_decoder_destroy(dec);
  EXPECT_TRUE(s.ok()) << s.error();
  out.erase(out.begin(), out.begin() + std::min<size_t>(out.size(), encoder::kDefaultPreSkip));
  return out;
}

// RMS of the samples in [from, to) seconds.
double loudness(const std::vector<float>& x, double from, double to) {
  const size_t a = static_cast<size_t>(from * 48000), b = std::min(x.size(), static_cast<size_t>(to * 48000));
  double sum = 0;
  for (size_t i = a; i < b; ++i) sum += double(x[i]) * x[i];
  return b > a ? std::sqrt(sum / static_cast<double>(b - a)) : 0.0;
}

// A session whose microphone was taken over by a new capture (a recovery after the
// device came back, an unmute that starts a new capture) keeps one file that starts
// at the session's start: every earlier piece where it was, silence for the gaps,
// then the new capture's audio; it lasts as long as the session.
TEST_F(Controller, OneFileHoldsEveryPieceOfASessionInPlace) {
  struct Piece {
    std::chrono::milliseconds at;  // the capture's start, from the session's
    size_t samples;                // of speech, from its start
    bool muted = false;            // its samples are zeros
    bool fails = false;            // the device cannot be opened: no recording
  };
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> tutor_first;  // the tutor's capture began this much earlier
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"one recovery", std::nullopt, {{0ms, 9600}, {1000ms, 4800}}},
      {"two recoveries", std::nullopt, {{0ms, 9600}, {1000ms, 4800}, {2500ms, 4800}}},
      {"the microphone started muted, then unmuted", 1500ms, {{0ms, 4800}}},
      {"the tutor's capture first, then a recovery", 300ms, {{0ms, 9600}, {1000ms, 4800}}},
      {"a recovery that stays muted", std::nullopt, {{0ms, 9600}, {1000ms, 4800, true}}},
      {"a recovery whose first try fails", std::nullopt, {{0ms, 9600}, {600ms, 0, false, true}, {1000ms, 4800}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecyclePolicy policy = test_policy();
    policy.lease_wait_ms = 2'000;
    spawner = std::make_shared<ScriptedSpawner>();
    spawner->refuse("mic-attach-worker");
    lifecycle = make(policy);  // its watchdog's clock starts now
    auto origins = std::make_shared<SessionOrigins>();
    controller = std::make_unique<CaptureController>(lifecycle, origins);
    const std::string session = std::string("join") + std::to_string(&c - cases);
    const MonoInstant begun = clock->now();
    if (c.tutor_first) {
      origins->note(session, begun);
      advance(*c.tutor_first);
    }
    const MonoInstant first = clock->now();
    for (const Piece& p : c.pieces) {
      advance(std::chrono::duration_cast<std::chrono::milliseconds>(first + p.at - clock->now()));
      if (p.fails) {
        StreamBuilder unavailable = [] { return StreamBuild::failed("device unavailable"); };
        const auto failed = controller->start_recording(session, unavailable, encoder::recording_encoder_config(),
                                                        std::make_shared<MicCaptureFeed>(false));
        EXPECT_FALSE(std::holds_alternative<MicStartResult::Recording>(failed.value)) << to_json(failed);
        continue;
      }
      const auto started = start(session);
      ASSERT_TRUE(std::holds_alternative<MicStartResult::Recording>(started.value)) << to_json(started);
      std::vector<float> speech(p.samples);
      for (size_t i = 0; i < speech.size() && !p.muted; ++i) {
        speech[i] = 0.4f * std::sin(2 * 3.14159265 * 440 * i / 48000.0);
      }
      write_capture_block(*feeds[session], speech);
      controller->stop_recording(session);
      ASSERT_TRUE(settles(session));
      ASSERT_TRUE(lease_idle());
    }
    const auto r = controller->get_session_resolution(session);
    const auto* kept = std::get_if<messages::ArtifactDisposition::Kept>(&r.disposition.value);
    ASSERT_NE(kept, nullptr) << to_json(r);
    ASSERT_TRUE(kept->retained_signal.has_value());
    EXPECT_GT(kept->retained_signal->nonzero_samples, 0u) << "the file holds speech, whatever its last piece holds";
    const std::string last = session + "-mic-" + std::to_string(c.pieces.size() - 1) + ".webm";
    EXPECT_EQ(r.path, (folder / last).string()) << "the last capture's file holds the session";
    const double lead = c.tutor_first ? std::chrono::duration<double>(*c.tutor_first).count() : 0.0;
    const double end = lead + std::chrono::duration<double>(c.pieces.back().at).count() +
                       static_cast<double>(c.pieces.back().samples) / 48000.0;
    EXPECT_NEAR(r.duration_secs, end, 1e-9) << "as long as the session";
    const std::vector<float> pcm = decoded(folder / last);
    double quiet_from = 0;
    for (const Piece& p : c.pieces) {
      if (p.fails) continue;
      const double at = lead + std::chrono::duration<double>(p.at).count();
      const double len = static_cast<double>(p.samples) / 48000.0;
      if (at > quiet_from + 0.02) {
        EXPECT_LT(loudness(pcm, quiet_from + 0.01, at - 0.01), 0.01) << "silence before the piece at " << at;
      }
      EXPECT_NEAR(loudness(pcm, at + 0.01, at + len - 0.01), p.muted ? 0.0 : 0.4 / std::sqrt(2.0), 0.03)
          << "the piece at " << at;
      quiet_from = at + len + 0.01;
    }
    controller.reset();
  }
}

// A later capture that begins while the earlier recording is still being finished (a
// long recording's finalization and read-back take seconds; the device came back at
// once) waits for it, taking in its own audio meanwhile, and opens its file with it:
// that file is what is uploaded, and the earlier one is deleted with the session's.
TEST_F(Controller, ALaterCaptureWaitsForTheEarlierRecordingStillBeingFinished) {
  LifecyclePolicy policy = test_policy();
  policy.lease_wait_ms = 2'000;
  spawner = std::make_shared<ScriptedSpawner>();
  spawner->refuse("mic-attach-worker");
  lifecycle = make(policy);
  controller = std::make_unique<CaptureController>(lifecycle);
  const std::string session = "slowfinish";
  auto tone = [](size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = 0.4f * std::sin(2 * 3.14159265 * 440 * i / 48000.0);
    return x;
  };
  // The first recording's finishing goes on until the test lets it end. Shared with
  // the drain's thread, which may pass the point after the test has ended.
  struct Gate {
    std::promise<void> finishing, finish;
    std::shared_future<void> may_finish = finish.get_future().share();
    std::atomic<int> decided{0};
  };
  auto gate = std::make_shared<Gate>();
  at_point([gate](const std::string& point) {
    if (point != "decided" || gate->decided.fetch_add(1) != 0) return;
    gate->finishing.set_value();
    gate->may_finish.wait();
  });
  struct Release {
    std::shared_ptr<Gate> gate;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) gate->finish.set_value();
    }
    ~Release() { (*this)(); }
  } release{gate};

  // The student speaks for 0.5 s; the device goes.
  ASSERT_TRUE(std::holds_alternative<MicStartResult::Recording>(start(session).value));
  write_capture_block(*feeds[session], tone(24000));
  controller->stop_recording(session);
  gate->finishing.get_future().wait();

  // It comes back a second later, and the student speaks again; the later recording
  // is stopped while the earlier one is still being finished, ten seconds on.
  advance(1000ms);
  const auto again = start(session);
  EXPECT_TRUE(std::holds_alternative<MicStartResult::Recording>(again.value)) << to_json(again);
  write_capture_block(*feeds[session], tone(24000));
  controller->stop_recording(session);
  advance(10'000ms);
  release();
  ASSERT_TRUE(settled(session + "-mic-1", 30s).has_value());
  ASSERT_TRUE(settles(session));
  at_point({});

  const auto r = controller->get_session_resolution(session);
  ASSERT_TRUE(std::holds_alternative<messages::ArtifactDisposition::Kept>(r.disposition.value)) << to_json(r);
  ASSERT_TRUE(r.path.has_value()) << to_json(r);
  const std::vector<float> pcm = decoded(*r.path);
  EXPECT_NEAR(loudness(pcm, 0.01, 0.49), 0.4 / std::sqrt(2.0), 0.03) << "the first 0.5 s, which the earlier recording held";
  EXPECT_LT(loudness(pcm, 0.51, 0.99), 0.01) << "silence while the device was gone";
  EXPECT_NEAR(loudness(pcm, 1.01, 1.49), 0.4 / std::sqrt(2.0), 0.03) << "the later speech";
  controller.reset();
  lifecycle.reset();
}

// A session's later capture that fails leaves the session's result with the earlier
// recording that was kept (it holds the student's audio up to the failure), marked as
// missing what came after; without such a recording the failure stands as it was.
TEST_F(Controller, ALaterCaptureThatFailsLeavesTheEarlierKeptRecordingAsTheSessionsResult) {
  enum class Earlier { kNone, kKept, kCancelled };
  enum class Later { kFailsToStart, kFailsMidway, kFailsToFinalize };
  struct Case {
    const char* name;
    Earlier earlier;
    Later later;
    const char* expected;  // the reply's disposition kind
  };
  const Case cases[] = {
      {"the recovery fails to start", Earlier::kKept, Later::kFailsToStart, "kept"},
      {"the recovery fails mid-way", Earlier::kKept, Later::kFailsMidway, "kept"},
      {"the recovery's file fails to finalize", Earlier::kKept, Later::kFailsToFinalize, "kept"},
      {"a first capture that fails to start", Earlier::kNone, Later::kFailsToStart, "stoppedBeforeStart"},
      {"a first capture that fails mid-way", Earlier::kNone, Later::kFailsMidway, "failedUnverified"},
      {"a first capture that fails to finalize", Earlier::kNone, Later::kFailsToFinalize, "failedUnverified"},
      {"after a cancelled capture", Earlier::kCancelled, Later::kFailsToFinalize, "failedUnverified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecyclePolicy policy = test_policy();
    policy.lease_wait_ms = 2'000;
    if (c.later == Later::kFailsMidway) policy.attach_wait_ms = 0;
    spawner = std::make_shared<ScriptedSpawner>();
    if (c.later == Later::kFailsMidway) {
      spawner->hold("mic-attach-worker");  // the earlier capture's attach is run below, the later one's never
    } else {
      spawner->refuse("mic-attach-worker");
    }
    checker->refuse_keep = false;
    lifecycle = make(policy);
    controller = std::make_unique<CaptureController>(lifecycle);
    const std::string session = std::string("fall") + std::to_string(&c - cases);
    const std::string first = (folder / (session + "-mic-0.webm")).string();
    if (c.earlier != Earlier::kNone) {
      ASSERT_TRUE(std::holds_alternative<MicStartResult::Recording>(start(session).value));
      if (c.later == Later::kFailsMidway) spawner->run_held("mic-attach-worker");
      speak(session);
      if (c.earlier == Earlier::kCancelled) {
        controller->cancel_recording(session);
      } else {
        controller->stop_recording(session);  // the device was unplugged
      }
      ASSERT_TRUE(settles(session));
      ASSERT_TRUE(lease_idle());
      advance(500ms);
    }
    switch (c.later) {
      case Later::kFailsToStart: {
        StreamBuilder unavailable = [] { return StreamBuild::failed("device unavailable"); };
        const auto failed = controller->start_recording(session, unavailable, encoder::recording_encoder_config(),
                                                        std::make_shared<MicCaptureFeed>(false));
        ASSERT_TRUE(std::holds_alternative<MicStartResult::FailedUnverified>(failed.value)) << to_json(failed);
        break;
      }
      case Later::kFailsMidway: {
        // The capture never joins its encoder.
        ASSERT_TRUE(std::holds_alternative<MicStartResult::Recording>(start(session).value));
        fire_after(30'000ms);  // the attach deadline retires it
        advance(35'000ms);     // the capture waiter gives up
        const std::string id = session + "-mic-" + std::to_string(c.earlier == Earlier::kNone ? 0 : 1);
        ASSERT_TRUE(settled(id));
        break;
      }
      case Later::kFailsToFinalize:
        ASSERT_TRUE(std::holds_alternative<MicStartResult::Recording>(start(session).value));
        speak(session);
        checker->refuse_keep = true;  // its file cannot be verified as it is kept
        break;
    }
    const auto stopped = controller->stop_recording(session);  // the session ends
    ASSERT_TRUE(settles(session));
    const auto r = controller->get_session_resolution(session);
    EXPECT_EQ(to_json(controller->stop_recording(session)), to_json(r)) << "a later stop answers the same";
    const std::string json = to_json(r);
    EXPECT_NE(json.find(std::string(R"("disposition":{"kind":")") + c.expected + "\""), std::string::npos) << json;
    const auto* kept = std::get_if<messages::ArtifactDisposition::Kept>(&r.disposition.value);
    if (kept != nullptr) {
      EXPECT_EQ(r.path, first) << "the earlier recording's file is the one to upload";
      EXPECT_EQ(kept->artifact.path, first);
      EXPECT_TRUE(fs::exists(first));
      EXPECT_DOUBLE_EQ(r.duration_secs, 0.2);
      EXPECT_TRUE(kept->integrity && kept->integrity->breached) << "the session's later audio is missing: " << json;
      EXPECT_NE(r.error.value_or("").find("lost"), std::string::npos) << json;
    }
    spawner->drop_held();  // the attach that never ran
    controller.reset();
    lifecycle.reset();
  }
  checker->refuse_keep = false;
}

TEST_F(Controller, ReleaseWithTheRightEpochReleasesOnce) {
  auto r = start("s");
  EXPECT_TRUE(controller->release_live_capture("s", epoch_of(r)));
  EXPECT_FALSE(controller->release_live_capture("s", epoch_of(r)));
  EXPECT_FALSE(controller->has_live_capture());
}

TEST_F(Controller, CancelDeletesTheRecording) {
  EXPECT_EQ(to_json(controller->cancel_recording("nobody")),
            R"({"kind":"failedToSchedule","detail":"no capture in progress for this session"})");
  start("s");
  speak("s");
  EXPECT_EQ(to_json(controller->cancel_recording("s")), R"({"kind":"deletionPending"})");
  ASSERT_TRUE(settles("s"));
  EXPECT_EQ(resolution_json("s"),
            R"({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording was cancelled and deleted","disposition":{"kind":"cancelled","deletionVerified":true}})");
  EXPECT_FALSE(fs::exists(folder / "s-mic-0.webm"));
  EXPECT_EQ(to_json(controller->cancel_recording("s")), R"({"kind":"alreadyDeleted"})");
}

TEST_F(Controller, CancelAfterAKeepIsTooLate) {
  start("s");
  speak("s");
  controller->stop_recording("s");
  ASSERT_TRUE(settles("s"));
  EXPECT_EQ(to_json(controller->cancel_recording("s")), R"({"kind":"tooLateToDelete","committed":{"kept":true}})");
}

TEST_F(Controller, ScheduleDeletionGrantsTheAuthorityOrHasNothingToWaitFor) {
  EXPECT_TRUE(controller->schedule_deletion("nobody")->empty());
  start("s");
  speak("s");
  auto scheduled = controller->schedule_deletion("s");
  ASSERT_TRUE(scheduled.ok());
  ASSERT_EQ(scheduled->size(), 1u);
  EXPECT_EQ((*scheduled)[0].capture_request_id, "s-mic-0");
  EXPECT_FALSE(controller->has_live_capture()) << "the live capture was released";
  ASSERT_TRUE(eventually([&] { return deletion_authority_verdict(*(*scheduled)[0].resolution) != AuthorityVerdict::kUnsettled; }));
  EXPECT_EQ(deletion_authority_verdict(*(*scheduled)[0].resolution), AuthorityVerdict::kVerified);
  EXPECT_FALSE(fs::exists(folder / "s-mic-0.webm"));
  EXPECT_TRUE(controller->schedule_deletion("s")->empty()) << "settled: nothing to wait for";
}

TEST_F(Controller, ScheduleDeletionAfterTheKeepDecisionHasNothingToWaitFor) {
  bool asked = false;
  at_point([&](const std::string& p) {
    if (p != "decided") return;
    asked = true;
    EXPECT_TRUE(controller->schedule_deletion("s")->empty());
  });
  start("s");
  speak("s");
  controller->stop_recording("s");
  ASSERT_TRUE(settles("s"));
  at_point({});
  EXPECT_TRUE(asked);
  EXPECT_TRUE(fs::exists(folder / "s-mic-0.webm"));
}

TEST_F(Controller, ARestartOfTheSameSessionKeepsTheEarlierRecordingReachableForDeletion) {
  spawner->hold("mic-terminal-worker");
  start("s");
  speak("s");
  controller->stop_recording("s");  // still resolving: its drain is held back
  ASSERT_TRUE(lease_idle());
  auto again = start("s");
  ASSERT_EQ(epoch_of(again), 2u) << to_json(again);
  speak("s");
  auto scheduled = controller->schedule_deletion("s");
  ASSERT_TRUE(scheduled.ok());
  ASSERT_EQ(scheduled->size(), 2u);
  EXPECT_EQ((*scheduled)[0].capture_request_id, "s-mic-0");
  EXPECT_EQ((*scheduled)[1].capture_request_id, "s-mic-1");
  spawner->run_held("mic-terminal-worker");
  spawner->run_held("mic-terminal-worker");
  for (const auto& s : *scheduled) {
    EXPECT_EQ(deletion_authority_verdict(*s.resolution), AuthorityVerdict::kVerified) << s.capture_request_id;
  }
  EXPECT_FALSE(fs::exists(folder / "s-mic-0.webm"));
  EXPECT_FALSE(fs::exists(folder / "s-mic-1.webm"));
  controller->prune_sessions();
  EXPECT_EQ(controller->session_count(), 0u);
}

TEST_F(Controller, ASecondMonitorStopsTheFirst) {
  ASSERT_TRUE(controller->start_monitor(stream_builder(script)).ok());
  ASSERT_TRUE(controller->start_monitor(stream_builder(script)).ok());
  EXPECT_TRUE(std::holds_alternative<lane_state::Released>(*lane("__mic_monitor__0")->lock_state()));
  EXPECT_TRUE(std::holds_alternative<lane_state::Live>(*lane("__mic_monitor__1")->lock_state()));
  controller->stop_monitor();
  EXPECT_TRUE(lease_idle());
  controller->stop_monitor();  // nothing running: nothing happens
}

// A recording whose forwarding thread is frozen at its stop settles failed, and its
// parts stay in quarantine while that thread lives. Once the thread has ended they are
// released, so later recordings are not refused as busy for the life of the process.
TEST_F(Controller, AQuarantinedRecordingStopsCountingOnceItsForwardingThreadHasEnded) {
  LifecyclePolicy p = test_policy();
  p.lease_wait_ms = 2'000;
  p.join_wait_ms = 300;  // a frozen thread is waited for this long, a live one ends well within it
  lifecycle = make(p);
  controller = std::make_unique<CaptureController>(lifecycle);
  spawner->hold("mic-fwd");
  for (const std::string session : {"frozen1", "frozen2"}) {
    ASSERT_TRUE(std::holds_alternative<MicStartResult::Recording>(start(session).value)) << session;
    controller->stop_recording(session);
    ASSERT_TRUE(settles(session)) << session;
    EXPECT_NE(resolution_json(session).find(R"("kind":"failedUnverified")"), std::string::npos)
        << resolution_json(session);
    ASSERT_TRUE(lease_idle()) << session;
  }
  EXPECT_EQ(lifecycle->registry().quarantined_count(), 2u);
  EXPECT_EQ(to_json(start("while-frozen")), R"({"kind":"refused","reason":"constructionBusy"})");

  // The frozen threads run to their end.
  spawner->run_held("mic-fwd");
  spawner->run_held("mic-fwd");
  auto again = start("after");
  ASSERT_TRUE(std::holds_alternative<MicStartResult::Recording>(again.value)) << to_json(again);
  EXPECT_EQ(lifecycle->registry().quarantined_count(), 0u);
  EXPECT_FALSE(lifecycle->registry().restart_required());
  std::thread forwarding = spawner->start_held("mic-fwd");  // the new recording's own thread
  speak("after");
  controller->stop_recording("after");
  const bool settled = settles("after");
  forwarding.join();
  ASSERT_TRUE(settled);
  EXPECT_NE(resolution_json("after").find(R"("kind":"kept")"), std::string::npos) << resolution_json("after");
}

}  // namespace
}  // namespace vr::mic
