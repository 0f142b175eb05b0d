// Both tracks keep wall time through spans the devices did not deliver: a suspended
// output, a microphone whose source stops because its master is suspended, and a stall
// of the program itself. The headless runner records from a private server; a short
// tone played after the interruption must sit in each decoded track where it was
// played, and each track must be as long as the wall time it covered.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/runner_driver.h"
#include "messages/json.h"
#include "platform/temp_folder.h"
#include "pulse/private_server.h"
#include "pulse/pulse_env.h"
#include "pulse/tone.h"
#include "pulse/webm_decode.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using pulse_test::PrivatePulseServer;
using pulse_test::run;
using Clock = std::chrono::steady_clock;
using pulse_test::contains;
using pulse_test::onset;
using pulse_test::play_tone;
using pulse_test::seconds;
using GapRunner = pulse_test::SessionRunner;

// The wall time a track covers: from its start (between the start's sending and its
// answer) to the stop (between the stop's sending and its answer).
struct Span {
  Clock::time_point sent, answered;
  double shortest(Clock::time_point stopping) const { return seconds(stopping - answered); }
  double longest(Clock::time_point stop_answered) const { return seconds(stop_answered - sent); }
};

// A decoded track: as long as its wall time, and the tone where it was played.
void check_track(const std::string& label, const std::string& path, const Span& span, Clock::time_point played,
                 Clock::time_point played_end, Clock::time_point stopping, Clock::time_point stop_answered,
                 double search_from) {
  auto decoded = pulse_test::decode_webm_opus(path);
  ASSERT_TRUE(decoded) << label;
  const double track = decoded->size() / 48000.0;
  const auto at = onset(*decoded, search_from);
  const double earliest = seconds(played - span.answered), latest = seconds(played_end - span.sent);
  std::printf("%s: track %.3f s for %.3f-%.3f s of wall time; tone at %.3f s, played %.3f-%.3f s\n", label.c_str(),
              track, span.shortest(stopping), span.longest(stop_answered), at.value_or(-1.0), earliest, latest);
  EXPECT_GE(track, span.shortest(stopping) - 0.15) << label;
  EXPECT_LE(track, span.longest(stop_answered) + 0.15) << label;
  ASSERT_TRUE(at) << label << ": the tone is in the track";
  // Never before it was played; at the latest when its player had finished.
  EXPECT_GE(*at, earliest - 0.05) << label;
  EXPECT_LE(*at, latest) << label;
}

struct GapServer : ::testing::Test {
  void SetUp() override { VR_REQUIRE_PULSE(); }
};

// The start of a microphone case: the recording starts (its span noted) and runs for a
// second.
void start_mic_for_a_second(GapRunner& r, Span& span) {
  span.sent = Clock::now();
  ASSERT_TRUE(contains(r.start_mic(), R"("kind":"recording")"));
  span.answered = Clock::now();
  std::this_thread::sleep_until(span.answered + 1s);
}

// The end of a microphone case: half a second after its feed came back, a tone into
// the microphone; then the stop, and the settled result.
struct MicEnding {
  Clock::time_point played, played_end, stopping, stop_answered;
  std::string resolution;
};
MicEnding tone_then_stop(PrivatePulseServer& server, GapRunner& r) {
  MicEnding e;
  std::this_thread::sleep_for(500ms);
  e.played = Clock::now();
  play_tone(server, "vr_mic_feed", 44100, 2);
  e.played_end = Clock::now();
  std::this_thread::sleep_for(300ms);
  e.stopping = Clock::now();
  r.call("stop_mic_capture", R"({"sessionId":"g1","epoch":1})");
  e.stop_answered = Clock::now();
  e.resolution = r.mic_settled();
  EXPECT_TRUE(contains(e.resolution, R"("disposition":{"kind":"kept")")) << e.resolution;
  EXPECT_TRUE(contains(e.resolution, R"("breached":true)")) << e.resolution;
  return e;
}

