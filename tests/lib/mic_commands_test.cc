// The microphone commands through the dispatcher, on a fake audio host, a fresh
// lifecycle and a runtime whose timers the test fires.
#include "lib/mic_commands.h"

#include <gtest/gtest.h>

#include "fakes/fake_audio.h"
#include "lib/dispatcher_test_support.h"
#include "messages/json.h"
#include "mic/level_courier.h"
#include "mic/lifecycle_support.h"

namespace vr::lib {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using audio::fake::FakeAudioHost;
using audio::fake::FakeDeviceSpec;
using audio::fake::FakeInputDevice;
using mic::testing::eventually;

// Drives the microphone commands end to end: a test sends a command name and JSON text, the
// dispatcher runs it on a small runtime, and the test reads the answer as text. Two clocks are in
// play. rt_clock moves the runtime's timers, while the inherited clock goes to the mic stream, so
// advancing one leaves the other where it was.
struct MicCommands : mic::testing::LifecycleFixture {
  // Declared before runtime, which is given its address. Members are destroyed in reverse order,
  // so the clock outlives the runtime.
  ManualClock rt_clock;
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<Dispatcher> dispatcher;
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeInputDevice> mic_device;
  std::shared_ptr<mic::LevelCourier> courier = mic::LevelCourier::manual();
  std::shared_ptr<mic::CaptureController> controller;
  std::mutex channels_mu;  // the opener runs on the runtime's workers
  // Keyed by the "__channel" number of a payload. Calls that name the same number share one
  // channel, and its messages pile up over the whole test.
  std::map<uint64_t, std::shared_ptr<MemoryChannel>> channels;