// A suspended output delivers nothing to its monitor: that span becomes silence of its
// length in the tutor's track, and the record says data was missing.
TEST_F(GapServer, ASuspendedOutputKeepsItsSpanInTheTutorsTrack) {
  for (const unsigned rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    PrivatePulseServer server("gaps");
    ASSERT_TRUE(server.ok());
    server.load("module-null-sink sink_name=vr_out norewinds=1 rate=" + std::to_string(rate));
    ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
    GapRunner r(server);
    Span span;
    span.sent = Clock::now();
    ASSERT_TRUE(contains(r.start_tutor(), R"("kind":"waiting")"));
    span.answered = Clock::now();
    ASSERT_TRUE(r.driver->wait_for(R"("kind":"firstPacket")"));
    std::this_thread::sleep_until(span.answered + 1s);
    ASSERT_TRUE(server.pactl("suspend-sink vr_out 1"));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(server.pactl("suspend-sink vr_out 0"));
    std::this_thread::sleep_for(500ms);
    const auto played = Clock::now();
    play_tone(server, "vr_out", rate, 2);
    const auto played_end = Clock::now();
    std::this_thread::sleep_for(300ms);
    const auto stopping = Clock::now();
    const std::string stopped = r.stop_tutor();
    const auto stop_answered = Clock::now();
    EXPECT_TRUE(contains(stopped, R"("disposition":"degraded")")) << stopped;
    EXPECT_TRUE(contains(stopped, R"("lossReason":"dataDiscontinuity")")) << stopped;
    EXPECT_TRUE(contains(stopped, R"("probe":{"kind":"valid")")) << stopped;
    check_track("tutor at " + std::to_string(rate), r.tutor_path(), span, played, played_end, stopping, stop_answered,
                4.0);
    EXPECT_EQ(r.driver->finish(), 0);
  }
}

// A microphone that remaps the monitor of a suspended output gets nothing while it is
// suspended, without being suspended itself: the span becomes silence of its length,
// and the recording's integrity says so.
TEST_F(GapServer, AMicrophoneOverASuspendedMonitorKeepsItsSpan) {
  PrivatePulseServer server("gaps");
  ASSERT_TRUE(server.ok());
  GapRunner r(server);
  Span span;
  start_mic_for_a_second(r, span);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(server.pactl("suspend-sink vr_mic_feed 1"));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(server.pactl("suspend-sink vr_mic_feed 0"));
  const MicEnding e = tone_then_stop(server, r);
  check_track("microphone", r.mic_path(), span, e.played, e.played_end, e.stopping, e.stop_answered, 4.0);
  EXPECT_EQ(r.driver->finish(), 0);
}

// A microphone whose source delivers nothing for its first second (here it remaps the
// monitor of a suspended output; a device still waking up does the same) while the
// library's clock runs on: its track still begins at the session's start, so a tone
// after that second sits where the tutor's track has it, not early by the span the
// library's clock ran.
TEST_F(GapServer, AMicrophoneSilentAtItsStartBeginsOnWallTime) {
  PrivatePulseServer server("gaps");
  ASSERT_TRUE(server.ok());
  server.load("module-null-sink sink_name=vr_out norewinds=1 rate=48000");
  ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
  server.load("module-remap-source master=vr_out.monitor source_name=vr_out_mic rate=48000 channels=2");
  ASSERT_TRUE(server.pactl("suspend-sink vr_out 1"));
  GapRunner r(server);
  ASSERT_EQ(r.call("select_mic_device", R"({"deviceId":"vr_out_mic"})"), R"({"id":1,"ok":true,"value":null})");
  Span tutor, mic;
  tutor.sent = Clock::now();
  // Both devices deliver once the output resumes, within the start's confirmation wait.
  std::thread resume([&] {
    std::this_thread::sleep_until(tutor.sent + 1s);
    EXPECT_TRUE(server.pactl("suspend-sink vr_out 0"));
  });
  mic.sent = tutor.sent;
  const auto started = r.start_both();
  tutor.answered = started.tutor_answered;
  mic.answered = Clock::now();
  resume.join();
  EXPECT_TRUE(contains(started.tutor, R"("kind":"waiting")")) << started.tutor;
  EXPECT_TRUE(contains(started.mic, R"("kind":"recording")")) << started.mic;
  std::this_thread::sleep_until(tutor.sent + 1500ms);
  const auto played = Clock::now();
  play_tone(server, "vr_out", 48000, 2);
  const auto played_end = Clock::now();
  std::this_thread::sleep_for(300ms);
  const auto stopping = Clock::now();
  r.stop_tutor();
  r.call("stop_mic_capture", R"({"sessionId":"g1","epoch":1})");
  const auto stop_answered = Clock::now();
  const std::string resolution = r.mic_settled();
  EXPECT_TRUE(contains(resolution, R"("disposition":{"kind":"kept")")) << resolution;
  check_track("tutor", r.tutor_path(), tutor, played, played_end, stopping, stop_answered, 1.0);
  check_track("microphone", r.mic_path(), tutor, played, played_end, stopping, stop_answered, 1.0);
  // Closer than that: both tracks begin where the session began. The microphone here
  // remaps the output's monitor, so it hears the tone as the output renders it, while
  // the tutor's track places the tone where it plays, the output's latency later
  // (about 10 ms just after a resume): the microphone's tone sits early by that much,
  // and no more (a lead cut short of the second left it early by 10-20 ms more).
  auto tutor_track = pulse_test::decode_webm_opus(r.tutor_path());
  auto mic_track = pulse_test::decode_webm_opus(r.mic_path());
  ASSERT_TRUE(tutor_track && mic_track);
  const auto in_tutor = pulse_test::rise(*tutor_track, 1.0), in_mic = pulse_test::rise(*mic_track, 1.0);
  ASSERT_TRUE(in_tutor && in_mic);
  std::printf("the tone rises at %.4f s in the tutor's track, %.4f s in the microphone's\n", *in_tutor, *in_mic);
  EXPECT_NEAR(*in_mic, *in_tutor, 0.015);
  EXPECT_EQ(r.driver->finish(), 0);
}

// An output suspended for a moment: the tutor's track gets its span from the server's
// suspension, and the microphone over its monitor, which delivers nothing for that
// span without being suspended itself, must keep it too, or every sound after it sits
// early in the microphone's track by as long (for the rest of the session).
TEST_F(GapServer, AMomentaryOutageKeepsBothTracksTogether) {
  for (const auto outage : {120ms, 180ms}) {
    SCOPED_TRACE(outage.count());
    PrivatePulseServer server("gaps");
    ASSERT_TRUE(server.ok());
    server.load("module-null-sink sink_name=vr_out norewinds=1 rate=48000");
    ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
    server.load("module-remap-source master=vr_out.monitor source_name=vr_out_mic rate=48000 channels=2");
    GapRunner r(server);
    ASSERT_EQ(r.call("select_mic_device", R"({"deviceId":"vr_out_mic"})"), R"({"id":1,"ok":true,"value":null})");
    ASSERT_TRUE(contains(r.start_tutor(), R"("kind":"waiting")"));
    ASSERT_TRUE(contains(r.start_mic(), R"("kind":"recording")"));
    ASSERT_TRUE(r.driver->wait_for(R"("kind":"firstPacket")"));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(server.pactl("suspend-sink vr_out 1"));
    std::this_thread::sleep_for(outage);
    ASSERT_TRUE(server.pactl("suspend-sink vr_out 0"));
    std::this_thread::sleep_for(700ms);
    play_tone(server, "vr_out", 48000, 2);
    std::this_thread::sleep_for(300ms);
    r.stop_tutor();
    r.call("stop_mic_capture", R"({"sessionId":"g1","epoch":1})");
    r.mic_settled();
    auto tutor_track = pulse_test::decode_webm_opus(r.tutor_path());
    auto mic_track = pulse_test::decode_webm_opus(r.mic_path());
    ASSERT_TRUE(tutor_track && mic_track);
    const auto in_tutor = onset(*tutor_track, 1.0), in_mic = onset(*mic_track, 1.0);
    ASSERT_TRUE(in_tutor && in_mic);
    std::printf("outage %lld ms: tone at %.3f s in the tutor's track, %.3f s in the microphone's\n",
                static_cast<long long>(outage.count()), *in_tutor, *in_mic);
    EXPECT_NEAR(*in_mic, *in_tutor, 0.03);
    EXPECT_EQ(r.driver->finish(), 0);
  }
}