  void SetUp() override {
    mic::LifecyclePolicy p = test_policy();
    p.lease_wait_ms = 2'000;
    lifecycle = make(p);
    spawner->refuse("mic-attach-worker");
    FakeDeviceSpec spec;
    spec.id = "usb-mic";
    spec.name = "USB Mic";
    // One configuration at 48000 samples a second keeps durations easy to work out: 4800 samples
    // are 0.1 s and 9600 are 0.2 s.
    spec.configs = {audio::fake::range(1, 48000, 48000, audio::SampleFormat::F32)};
    mic_device = host->add_device(spec);
    host->set_default(mic_device);
    // With a manual clock a command that sleeps on a timer stays asleep until the test advances
    // rt_clock and fires the due timers.
    runtime = std::make_unique<rt::Runtime>(rt::Runtime::Options{.worker_threads = 2, .manual_clock = &rt_clock});
    dispatcher = std::make_unique<Dispatcher>(*runtime);
    controller = std::make_shared<mic::CaptureController>(lifecycle);
    register_mic_commands(*dispatcher, *runtime, MicCommandDeps{controller, host, mic::MicStreamDeps{host, clock, courier}});
  }
  // The runtime is shut down here, while channels and channels_mu still exist. Both are declared
  // after it and so are destroyed before it, yet an opener running on a worker reaches them
  // through this.
  void TearDown() override {
    controller.reset();
    runtime->shutdown();
  }
  // Returns without waiting for the answer, so a test can move the clock or feed audio while the
  // command is in progress. The payload must be valid JSON, as the parse result is dereferenced
  // unchecked.
  std::shared_ptr<RecordingResponder> call(const std::string& name, const std::string& payload) {
    auto r = std::make_shared<RecordingResponder>();
    ChannelOpener opener = [this](const messages::Json& ref) -> Result<ipc::ChannelPtr> {
      const uint64_t id = ref.find("__channel")->as_u64();
      std::lock_guard<std::mutex> l(channels_mu);
      auto& ch = channels[id];
      if (!ch) ch = std::make_shared<MemoryChannel>(id);
      return ipc::ChannelPtr(ch);
    };
    EXPECT_TRUE(dispatcher->dispatch(Call{name, *messages::parse_json(payload), r, opener, nullptr}));
    return r;
  }
  // Blocks until the command answers, up to the responder's 20 s limit. A start with confirmLive
  // true sleeps on runtime timers that nobody would fire meanwhile, so such tests use call() with
  // run_timers_for(). Rejections get the prefix "error: ", which tells them from refusals that
  // arrive as ordinary values.
  std::string answer(const std::string& name, const std::string& payload) {
    auto reply = call(name, payload)->wait();
    if (!reply) return "<no answer>";
    return (reply->ok ? "" : "error: ") + reply->text;
  }
  void speak(size_t samples = 4800, float value = 0.25f) {
    std::vector<float> block(samples, value);
    mic_device->deliver_f32(block);
  }
  // Moves the runtime clock in 5 ms steps for `d` in all; after each timer that fires,
  // waits until the call has either answered or gone back to sleep.
  void run_timers_for(std::chrono::milliseconds d, const RecordingResponder& r) {
    for (auto t = 0ms; t < d; t += 5ms) {
      rt_clock.advance(5ms);
      if (runtime->fire_due_timers() > 0) {
        // Without this wait the next step could advance the clock before the worker had set its
        // next timer. That timer would then count from a later time, and the exact times the tests
        // rely on would drift.
        eventually([&] { return r.count() > 0 || runtime->pending_timers() > 0; });
      }
    }
  }
  // The courier is manual, so queued levels are handed over here first. The channel must have been
  // opened by an earlier command: looking up an unknown number would insert an empty pointer,
  // which is dereferenced below.
  std::vector<std::string> levels(uint64_t channel) {
    courier->deliver_pending();
    std::shared_ptr<MemoryChannel> ch;
    {
      std::lock_guard<std::mutex> l(channels_mu);
      ch = channels[channel];
    }
    std::lock_guard<std::mutex> l(ch->mu);
    return ch->messages;
  }
};

TEST_F(MicCommands, StartRefusesABadSessionIdBeforeAnythingStarts) {
  EXPECT_EQ(answer("start_mic_capture", R"({"sessionId":"","onLevel":{"__channel":1}})"),
            "error: session_id must not be empty");
  EXPECT_EQ(answer("start_mic_capture", R"({"sessionId":"a/b","onLevel":{"__channel":1}})"),
            "error: session_id contains invalid characters: 'a/b'. Only alphanumeric, hyphens, and underscores allowed.");
  EXPECT_EQ(answer("set_mic_capture_muted", R"({"sessionId":"a b","epoch":1,"muted":true})"),
            "error: session_id contains invalid characters: 'a b'. Only alphanumeric, hyphens, and underscores allowed.");
  // Looks past the error texts: a stream opened before the id was checked would still count here.
  EXPECT_EQ(mic_device->live_streams(), 0);
  EXPECT_FALSE(controller->has_live_capture());
}

TEST_F(MicCommands, WithoutConfirmationTheStartAnswersAtOnce) {
  EXPECT_EQ(answer("start_mic_capture", R"({"sessionId":"s1","onLevel":{"__channel":1},"confirmLive":null})"),
            R"({"kind":"recording","sessionId":"s1","epoch":1})");
  // A different session is turned away while s1 holds the microphone. This refusal is a resolved
  // value, whereas the monitor's refusal below is a rejection.
  EXPECT_EQ(answer("start_mic_capture", R"({"sessionId":"s2","onLevel":{"__channel":2}})"),
            R"({"kind":"refused","reason":"constructionBusy"})");
  EXPECT_EQ(answer("start_mic_monitor", R"({"deviceId":null,"onLevel":{"__channel":3}})"),
            "error: cannot start mic monitor while capture is active");
}

TEST_F(MicCommands, ConfirmationResolvesAtTheFirstLookAfterABlockArrives) {
  auto r = call("start_mic_capture", R"({"sessionId":"s","onLevel":{"__channel":1},"confirmLive":true})");
  // The command must be asleep before the clock moves, or its 25 ms looks would be counted from a
  // later start.
  runtime->wait_for_pending_timers(1);
  run_timers_for(40ms, *r);
  EXPECT_EQ(r->count(), 0);
  speak();  // the first block reaches the recording 40 ms after the wait began
  // The looks fall at 25 ms and 50 ms. The block arrives at 40 ms, this step reaches 45 ms and
  // finds no look due, and the next one reaches 50 ms, where the block is seen.
  run_timers_for(5ms, *r);
  EXPECT_EQ(r->count(), 0) << "seen only at the next 25 ms look";
  run_timers_for(5ms, *r);
  auto reply = r->wait();
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(reply->text, R"({"kind":"recording","sessionId":"s","epoch":1})");
  EXPECT_TRUE(controller->has_live_capture());
}

TEST_F(MicCommands, AStartThatIsNotConfirmedIsReleasedAndSaysWhy) {
  struct Case {
    const char* name;
    bool device_error;
    const char* detail;
  };
  const Case cases[] = {
      {"no block within 1.5 s", false, "microphone capture could not be confirmed"},
      {"stream error before the first block", true,
       "microphone device became unavailable before capture was confirmed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = "s" + std::to_string(n++);
    auto r = call("start_mic_capture", R"({"sessionId":")" + session + R"(","onLevel":{"__channel":1},"confirmLive":true})");
    runtime->wait_for_pending_timers(1);
    if (c.device_error) {
      mic_device->raise_error("device unplugged");
    } else {
      // Stops one 5 ms step short of the 1.5 s limit, to show that the command has not given up
      // early.
      run_timers_for(1495ms, *r);
      EXPECT_EQ(r->count(), 0) << c.name;
    }
    // Carries the silent case from 1495 ms to 1525 ms, past the limit. In the error case it runs
    // from 0 to 30 ms, enough to reach the first look at 25 ms.
    run_timers_for(30ms, *r);
    auto reply = r->wait();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->text, std::string(R"({"kind":"failedUnverified","detail":")") + c.detail + "\"}") << c.name;
    EXPECT_FALSE(controller->has_live_capture()) << c.name;
    // The answer can come before the session's result has settled, so the result is polled until
    // it is no longer provisional.
    EXPECT_TRUE(eventually([&] {
      return answer("get_mic_capture_resolution", R"({"sessionId":")" + session + "\"}").find("provisional") ==
             std::string::npos;
    })) << c.name;
    // The next case starts a capture on the same controller, so the lease has to be free by then.
    ASSERT_TRUE(lease_idle());
  }
}