// A microphone that drops off and comes straight back (its source goes away and a
// source of the same name returns: a loose plug, a hub resetting) goes on in the same
// recording, with silence for the span it was away: a tone after it sits where the
// tutor's track has it, and the recording is kept whole, not ended with its source.
TEST_F(GapServer, AMicrophoneThatDropsOutForAMomentGoesOnInTheSameRecording) {
  for (const auto away : {150ms, 1500ms}) {
    SCOPED_TRACE(away.count());
    PrivatePulseServer server("gaps");
    ASSERT_TRUE(server.ok());
    server.load("module-null-sink sink_name=vr_out norewinds=1 rate=48000");
    ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
    const std::string mic_args = "module-remap-source master=vr_out.monitor source_name=vr_out_mic rate=48000 channels=2";
    const std::string mic = server.load(mic_args);
    GapRunner r(server);
    ASSERT_EQ(r.call("select_mic_device", R"({"deviceId":"vr_out_mic"})"), R"({"id":1,"ok":true,"value":null})");
    ASSERT_TRUE(contains(r.start_tutor(), R"("kind":"waiting")"));
    ASSERT_TRUE(r.driver->wait_for(R"("kind":"firstPacket")"));
    ASSERT_TRUE(contains(r.start_mic(), R"("kind":"recording")"));
    std::this_thread::sleep_for(1s);
    server.unload(mic);
    std::this_thread::sleep_for(away);
    server.load(mic_args);
    std::this_thread::sleep_for(700ms);
    play_tone(server, "vr_out", 48000, 2);
    std::this_thread::sleep_for(300ms);
    r.stop_tutor();
    r.call("stop_mic_capture", R"({"sessionId":"g1","epoch":1})");
    const std::string resolution = r.mic_settled();
    EXPECT_TRUE(contains(resolution, R"("disposition":{"kind":"kept")")) << resolution;
    EXPECT_FALSE(contains(resolution, "ended unexpectedly")) << resolution;
    auto tutor_track = pulse_test::decode_webm_opus(r.tutor_path());
    auto mic_track = pulse_test::decode_webm_opus(r.mic_path());
    ASSERT_TRUE(tutor_track && mic_track);
    const auto in_tutor = onset(*tutor_track, 1.5), in_mic = onset(*mic_track, 1.5);
    ASSERT_TRUE(in_tutor && in_mic);
    std::printf("away %lld ms: tone at %.3f s in the tutor's track, %.3f s in the microphone's\n",
                static_cast<long long>(away.count()), *in_tutor, *in_mic);
    EXPECT_NEAR(*in_mic, *in_tutor, 0.05);
    EXPECT_EQ(r.driver->finish(), 0);
  }
}

// A source that delivers in bursts, or runs behind for a while and catches up (a pipe
// its writer fills unevenly), has no gap in it. A tone written without a break has
// none in the microphone's track, and the recording is whole.
TEST_F(GapServer, ASourceThatDeliversInBurstsGetsNoSilence) {
  struct Case {
    const char* label;
    int every_ms;
    std::vector<int> writes_ms;  // what each write holds, in turn
  };
  const std::vector<Case> cases = {
      {"150 ms every 150 ms", 150, {150}},
      // Up to 140 ms behind, 50 ms or more of it for 200 ms.
      {"every 40 ms, 20 ms at a time for 280 ms, then catching up", 40, {20, 20, 20, 20, 20, 20, 20, 180}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PrivatePulseServer server("gaps");
    ASSERT_TRUE(server.ok());
    GapRunner r(server);
    const std::string fifo = (r.tmp / "feed.fifo").string();
    server.load("module-pipe-source file=" + fifo + " source_name=vr_pipe format=s16le rate=48000 channels=1");
    ASSERT_EQ(r.call("select_mic_device", R"({"deviceId":"vr_pipe"})"), R"({"id":1,"ok":true,"value":null})");
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // 3 s of a 440 Hz tone, written on the case's beat; the microphone starts once the
    // first write has come (a pipe says nothing before).
    std::thread writer([fd, &c] {
      size_t phase = 0;
      const auto t0 = Clock::now();
      for (int k = 0; k < 3000 / c.every_ms; ++k) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds((k + 1) * c.every_ms));
        std::vector<int16_t> piece(static_cast<size_t>(48 * c.writes_ms[k % c.writes_ms.size()]));
        for (auto& v : piece) v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * phase++ / 48000.0));
        if (::write(fd, piece.data(), piece.size() * 2) != static_cast<ssize_t>(piece.size() * 2)) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(c.every_ms + 20));
    const std::string started = r.start_mic();
    writer.join();
    ASSERT_TRUE(contains(started, R"("kind":"recording")")) << started;
    std::this_thread::sleep_for(300ms);
    r.call("stop_mic_capture", R"({"sessionId":"g1","epoch":1})");
    const std::string resolution = r.mic_settled();
    ::close(fd);
    EXPECT_TRUE(contains(resolution, R"("disposition":{"kind":"kept")")) << resolution;
    EXPECT_TRUE(contains(resolution, R"("integrity":null)")) << resolution;
    auto track = pulse_test::decode_webm_opus(r.mic_path());
    ASSERT_TRUE(track);
    // The tone's 10 ms frames, from its first to its last loud one: none of them quiet.
    std::vector<bool> loud;
    for (size_t i = 0; i + 480 <= track->size(); i += 480) {
      double sum = 0;
      for (size_t j = i; j < i + 480; ++j) sum += double((*track)[j]) * (*track)[j];
      loud.push_back(std::sqrt(sum / 480) > 0.05);
    }
    const auto first = std::find(loud.begin(), loud.end(), true);
    ASSERT_NE(first, loud.end());
    const auto last = std::find(loud.rbegin(), loud.rend(), true).base();
    std::printf("%s: tone of %.2f s, %ld quiet frames in it\n", c.label,
                static_cast<double>(last - first) / 100.0, static_cast<long>(std::count(first, last, false)));
    EXPECT_EQ(std::count(first, last, false), 0);
    EXPECT_GT(static_cast<double>(last - first) / 100.0, 2.0);
    EXPECT_EQ(r.driver->finish(), 0);
  }
}