// A recovery that fails (its device cannot be opened, or its file cannot be kept)
// leaves the session's result with the recording that was kept before it: that file
// is what the front end uploads.
TEST_F(MicCommands, ARecoveryThatFailsLeavesTheEarlierKeptRecording) {
  const bool fails_to_start[] = {true, false};
  for (const bool at_start : fails_to_start) {
    SCOPED_TRACE(at_start ? "the recovery fails to start" : "the recovery's file fails to finalize");
    const std::string session = at_start ? "b" : "f";
    const std::string id = R"({"sessionId":")" + session + "\"}";
    const std::string start = R"({"sessionId":")" + session + R"(","onLevel":{"__channel":2}})";
    ASSERT_NE(answer("start_mic_capture", start).find("recording"), std::string::npos);
    speak(9600, 0.25f);
    answer("stop_mic_capture", id);  // the device went away
    std::string first;
    ASSERT_TRUE(eventually([&] {
      first = answer("get_mic_capture_resolution", id);
      return first.find("provisional") == std::string::npos;
    }));
    ASSERT_NE(first.find(R"("disposition":{"kind":"kept")"), std::string::npos) << first;
    // Keeps the text from the opening brace to the end of the path value, without its closing
    // quote, to compare as a prefix later.
    const std::string path = first.substr(0, first.find(R"(","duration_secs")"));
    ASSERT_TRUE(lease_idle());
    if (at_start) {
      mic_device->fail_next_build("device busy");
      EXPECT_NE(answer("start_mic_capture", start).find("failedUnverified"), std::string::npos);
    } else {
      ASSERT_NE(answer("start_mic_capture", start).find("recording"), std::string::npos);
      speak(4800, 0.25f);
      // Set after the recovery has started and taken audio, but before the stop, so that the
      // failure hits the keeping of its file and not its start.
      checker->refuse_keep = true;
    }
    std::string settled;
    ASSERT_TRUE(eventually([&] {
      // In the second case the first pass ends the live recovery. Later passes find nothing left
      // to stop and just report the result so far.
      settled = answer("stop_mic_capture", id);
      return settled.find("provisional") == std::string::npos;
    }));
    checker->refuse_keep = false;
    EXPECT_EQ(settled.substr(0, path.size()), path) << settled;
    // 0.2 s is the first recording, 9600 samples at 48000. The recovery's 4800 samples would have
    // shown as 0.1.
    EXPECT_NE(settled.find(R"("duration_secs":0.2,)"), std::string::npos) << settled;
    EXPECT_NE(settled.find(R"("disposition":{"kind":"kept")"), std::string::npos) << settled;
    EXPECT_NE(settled.find(R"("breached":true)"), std::string::npos) << settled;
    EXPECT_EQ(answer("get_mic_capture_resolution", id), settled);
    ASSERT_TRUE(lease_idle());
  }
}