// A stall leaves the microphone's gap watch on real time once its backlog has come:
// a later span the source does not deliver (its master suspended) is silence of its
// whole length, so a tone after it sits where it was played, not up to 100 ms early.
TEST_F(GapServer, AGapAfterAStallIsItsWholeLength) {
  struct Case {
    const char* label;
    std::function<void(PrivatePulseServer&, GapRunner&)> stall;
  };
  const std::vector<Case> cases = {
      {"the server stalls",
       [](PrivatePulseServer& server, GapRunner&) {
         ASSERT_TRUE(server.stall());
         std::this_thread::sleep_for(2s);
         server.resume();
       }},
      {"the program stalls",
       [](PrivatePulseServer&, GapRunner& r) {
         ASSERT_EQ(::kill(r.driver->pid(), SIGSTOP), 0);
         std::this_thread::sleep_for(2s);
         ::kill(r.driver->pid(), SIGCONT);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PrivatePulseServer server("gaps");
    ASSERT_TRUE(server.ok());
    GapRunner r(server);
    Span span;
    start_mic_for_a_second(r, span);
    if (HasFatalFailure()) return;
    c.stall(server, r);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(server.pactl("suspend-sink vr_mic_feed 1"));
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(server.pactl("suspend-sink vr_mic_feed 0"));
    const MicEnding e = tone_then_stop(server, r);
    const auto played = e.played;
    check_track(std::string("microphone, ") + c.label, r.mic_path(), span, played, e.played_end, e.stopping,
                e.stop_answered, seconds(played - span.sent) - 0.5);
    // Closer than that: a tone is never in the track before it was played, and a gap
    // placed short puts it early (the track's start and a read bound the error).
    auto decoded = pulse_test::decode_webm_opus(r.mic_path());
    ASSERT_TRUE(decoded);
    const auto at = onset(*decoded, seconds(played - span.sent) - 0.5);
    ASSERT_TRUE(at);
    EXPECT_GE(*at, seconds(played - span.answered) - 0.02);
    EXPECT_EQ(r.driver->finish(), 0);
  }
}

// The program itself stops (SIGSTOP) while both tracks record. The server keeps what
// it can hold of both streams and delivers it once the program runs again: the tutor's
// track keeps all of it, also past what its own queue holds, and what the server could
// not hold becomes silence of its length in both tracks, reported in both records. A
// tone played during the stall sits where it was played, and so does one after it.
TEST_F(GapServer, AStalledProgramKeepsBothTracksOnWallTime) {
  struct Case {
    const char* label;
    unsigned rate, channels;
    std::chrono::milliseconds stall;
    std::chrono::milliseconds tone_in_stall;  // when the first tone plays, into the stall
    bool lost;                                // more than the server holds
  };
  // The server and the client's library each hold at most 4 MiB per stream: 10.9 s of
  // stereo f32 at 48 kHz, 21.8 s of mono, 1.4 s of stereo at 384 kHz. The microphone's
  // own queue holds 4 s: a longer stall leaves the rest with the server until it drains.
  const std::vector<Case> cases = {
      {"48 kHz stereo, held by the server", 48000, 2, 3500ms, 2800ms, false},
      {"48 kHz mono, longer than the microphone's queue, held by the server", 48000, 1, 9500ms, 8500ms, false},
      {"384 kHz stereo, past what the server holds", 384000, 2, 4000ms, 500ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PrivatePulseServer server("gaps");
    ASSERT_TRUE(server.ok());
    const std::string format = " format=float32le rate=" + std::to_string(c.rate) +
                               " channels=" + std::to_string(c.channels);
    server.load("module-null-sink sink_name=vr_out norewinds=1" + format);
    ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
    server.add_microphone("vr_gap_mic", c.rate, c.channels, "float32le");
    GapRunner r(server);
    ASSERT_EQ(r.call("select_mic_device", R"({"deviceId":"vr_gap_mic"})"), R"({"id":1,"ok":true,"value":null})");
    Span tutor, mic;
    tutor.sent = Clock::now();
    ASSERT_TRUE(contains(r.start_tutor(), R"("kind":"waiting")"));
    tutor.answered = mic.sent = Clock::now();
    const std::string mic_started = r.start_mic();
    ASSERT_TRUE(contains(mic_started, R"("kind":"recording")")) << mic_started;
    mic.answered = Clock::now();
    ASSERT_TRUE(r.driver->wait_for(R"("kind":"firstPacket")"));
    std::this_thread::sleep_until(mic.answered + 1s);

    // The first tone plays into both outputs while the program is stopped.
    const auto stalled = Clock::now();
    ASSERT_EQ(::kill(r.driver->pid(), SIGSTOP), 0);
    std::this_thread::sleep_until(stalled + c.tone_in_stall);
    const auto first_played = Clock::now();
    std::thread into_mic([&] { play_tone(server, "vr_gap_mic_feed", c.rate, c.channels); });
    play_tone(server, "vr_out", c.rate, c.channels);
    into_mic.join();
    const auto first_end = Clock::now();
    std::this_thread::sleep_until(stalled + c.stall);
    ::kill(r.driver->pid(), SIGCONT);

    // The second one a second after it.
    std::this_thread::sleep_for(1s);
    const auto played = Clock::now();
    into_mic = std::thread([&] { play_tone(server, "vr_gap_mic_feed", c.rate, c.channels); });
    play_tone(server, "vr_out", c.rate, c.channels);
    into_mic.join();
    const auto played_end = Clock::now();
    std::this_thread::sleep_for(300ms);

    const auto stopping = Clock::now();
    const std::string stopped = r.stop_tutor();
    r.call("stop_mic_capture", R"({"sessionId":"g1","epoch":1})");
    const auto stop_answered = Clock::now();
    const std::string resolution = r.mic_settled();
    EXPECT_TRUE(contains(stopped, R"("probe":{"kind":"valid")")) << stopped;
    EXPECT_EQ(contains(stopped, R"("lossReason":"dataDiscontinuity")"), c.lost) << stopped;
    EXPECT_TRUE(contains(stopped, c.lost ? R"("disposition":"degraded")" : R"("disposition":"clean")")) << stopped;
    EXPECT_TRUE(contains(resolution, R"("disposition":{"kind":"kept")")) << resolution;
    EXPECT_EQ(contains(resolution, R"("breached":true)"), c.lost) << resolution;
    const double first_from = seconds(stalled - tutor.sent);
    for (const auto& [label, path, span] :
         {std::tuple{std::string("tutor"), r.tutor_path(), tutor}, std::tuple{std::string("microphone"), r.mic_path(), mic}}) {
      SCOPED_TRACE(label);
      auto decoded = pulse_test::decode_webm_opus(path);
      ASSERT_TRUE(decoded);
      const auto first = onset(*decoded, first_from);
      std::printf("%s, %s: first tone at %.3f s, played %.3f-%.3f s\n", c.label, label.c_str(),
                  first.value_or(-1.0), seconds(first_played - span.answered), seconds(first_end - span.sent));
      if (!c.lost) {
        // Held by the server through the stall, so it is in the track where it was played.
        ASSERT_TRUE(first) << "the tone played during the stall is in the track";
        EXPECT_GE(*first, seconds(first_played - span.answered) - 0.05);
        EXPECT_LE(*first, seconds(first_end - span.sent));
      }
      const double second_from = seconds(played - span.sent) - 0.5;
      check_track(std::string(c.label) + ", " + label, path, span, played, played_end, stopping, stop_answered,
                  second_from);
    }
    EXPECT_EQ(r.driver->finish(), 0);
  }
}

// The level meters of both tracks while two clients play into each device at once (the
// server then hands the data over in pieces down to a single frame): every message
// measures its whole interval, so none reads one frame (level equal to peak), and they
// show the sounds' level (0.5 and 0.3 sines together: RMS 0.41).
TEST_F(GapServer, TheMetersMeasureWholeIntervalsWhileTwoClientsPlay) {
  PrivatePulseServer server("gaps");
  ASSERT_TRUE(server.ok());
  server.load("module-null-sink sink_name=vr_out norewinds=1 rate=48000");
  ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
  GapRunner r(server);
  ASSERT_TRUE(contains(r.start_tutor(), R"("kind":"waiting")"));
  ASSERT_TRUE(contains(r.start_mic(), R"("kind":"recording")"));
  ASSERT_TRUE(r.driver->wait_for(R"("kind":"firstPacket")"));
  std::vector<std::thread> players;
  for (const std::string sink : {"vr_out", "vr_mic_feed"}) {
    for (const auto& [rate, channels, tone] : {std::tuple{48000, 2, "sine 440 vol 0.5"}, std::tuple{22050, 1, "sine 660 vol 0.3"}}) {
      const std::string cmd = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                              " -b 16 -t wav - synth 2 " + tone + " | PULSE_SERVER=" + server.address() +
                              " paplay --device=" + sink;
      players.emplace_back([cmd] { run(cmd); });
    }
  }
  for (auto& p : players) p.join();
  r.stop_tutor();
  r.call("stop_mic_capture", R"({"sessionId":"g1","epoch":1})");
  for (const auto& [channel, stream] : {std::pair{1, "system"}, std::pair{3, "mic"}}) {
    SCOPED_TRACE(stream);
    std::vector<double> levels;
    int single = 0;
    const std::string prefix = R"({"channel":)" + std::to_string(channel) + R"(,"message":{"stream":")" + stream + "\"";
    for (const auto& line : r.driver->lines()) {
      if (line.rfind(prefix, 0) != 0) continue;
      auto v = messages::parse_json(line);
      ASSERT_TRUE(v.ok()) << line;
      const auto* m = v->find("message");
      const double level = m->find("level")->as_f64(), peak = m->find("peak")->as_f64();
      if (level <= 0.05) continue;  // before and after the sounds
      levels.push_back(level);
      if (level == peak) ++single;
    }
    std::printf("%s: %zu messages with sound, %d of them over a single frame\n", stream, levels.size(), single);
    ASSERT_GE(levels.size(), 10u);
    EXPECT_EQ(single, 0);
    std::sort(levels.begin(), levels.end());
    EXPECT_NEAR(levels[levels.size() / 2], 0.41, 0.06);
  }
  EXPECT_EQ(r.driver->finish(), 0);
}

}  // namespace
}  // namespace vr