TEST_F(MicCommands, MuteStopAndResolution) {
  EXPECT_EQ(answer("start_mic_capture", R"({"sessionId":"s","onLevel":{"__channel":7}})"),
            R"({"kind":"recording","sessionId":"s","epoch":1})");
  speak(4800, 0.5f);
  EXPECT_NE(levels(7).back(), R"({"stream":"mic","level":0.0,"peak":0.0})");
  // The live capture has epoch 1, so a mute meant for epoch 2 is rejected even though the session
  // matches.
  EXPECT_EQ(answer("set_mic_capture_muted", R"({"sessionId":"s","epoch":2,"muted":true})"),
            "error: no live microphone capture for this session and epoch");
  EXPECT_EQ(answer("set_mic_capture_muted", R"({"sessionId":"s","epoch":1,"muted":true})"), "null");
  clock->advance(100ms);  // past the level throttle
  speak(4800, 0.5f);
  // The samples are as loud as before, so the zeros come from the mute.
  EXPECT_EQ(levels(7).back(), R"({"stream":"mic","level":0.0,"peak":0.0})");
  // A stale epoch stops nothing and reports the current capture.
  EXPECT_EQ(answer("stop_mic_capture", R"({"sessionId":"s","epoch":9})"),
            R"({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording still resolving","disposition":{"kind":"provisional"}})");
  EXPECT_TRUE(controller->has_live_capture());
  answer("stop_mic_capture", R"({"sessionId":"s","epoch":1})");
  EXPECT_FALSE(controller->has_live_capture());
  EXPECT_EQ(answer("set_mic_capture_muted", R"({"sessionId":"s","epoch":1,"muted":false})"),
            "error: no live microphone capture for this session and epoch");
  std::string settled;
  ASSERT_TRUE(eventually([&] {
    settled = answer("get_mic_capture_resolution", R"({"sessionId":"s"})");
    return settled.find("provisional") == std::string::npos;
  }));
  EXPECT_NE(settled.find(R"("disposition":{"kind":"kept")"), std::string::npos) << settled;
  // Both blocks of 4800 samples count, 0.1 s each: muting silences audio but does not shorten the
  // recording.
  EXPECT_NE(settled.find(R"("duration_secs":0.2)"), std::string::npos) << settled;
  // Once the file is kept, cancelling no longer deletes it and says so.
  EXPECT_EQ(answer("cancel_mic_capture", R"({"sessionId":"s"})"), R"({"kind":"tooLateToDelete","committed":{"kept":true}})");
  EXPECT_EQ(answer("cancel_mic_capture", R"({"sessionId":"nobody"})"),
            R"({"kind":"failedToSchedule","detail":"no capture in progress for this session"})");
  EXPECT_EQ(answer("stop_mic_capture", R"({"sessionId":"nobody"})"),
            R"({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"no recording was in progress","disposition":{"kind":"stoppedBeforeStart"}})");
}

TEST_F(MicCommands, MonitorAndPermission) {
  EXPECT_EQ(answer("check_mic_permission", "{}"), R"({"microphone":true})");
  EXPECT_EQ(answer("request_mic_permission", "{}"), "null");
  EXPECT_EQ(answer("start_mic_monitor", R"({"onLevel":{"__channel":4}})"), "null");
  speak(4800, 0.5f);
  EXPECT_EQ(levels(4).size(), 1u);
  EXPECT_EQ(answer("stop_mic_monitor", "{}"), "null");
  // Stopping again with no monitor running is accepted and gives the same answer.
  EXPECT_EQ(answer("stop_mic_monitor", "{}"), "null");
  EXPECT_TRUE(lease_idle());
  EXPECT_EQ(mic_device->live_streams(), 0);
  // An unknown device id is an error; the monitor does not fall back to the default microphone,
  // which is still present here.
  EXPECT_EQ(answer("start_mic_monitor", R"({"deviceId":"nope","onLevel":{"__channel":5}})"),
            "error: mic monitor construction was superseded");
  // The USB microphone stays on the host, but with no default input the check reports false.
  host->set_default(nullptr);
  EXPECT_EQ(answer("check_mic_permission", "{}"), R"({"microphone":false})");
}

}  // namespace
}  // namespace vr::lib
