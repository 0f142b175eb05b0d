/*
 * Tests the loopback capture worker at three levels: its pure helpers, its packet loop one poll at
 * a time, and the whole worker on its own thread. Packets pushed into a fake device pass through
 * the loop and the PCM bridge to a plain channel that stands in for the encoder, while startup
 * events, front-end messages and counters are collected beside it. Most timing runs on a manual
 * clock that moves only when a test advances it. A threaded test opens or abandons the start gate,
 * starts the worker, acknowledges Ready, feeds packets, and ends with finish(), which joins the
 * thread and collects its log lines.
 */
#include "audio/loopback_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_loopback.h"
#include "fakes/recording_channel.h"

namespace vr::audio {
namespace {

using encoder::EncoderMessage;
using loopback::PacketFlags;
using loopback::fake::f32_packet;
using loopback::fake::FakeLoopback;
using loopback::fake::FakePacket;
using namespace std::chrono_literals;

// Timestamps count 100 ns units, so this is 1 s, and an offset of 100'000 is 10 ms or 480 samples
// at 48 kHz. It must not be zero, as a zero timestamp is refused.
constexpr uint64_t kAdmission = 10'000'000;

// A deadline on the real clock for waits on the worker thread. It bounds how long a broken worker
// can hold up the test and has nothing to do with the manual clock.
MonoInstant far() { return std::chrono::steady_clock::now() + 60s; }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Interleaved samples of one constant value, so averaging the channels gives that same value back.
std::vector<float> tone(size_t frames, uint16_t channels, float v = 0.25f) {
  return std::vector<float>(frames * channels, v);
}

// ----- Pure helpers ----------------------------------------------------------------

TEST(LoopbackHelpersTest, PollIntervalTable) {
  // Either interval or error is set, and the loop below branches on interval.
  struct Case {
    int64_t period;
    std::optional<std::chrono::nanoseconds> interval;
    const char* error;
  };
  // The interval is half the period, kept between 1 ms and 10 ms. A period of 30'000 units is 3 ms
  // and gives 1.5 ms; 10'000 would give 0.5 ms and is raised to 1 ms; 1'000'000 would give 50 ms
  // and is lowered to 10 ms. INT64_MAX is positive but no longer fits once multiplied by 100 to
  // get nanoseconds.
  const std::vector<Case> cases = {
      {100'000, 5ms, nullptr},
      {10'000, 1ms, nullptr},
      {1'000'000, 10ms, nullptr},
      {30'000, 1500us, nullptr},
      {1, 1ms, nullptr},
      {0, std::nullopt, "WASAPI reported a non-positive default device period"},
      {-5, std::nullopt, "WASAPI reported a non-positive default device period"},
      {INT64_MAX, std::nullopt, "WASAPI default device period overflowed 100-nanosecond conversion"},
  };
  for (const auto& c : cases) {
    auto r = derive_poll_interval(c.period);
    if (c.interval) {
      ASSERT_TRUE(r) << c.period;
      EXPECT_EQ(r->interval, *c.interval) << c.period;
      // The buffer length is the period itself; the limits apply to the polling interval only.
      EXPECT_EQ(r->buffer_hns, c.period);
    } else {
      ASSERT_FALSE(r) << c.period;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(LoopbackHelpersTest, LeadingGapTable) {
  struct Case {
    uint64_t admission, packet;
    std::optional<uint64_t> gap;
    const char* error;
  };
  // The gap is the time difference in samples at 48 kHz, rounded down: 20'000'000 units are 2 s,
  // or 96'000 samples. The cap of 518'400'000 samples is three hours. In the last row the packet
  // also lies before the admission, yet the zero timestamp is reported, so that check comes first.
  const std::vector<Case> cases = {
      {kAdmission, kAdmission + 100'000, 480, nullptr},
      {kAdmission, kAdmission, 0, nullptr},
      {kAdmission, kAdmission + 1, 0, nullptr},  // remainder dropped
      {kAdmission, kAdmission + 110'000'000'000ull, 518'400'000, nullptr},  // 11,000 s, capped
      {kAdmission, kAdmission + 20'000'000, 96'000, nullptr},
      {kAdmission, kAdmission - 1, std::nullopt, "WASAPI first-packet timestamp preceded command admission"},
      {0, kAdmission, std::nullopt, "WASAPI QPC timestamp was zero"},
      {kAdmission, 0, std::nullopt, "WASAPI QPC timestamp was zero"},
  };
  for (const auto& c : cases) {
    auto r = compute_leading_gap(c.admission, c.packet);
    if (c.gap) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.gap) << c.packet - c.admission;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The identity is the first 12 hex digits of the SHA-256 digest. It lets two log lines be compared
// for the same device without writing the device id.
TEST(LoopbackHelpersTest, EndpointIdentityIsTheDigestPrefix) {
  EXPECT_EQ(endpoint_identity(""), "e3b0c44298fc");
  EXPECT_EQ(endpoint_identity("abc"), "ba7816bf8f01");
  EXPECT_EQ(endpoint_identity("vr_speakers").size(), 12u);
  EXPECT_NE(endpoint_identity("vr_speakers"), endpoint_identity("vr_speakers2"));
}

TEST(LoopbackHelpersTest, PerformanceCounterIsPositiveAndMonotonic) {
  auto a = qpc_now_hns();
  auto b = qpc_now_hns();
  ASSERT_TRUE(a && b);
  EXPECT_GT(*a, 0u);
  // Equal readings are allowed, because two calls may fall within the same 100 ns unit.
  EXPECT_LE(*a, *b);
}

// ----- The packet loop, one poll at a time -----------------------------------------

// A capture context over the fake's client and a plain channel in place of the encoder.
struct PacketLoop {
  std::shared_ptr<FakeLoopback> fake = FakeLoopback::create();
  std::unique_ptr<loopback::Enumerator> enumerator;
  std::unique_ptr<loopback::CaptureClient> client;
  // The receiving end of the bridge's channel. Closing it is how a test plays an encoder that has
  // gone away.
  Receiver<EncoderMessage> encoder;
  std::shared_ptr<ipc::fake::RecordingChannel> truth = std::make_shared<ipc::fake::RecordingChannel>();
  std::shared_ptr<ipc::fake::RecordingChannel> level = std::make_shared<ipc::fake::RecordingChannel>();
  Receiver<WorkerEvent> startup;
  CaptureCounters stats;
  ManualClock clock;
  // Holds raw pointers to stats and clock and a callback that captures this, so a PacketLoop must
  // stay where it was built and must not be copied or moved.
  CaptureContext ctx;
  // When set, record_first_packet returns false, as if a stop had been registered before the first
  // packet could be published.
  bool stop_won = false;
  int first_packet_calls = 0;

  // The format goes into the fake before the client is created, and the same format fills the
  // context, so device and loop agree on rate, channels and frame size.
  explicit PacketLoop(loopback::MixFormat format = {48000, 2, 32}) {
    fake->format = format;
    enumerator = fake->factory()().value();
    client = enumerator->activate("fake-speakers").value();
    auto [tx, rx] = channel<EncoderMessage>();
    encoder = std::move(rx);
    // One slot is enough here: the loop is tested without the Ready step, and the first packet
    // puts a single event into it.
    auto [stx, srx] = bounded_channel<WorkerEvent>(1);
    startup = std::move(srx);
    ctx.capture_request_id = "req-1";
    ctx.epoch = 3;
    ctx.startup = std::move(stx);
    ctx.bridge = new_pcm_bridge(std::move(tx));
    ctx.on_level = level;
    ctx.on_truth = truth;
    ctx.record_first_packet = [this] {
      ++first_packet_calls;
      return !stop_won;
    };
    ctx.first_packet_claimed = std::make_shared<std::atomic<bool>>(false);
    ctx.outcome = std::make_shared<CaptureOutcomeState>();
    ctx.stop = std::make_shared<std::atomic<bool>>(false);
    ctx.stats = &stats;
    ctx.clock = &clock;
    ctx.admission_hns = kAdmission;
    ctx.sample_rate = format.sample_rate;
    ctx.channels = format.channels;
    ctx.bits_per_sample = format.bits_per_sample;
    // Integer division comes first: 32 bits and two channels give 4 * 2 = 8 bytes, 16 bits and one
    // channel give 2.
    ctx.bytes_per_frame = format.bits_per_sample / 8 * format.channels;
  }

  // Writes float samples, so it suits the 32-bit formats only; the 16-bit and 24-bit cases build
  // their own packets. The time is absolute, not relative to the admission.
  void push(size_t frames, uint64_t qpc, PacketFlags flags = {}, float v = 0.25f) {
    auto samples = tone(frames, ctx.channels, v);
    fake->push(f32_packet(samples, ctx.channels, qpc, flags));
  }
  // Runs one round of the loop on the calling thread, without gate, sleep or endpoint check, so
  // its effects can be examined as soon as it returns.
  PollResult poll() { return admit_wasapi_packets(*client, ctx); }

  // Takes what is queued and does not wait. The messages are removed, so a second call sees only
  // what arrived in between.
  std::vector<EncoderMessage> drained() {
    std::vector<EncoderMessage> out;
    std::optional<EncoderMessage> m;
    while (encoder.try_recv(m) == RecvStatus::kValue) out.push_back(std::move(*m));
    return out;
  }
};

// Returns a default failure after recording the error, because gtest's fatal assertions cannot be
// used in a function that returns a value.
WorkerFailure failure_of(const PollResult& r) {
  if (auto* f = std::get_if<WorkerFailure>(&r)) return *f;
  ADD_FAILURE() << "no failure";
  return {};
}

uint32_t running_of(const PollResult& r) {
  if (auto* p = std::get_if<PollRunning>(&r)) return p->packets;
  ADD_FAILURE() << "not running";
  return 0;
}

// The silence has to precede the audio: it moves the first block 10 ms into the track, the time
// between admission and packet. The second packet adds only its block, with no second gap, event
// or announcement.
TEST(PacketLoopTest, FirstPacketSendsTheLeadingGapThenTheBlockAndPublishesIt) {
  PacketLoop loop;
  loop.push(480, kAdmission + 100'000);
  loop.push(480, kAdmission + 200'000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(running_of(loop.poll()), 2u);
  const std::string lines = testing::internal::GetCapturedStderr();

  auto msgs = loop.drained();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(std::get<EncoderMessage::Silence>(msgs[0].body).count, 480u);
  const auto& first = std::get<EncoderMessage::Samples>(msgs[1].body).block;
  ASSERT_EQ(first.size(), 480u);
  EXPECT_FLOAT_EQ(first[0], 0.25f);  // two equal channels averaged
  EXPECT_EQ(std::get<EncoderMessage::Samples>(msgs[2].body).block.size(), 480u);

  EXPECT_EQ(loop.first_packet_calls, 1);
  EXPECT_TRUE(loop.ctx.first_packet_claimed->load());
  EXPECT_EQ(loop.stats.packets, 2u);
  EXPECT_EQ(loop.stats.frames, 960u);
  // 960 frames of two 4-byte samples. The raw bytes count what the device delivered, before the
  // channels are mixed to one.
  EXPECT_EQ(loop.stats.raw_bytes, 960u * 8);
  // Counts audio samples only; the 480 samples of leading silence are not included.
  EXPECT_EQ(loop.stats.admitted_output_samples, 960u);
  EXPECT_EQ(loop.truth->messages(),
            std::vector<std::string>{
                R"({"kind":"firstPacket","captureRequestId":"req-1","epoch":3,"platform":"windows","silent":false})"});
  // The front end and the waiting start are told separately: one through the truth channel, the
  // other through this event.
  std::optional<WorkerEvent> ev;
  ASSERT_EQ(loop.startup.try_recv(ev), RecvStatus::kValue);
  EXPECT_FALSE(std::get<WorkerEvent::FirstPacket>(ev->value).silent);
  EXPECT_EQ(loop.level->messages().size(), 1u);  // throttled to one per 67 ms
  EXPECT_TRUE(contains(lines,
                       "VL_SYSTEM_AUDIO_CAPTURE event=leading_gap request_id=req-1 epoch=3 "
                       "admission_qpc_hns=10000000 packet_qpc_hns=10100000 leading_gap_samples=480\n"));
  EXPECT_TRUE(contains(lines,
                       "VL_SYSTEM_AUDIO_CAPTURE event=first_packet request_id=req-1 epoch=3 frames=480 bytes=3840 "
                       "silent=false data_discontinuity=false timestamp_error=false admission=accepted "
                       "discontinuity_action=none\n"));
}

TEST(PacketLoopTest, SilentFirstPacketIsDeliveredAsZerosAndAnnouncedSilent) {
  PacketLoop loop;
  // The buffer is filled with 0.9 on purpose: the silent flag decides, and the samples in the
  // buffer must be ignored.
  loop.push(480, kAdmission, PacketFlags{.silent = true}, 0.9f);
  testing::internal::CaptureStderr();
  loop.poll();
  testing::internal::GetCapturedStderr();
  auto msgs = loop.drained();
  ASSERT_EQ(msgs.size(), 1u);  // a gap of 0 sends no Silence
  for (float s : std::get<EncoderMessage::Samples>(msgs[0].body).block) ASSERT_EQ(s, 0.0f);
  EXPECT_TRUE(contains(loop.truth->messages().at(0), R"("silent":true)"));
}

// The first timestamp places the whole track, so a packet whose time is flagged, zero or before
// the admission ends the capture as kInitFailed. A stop that comes first ends it as
// kStopBeforeStart. In each case nothing may be sent or announced.
TEST(PacketLoopTest, FirstPacketFailuresTable) {
  struct Case {
    const char* label;
    uint64_t qpc;
    PacketFlags flags;
    bool stop_won;
    WorkerFailure failure;
    bool first_packet_line;
  };
  // The stop row alone expects a first_packet line. Its timestamp is valid, so the loop gets as
  // far as asking record_first_packet and logs the refusal, while the other rows fail before that.
  const std::vector<Case> cases = {
      {"timestamp error", kAdmission + 10, PacketFlags{.timestamp_error = true}, false,
       {"WASAPI first-packet timestamp was invalid", LossReason::kInitFailed}, false},
      {"before admission", kAdmission - 10, {}, false,
       {"WASAPI first-packet timestamp preceded command admission", LossReason::kInitFailed}, false},
      {"zero timestamp", 0, {}, false, {"WASAPI QPC timestamp was zero", LossReason::kInitFailed}, false},
      {"stop won", kAdmission + 10, {}, true, {"Stop won first-packet publication", LossReason::kStopBeforeStart},
       true},
  };
  for (const auto& c : cases) {
    PacketLoop loop;
    loop.stop_won = c.stop_won;
    loop.push(480, c.qpc, c.flags);
    testing::internal::CaptureStderr();
    EXPECT_EQ(failure_of(loop.poll()), c.failure) << c.label;
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(contains(lines, "event=first_packet"), c.first_packet_line) << c.label;
    if (c.stop_won) {
      EXPECT_TRUE(contains(lines, "admission=stop_won discontinuity_action=none")) << c.label;
    }
    EXPECT_TRUE(loop.drained().empty()) << c.label;  // nothing reached the encoder
    // The count of admissions in progress must be back at zero on the failure paths too, or the
    // bridge would go on counting one that has ended.
    EXPECT_EQ(loop.ctx.bridge->gate.lock()->in_flight, 0u) << c.label;
    EXPECT_TRUE(loop.truth->messages().empty()) << c.label;
  }
}

// Only the first timestamp is used to place the track, so a later packet with a zero time and the
// error flag is still delivered.
TEST(PacketLoopTest, TimestampErrorOnALaterPacketIsIgnored) {
  PacketLoop loop;
  loop.push(480, kAdmission);
  loop.push(480, 0, PacketFlags{.timestamp_error = true});
  testing::internal::CaptureStderr();
  EXPECT_EQ(running_of(loop.poll()), 2u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(loop.drained().size(), 2u);
}

// The same flag means two things. On the first packet it is counted as a startup discontinuity and
// has no further effect; on later packets it is counted as midstream and marks the outcome as
// degraded. The third and fourth packets make the midstream count 2.
TEST(PacketLoopTest, DiscontinuitiesAtStartupAndMidstream) {
  PacketLoop loop;
  const PacketFlags disc{.discontinuity = true};
  loop.push(480, kAdmission, disc);
  loop.push(480, kAdmission, {});
  loop.push(480, kAdmission, disc);
  loop.push(480, kAdmission, disc);
  testing::internal::CaptureStderr();
  EXPECT_EQ(running_of(loop.poll()), 4u);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(contains(lines, "discontinuity_action=startup_ignored\n"));
  EXPECT_TRUE(contains(lines, "VL_SYSTEM_AUDIO_CAPTURE event=discontinuity request_id=req-1 epoch=3 "
                              "discontinuity_action=midstream_first\n"));
  EXPECT_EQ(loop.stats.startup_discontinuities, 1u);
  EXPECT_EQ(loop.stats.midstream_discontinuities, 2u);
  EXPECT_EQ(loop.ctx.outcome->lock()->degradation_reason, LossReason::kDataDiscontinuity);
  EXPECT_EQ(loop.drained().size(), 4u);  // the capture goes on
}

TEST(PacketLoopTest, AtMost32PacketsPerPoll) {
  PacketLoop loop;
  for (int i = 0; i < 40; ++i) loop.push(48, kAdmission);
  testing::internal::CaptureStderr();
  // The 40 queued packets come out as 32, 8 and 0. An empty queue is a running poll with no
  // packets, not a failure.
  EXPECT_EQ(running_of(loop.poll()), 32u);
  EXPECT_EQ(loop.fake->queued(), 8u);
  EXPECT_EQ(running_of(loop.poll()), 8u);
  EXPECT_EQ(running_of(loop.poll()), 0u);
  testing::internal::GetCapturedStderr();
}

// Each row prepares a fresh loop and polls it once. The rows cover errors from the device,
// malformed buffers and a bridge that was closed in different ways, and the exact message and
// reason tell these apart.
TEST(PacketLoopTest, PacketAndBridgeFailuresTable) {
  struct Case {
    const char* label;
    loopback::MixFormat format;
    std::function<void(PacketLoop&)> setup;
    PollResult expected;
  };
  auto push_one = [](PacketLoop& l) { l.push(48, kAdmission); };
  const std::vector<Case> cases = {
      {"24-bit", {48000, 2, 24},
       [](PacketLoop& l) {
         FakePacket p;
         // 48 frames of two 3-byte samples. The buffer has the right size for its format, so the
         // depth itself is what gets refused.
         p.bytes.assign(48 * 6, 0);
         p.frames = 48;
         l.fake->push(p);
       },
       WorkerFailure{"unsupported WASAPI bit depth: 24", LossReason::kInitFailed}},
      {"size error", {48000, 2, 32},
       [](PacketLoop& l) { l.fake->next_size_error = "device gone"; },
       WorkerFailure{"GetNextPacketSize: device gone", LossReason::kWorkerExited}},
      {"read error", {48000, 2, 32},
       [&](PacketLoop& l) {
         push_one(l);
         // The queued packet lets the size query succeed, so the error comes from the read that
         // follows.
         l.fake->read_error = "buffer error";
       },
       WorkerFailure{"Read: buffer error", LossReason::kWorkerExited}},
      {"read past the request", {48000, 2, 32},
       [](PacketLoop& l) {
         auto p = f32_packet(tone(48, 2), 2, kAdmission);
         // The loop asks for 40 frames of 8 bytes, 320 in all, and the device returns 48 frames,
         // 384 bytes. A read beyond the request has to be refused before its data is used.
         p.announced_frames = 40;
         l.fake->push(p);
       },
       WorkerFailure{"WASAPI read exceeded its requested buffer: requested_bytes=320 returned_bytes=384",
                     LossReason::kWorkerExited}},
      {"sealed without stop", {48000, 2, 32},
       [&](PacketLoop& l) {
         push_one(l);
         // The stop flag stays false here. The bridge is expected to be sealed only by a stop, so
         // this counts as a failure, while the next row, with the flag set, ends normally.
         ASSERT_TRUE(seal_pcm_bridge(*l.ctx.bridge));
       },
       WorkerFailure{"PCM bridge sealed without the WASAPI Stop signal", LossReason::kWorkerExited}},
      {"sealed during a stop", {48000, 2, 32},
       [&](PacketLoop& l) {
         push_one(l);
         // The second packet is there to be left over, which shows that the poll ended at the
         // first refused admission.
         push_one(l);
         ASSERT_TRUE(seal_pcm_bridge(*l.ctx.bridge));
         l.ctx.stop->store(true);
       },
       PollStopped{}},
      {"sender closed", {48000, 2, 32},
       [&](PacketLoop& l) {
         push_one(l);
         ASSERT_TRUE(close_bridge_sender(*l.ctx.bridge));
       },
       WorkerFailure{"encoder consumer closed before WASAPI PCM admission", LossReason::kEncoderConsumerClosed}},
      {"encoder gone at the first packet", {48000, 2, 32},
       [&](PacketLoop& l) {
         push_one(l);
         // The bridge still accepts the packet, and the send into the closed channel fails. The
         // message therefore differs from the previous row, where the sender was already closed at
         // admission.
         l.encoder.close();
       },
       WorkerFailure{"encoder consumer closed while admitting first WASAPI PCM", LossReason::kEncoderConsumerClosed}},
      {"poisoned bridge", {48000, 2, 32},
       [&](PacketLoop& l) {
         push_one(l);
         l.ctx.bridge->gate.poison();
       },
       WorkerFailure{"PCM bridge admission invariant failed: PCM bridge gate is poisoned", LossReason::kWorkerExited}},
      {"mid-sample", {48000, 2, 32},
       [](PacketLoop& l) {
         FakePacket p;
         // Two frames are announced, so 16 bytes are requested and 10 pass the size check. Ten
         // bytes hold two whole 4-byte samples and half of a third, which cannot be decoded.
         p.bytes.assign(10, 0);
         p.frames = 1;
         p.announced_frames = 2;
         l.fake->push(p);
       },
       WorkerFailure{"WASAPI PCM buffer ended mid-sample", LossReason::kInitFailed}},
  };
  for (const auto& c : cases) {
    PacketLoop loop(c.format);
    c.setup(loop);
    testing::internal::CaptureStderr();
    PollResult r = loop.poll();
    testing::internal::GetCapturedStderr();
    if (auto* f = std::get_if<WorkerFailure>(&c.expected)) {
      EXPECT_EQ(failure_of(r), *f) << c.label;
    } else {
      EXPECT_TRUE(std::holds_alternative<PollStopped>(r)) << c.label;
      EXPECT_EQ(loop.fake->queued(), 1u) << c.label;  // stopped after the first packet
    }
    // Whatever ended the poll, even a poisoned gate, the admission it had begun must have been
    // given back.
    EXPECT_EQ(loop.ctx.bridge->gate.lock()->in_flight, 0u) << c.label;
  }
}

// The first poll succeeds and only then does the encoder go away, so the message no longer speaks
// of the first PCM. The reason stays the same.
TEST(PacketLoopTest, LaterEncoderLossEndsTheCapture) {
  PacketLoop loop;
  loop.push(48, kAdmission);
  testing::internal::CaptureStderr();
  loop.poll();
  loop.encoder.close();
  loop.push(48, kAdmission);
  EXPECT_EQ(failure_of(loop.poll()),
            (WorkerFailure{"encoder consumer closed while admitting WASAPI PCM", LossReason::kEncoderConsumerClosed}));
  testing::internal::GetCapturedStderr();
}

TEST(PacketLoopTest, SixteenBitSamplesAreScaledAndOtherRatesConverted) {
  PacketLoop loop({44100, 1, 16});
  // 16384 is half of the 16-bit full scale of 32768, so the decoded samples should be near 0.5.
  // Each packet holds 4410 frames, 0.1 s at this rate.
  std::vector<int16_t> pcm(4410, 16384);
  loop.fake->push(loopback::fake::i16_packet(pcm, 1, kAdmission));
  loop.fake->push(loopback::fake::i16_packet(pcm, 1, kAdmission));
  testing::internal::CaptureStderr();
  loop.poll();
  testing::internal::GetCapturedStderr();
  size_t total = 0;
  float mid = 0;
  for (auto& m : loop.drained()) {
    if (auto* s = std::get_if<EncoderMessage::Samples>(&m.body)) {
      // Takes a sample from well inside the first block, away from the converter's start where its
      // filter has not settled. If that block were too short, mid would stay 0 and the last check
      // would fail.
      if (total == 0 && s->block.size() > 2000) mid = s->block[2000];
      total += s->block.size();
    }
  }
  // 0.2 s at 48 kHz, less what the converter holds back for its filter.
  EXPECT_GT(total, 8500u);
  EXPECT_LE(total, 9600u);
  EXPECT_NEAR(mid, 0.5f, 0.01f);
}

// Samples a list of encoder messages puts on the track (silence and audio alike).
uint64_t track_samples(const std::vector<EncoderMessage>& msgs) {
  uint64_t n = 0;
  for (const auto& m : msgs) {
    if (auto* s = std::get_if<EncoderMessage::Silence>(&m.body)) n += s->count;
    if (auto* s = std::get_if<EncoderMessage::Samples>(&m.body)) n += s->block.size();
  }
  return n;
}

// At any device rate the track is timed from the first packet, also when the converter
// holds all of that packet's audio back for its filter, and the packet's own flags count.
TEST(PacketLoopTest, TheFirstPacketTimesTheTrackAtEveryRate) {
  for (const uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    PacketLoop loop({rate, 2, 32});
    // The division drops the remainder: 22050 gives 220 frames, slightly less than 10 ms, so only
    // upper limits hold for the total at every rate.
    const uint32_t frames = rate / 100;  // 10 ms packets
    // The discontinuity flag shows whether the first packet itself is evaluated, even at a rate
    // where the converter returns nothing for it yet.
    loop.push(frames, kAdmission + 200'000, PacketFlags{.discontinuity = true});
    for (int i = 1; i < 10; ++i) loop.push(frames, kAdmission + 200'000 + i * 100'000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(running_of(loop.poll()), 10u);
    const std::string lines = testing::internal::GetCapturedStderr();
    const auto msgs = loop.drained();
    ASSERT_FALSE(msgs.empty());
    // 20 ms between the admission and the first packet.
    EXPECT_EQ(std::get<EncoderMessage::Silence>(msgs[0].body).count, 960u);
    EXPECT_TRUE(contains(lines, "packet_qpc_hns=10200000 leading_gap_samples=960\n")) << lines;
    EXPECT_TRUE(contains(lines, "event=first_packet request_id=req-1 epoch=3 frames=" + std::to_string(frames) +
                                    " bytes=" + std::to_string(frames * 8) +
                                    " silent=false data_discontinuity=true timestamp_error=false admission=accepted "
                                    "discontinuity_action=startup_ignored\n"))
        << lines;
    EXPECT_EQ(loop.stats.startup_discontinuities, 1u);
    EXPECT_EQ(loop.truth->messages().size(), 1u);
    // What the converter still holds comes at the stop; nothing is ever ahead of time.
    EXPECT_LE(track_samples(msgs), 960u + 4800u);
  }
}

// A span the device lost mid-stream (the client could not hold it) becomes silence of
// its length, capped, so the track stays on wall time; the loss degrades the record.
TEST(PacketLoopTest, ALostSpanBecomesSilenceOfItsLength) {
  struct Case {
    const char* label;
    loopback::MixFormat format;
    // Counted at the device's rate, unlike silence_samples: 88200 frames at 44.1 kHz are 2 s, or
    // 96000 samples at 48 kHz. The last row loses 60 s and gets 10 s of silence.
    uint64_t lost_frames;
    uint64_t silence_samples;  // at 48 kHz
  };
  const std::vector<Case> cases = {
      {"half a second at 48 kHz", {48000, 2, 32}, 24000, 24000},
      {"two seconds at 44.1 kHz", {44100, 2, 32}, 88200, 96000},
      {"a stall past the cap", {48000, 2, 32}, 48000 * 60, 48000 * 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PacketLoop loop(c.format);
    const uint32_t frames = c.format.sample_rate / 100;
    // Five ordinary packets go first, so the lost span is reported midstream and the start-up rule
    // does not apply.
    loop.push(frames, kAdmission);
    for (int i = 1; i < 5; ++i) loop.push(frames, kAdmission + i * 100'000);
    auto lost = f32_packet(tone(frames, 2), 2, kAdmission + 500'000, PacketFlags{.discontinuity = true});
    lost.lost_frames = c.lost_frames;
    loop.fake->push(std::move(lost));
    testing::internal::CaptureStderr();
    EXPECT_EQ(running_of(loop.poll()), 6u);
    testing::internal::GetCapturedStderr();
    auto msgs = loop.drained();
    // Six packets of 10 ms and the silence, less what the converter holds back (at most
    // about 20 ms).
    const uint64_t expected = 6 * 480 + c.silence_samples;
    // For the first row the limit is 2880 + 24000 = 26880 samples. The lower check adds 960, or 20
    // ms, to the measured side, which avoids a subtraction of unsigned values.
    EXPECT_LE(track_samples(msgs), expected);
    EXPECT_GE(track_samples(msgs) + 960, expected);
    EXPECT_EQ(loop.stats.midstream_discontinuities, 1u);
    EXPECT_EQ(loop.ctx.outcome->lock()->degradation_reason, LossReason::kDataDiscontinuity);
  }
  // Lost frames reported with the first packet are start-up noise: nothing is added.
  PacketLoop loop;
  auto first = f32_packet(tone(480, 2), 2, kAdmission);
  // The packet is stamped with the admission time, so there is no leading gap either, and exactly
  // its own 480 samples may remain.
  first.lost_frames = 24000;
  loop.fake->push(std::move(first));
  testing::internal::CaptureStderr();
  loop.poll();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(track_samples(loop.drained()), 480u);
}

// Packets of a single frame (as a busy sound server hands them over) are metered over
// the whole interval since the last message, not as the one packet that falls due.
TEST(PacketLoopTest, SingleFramePacketsAreMeteredOverTheirWholeInterval) {
  PacketLoop loop;
  // A silent first packet uses up the message that is due at once. The next one is due 67 ms
  // later, so the sine alone makes up its interval.
  loop.push(480, kAdmission, {}, 0.0f);
  testing::internal::CaptureStderr();
  loop.poll();  // the first message
  // A sine of amplitude 0.5 (RMS 0.354) in both channels, one frame per packet.
  for (int i = 1; i <= 67; ++i) {
    loop.clock.advance(1ms);
    // The sine repeats every 16 packets and reaches 0.5 at the fourth. The last packet, number 67,
    // has the value 0.462, so a meter that looked at that packet alone would miss both expected
    // numbers.
    const float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * i / 16.0));
    loop.fake->push(f32_packet(std::vector<float>{v, v}, 2, kAdmission + 100'000 + i * 10'000));
    loop.poll();
  }
  testing::internal::GetCapturedStderr();
  const auto msgs = loop.level->messages();
  ASSERT_EQ(msgs.size(), 2u);
  // stod stops at the first character that is not part of a number, so the rest of the JSON text
  // may follow the value.
  const auto number = [&](const std::string& key) { return std::stod(msgs[1].substr(msgs[1].find(key) + key.size())); };
  EXPECT_NEAR(number("\"level\":"), 0.354, 0.01) << msgs[1];
  EXPECT_NEAR(number("\"peak\":"), 0.5, 0.001) << msgs[1];
}

// ----- The worker thread -----------------------------------------------------------

struct WorkerRun {
  std::shared_ptr<FakeLoopback> fake = FakeLoopback::create();
  // The worker gets a raw pointer to this clock, so the run must outlive the thread. Checks that
  // depend on elapsed time become due only when a test advances it.
  ManualClock clock;
  Receiver<EncoderMessage> encoder;
  Receiver<WorkerEvent> startup;
  Receiver<WorkerCompletion> completion;
  std::shared_ptr<ipc::fake::RecordingChannel> truth = std::make_shared<ipc::fake::RecordingChannel>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Starts out neither open nor abandoned. A test that expects the worker to get past its
  // initialization has to do one or the other.
  std::shared_ptr<StartGate> gate = std::make_shared<StartGate>();
  std::shared_ptr<CaptureOutcomeState> outcome = std::make_shared<CaptureOutcomeState>();
  std::shared_ptr<std::atomic<bool>> claimed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PcmBridge> bridge;
  // Must be joined through finish() before the run is destroyed, as destroying a joinable
  // std::thread terminates the program.
  std::thread thread;
  std::string lines;

  // Creates the channels, keeps their receiving ends here and hands the sending ends to the
  // worker. Call it once per run: a second call would replace receivers that the running worker
  // still sends to.
  WorkerInputs inputs() {
    auto [tx, rx] = channel<EncoderMessage>();
    encoder = std::move(rx);
    bridge = new_pcm_bridge(std::move(tx));
    auto [stx, srx] = bounded_channel<WorkerEvent>(1);
    startup = std::move(srx);
    // Here ctx is the sender of the completion, not a capture context as in PacketLoop.
    auto [ctx, crx] = channel<WorkerCompletion>();
    completion = std::move(crx);
    WorkerInputs in;
    in.capture_request_id = "req-9";
    in.epoch = 1;
    in.admission_hns = kAdmission;
    in.stop = stop;
    in.gate = gate;
    in.startup = std::move(stx);
    in.completion = std::move(ctx);
    in.stats = make_capture_stats(clock.now());
    in.outcome = outcome;
    in.first_packet_claimed = claimed;
    in.bridge = bridge;
    in.on_truth = truth;
    // The first packet is accepted every time; a stop that wins the race is covered by the
    // PacketLoop tests.
    in.record_first_packet = [] { return true; };
    in.enumerator_factory = fake->factory();
    in.clock = &clock;
    return in;
  }
  void start() {
    // Capturing starts before the thread does, so that the worker's first lines are included.
    testing::internal::CaptureStderr();
    // inputs() runs on the calling thread while the lambda is built, so the receivers are in place
    // before the worker can send. The lambda is mutable because the inputs are moved out of it.
    thread = std::thread([in = inputs()]() mutable { wasapi_worker_main(std::move(in)); });
  }
  // The order matters: the completion is awaited first, then the thread is joined, and only then
  // are the lines collected, so that anything written after the completion is still caught. A
  // sender released without a completion yields the "no completion" failure, not an endless wait.
  WorkerCompletion finish() {
    auto c = completion.recv();
    thread.join();
    lines = testing::internal::GetCapturedStderr();
    return c ? std::move(*c) : WorkerCompletion{WorkerCompletion::Failed{"no completion", LossReason::kUnknown}};
  }
  // Reads Ready and acknowledges it.
  void accept_ready() {
    // Waits for the event. The worker reads no packet until the acknowledgement arrives, so
    // packets pushed before this call simply stay queued.
    auto ev = startup.recv();
    ASSERT_TRUE(ev);
    ASSERT_TRUE(std::get<WorkerEvent::Ready>(ev->value).ack.send(ReadyAck{}));
  }
};

// The gate is neither opened nor abandoned, so each of these failures has to be reported before
// the worker waits there. The same detail must reach the startup event, the completion and the
// exit line, and the outcome must record the reason.
TEST(LoopbackWorkerTest, InitializationFailuresTable) {
  struct Case {
    const char* label;
    std::function<void(FakeLoopback&)> setup;
    std::string detail;
  };
  // Four bits per sample give 4 / 8 = 0 bytes per frame in integer division, which is the empty
  // frame that the worker refuses.
  const std::vector<Case> cases = {
      {"enumerator", [](FakeLoopback& f) { f.factory_error = "server down"; }, "DeviceEnumerator: server down"},
      {"no device", [](FakeLoopback& f) { f.endpoint_error = "none"; }, "No render device: none"},
      {"activate", [](FakeLoopback& f) { f.activate_error = "busy"; }, "AudioClient: busy"},
      {"format", [](FakeLoopback& f) { f.format_error = "bad"; }, "Mix format: bad"},
      {"empty frame", [](FakeLoopback& f) { f.format = {48000, 2, 4}; }, "WASAPI reported an empty frame format"},
      {"periods", [](FakeLoopback& f) { f.periods_error = "x"; }, "Get periods: x"},
      {"zero period", [](FakeLoopback& f) { f.periods = {0, 0}; },
       "WASAPI reported a non-positive default device period"},
      {"init", [](FakeLoopback& f) { f.init_error = "refused"; }, "Init loopback: refused"},
      {"start", [](FakeLoopback& f) { f.start_error = "refused"; }, "Start stream: refused"},
  };
  for (const auto& c : cases) {
    WorkerRun run;
    c.setup(*run.fake);
    run.start();
    auto ev = run.startup.recv();
    ASSERT_TRUE(ev) << c.label;
    const auto& failed = std::get<WorkerEvent::Failed>(ev->value);
    EXPECT_EQ(failed.detail, c.detail) << c.label;
    EXPECT_EQ(failed.reason, LossReason::kInitFailed) << c.label;
    auto done = run.finish();
    EXPECT_EQ(std::get<WorkerCompletion::Failed>(done.value).detail, c.detail) << c.label;
    EXPECT_EQ(run.outcome->lock()->end_reason, LossReason::kInitFailed) << c.label;
    EXPECT_TRUE(contains(run.lines, "event=exit capture_request_id=req-9 epoch=1 outcome=initialization_failure "
                                    "reason=Some(InitFailed) detail=Some(\"" +
                                        c.detail + "\")"))
        << c.label << run.lines;
  }
}

TEST(LoopbackWorkerTest, InitLineDescribesTheStream) {
  WorkerRun run;
  // Abandoned before the thread starts, so the worker runs through its whole initialization, logs
  // it and then ends at the gate without waiting.
  abandon_start_gate(*run.gate);
  run.start();
  auto done = run.finish();
  EXPECT_TRUE(std::holds_alternative<WorkerCompletion::Clean>(done.value));
  EXPECT_TRUE(contains(run.lines,
                       "VL_SYSTEM_AUDIO_CAPTURE event=init capture_request_id=req-9 epoch=1 mode=PollingShared "
                       "endpoint=Render capture_direction=Capture mix_format=48000Hz/2ch/32bit sample_rate=48000 "
                       "channels=2 bits=32 default_period_hns=100000 minimum_period_hns=30000 poll_interval_ms=5 "
                       "buffer_duration_hns=100000 endpoint_id_sha256=" +
                           endpoint_identity("fake-speakers") + "\n"))
      << run.lines;
  // The buffer is requested with the default period of 100'000 units, and half of it gives the 5
  // ms of poll_interval_ms.
  EXPECT_EQ(run.fake->buffer_hns(), 100'000);
  // An abandoned gate ends the worker cleanly, before Ready.
  std::optional<WorkerEvent> ev;
  // Disconnected, unlike an empty channel, proves both that no event was ever sent and that the
  // worker has released its sender.
  EXPECT_EQ(run.startup.try_recv(ev), RecvStatus::kDisconnected);
  EXPECT_TRUE(contains(run.lines, "outcome=clean_stop reason=None detail=None polls=0"));
  EXPECT_TRUE(run.fake->stopped());
}

// Two ways for a start to be given up after Ready: the acknowledgement never comes, or it comes
// with the stop already set. Neither is a loss, so the completion is clean and no end reason is
// recorded.
TEST(LoopbackWorkerTest, ReadyReleasedUnsentOrStopDuringReadyEndsCleanlyWithoutReading) {
  for (bool stop_first : {false, true}) {
    WorkerRun run;
    // Waiting before the worker starts, so it could be read at once; it must still be queued at
    // the end.
    run.fake->push(f32_packet(tone(48, 2), 2, kAdmission));
    open_start_gate(*run.gate);
    run.start();
    auto ev = run.startup.recv();
    ASSERT_TRUE(ev);
    if (stop_first) {
      // The flag is set before the acknowledgement wakes the worker, so it is visible by the time
      // the worker goes on.
      run.stop->store(true);
      std::get<WorkerEvent::Ready>(ev->value).ack.send(ReadyAck{});
    } else {
      ev.reset();  // the acknowledgement sender is released unsent
    }
    auto done = run.finish();
    EXPECT_TRUE(std::holds_alternative<WorkerCompletion::Clean>(done.value));
    EXPECT_EQ(run.fake->queued(), 1u);
    EXPECT_FALSE(run.outcome->lock()->end_reason);
  }
}

TEST(LoopbackWorkerTest, CapturesUntilStoppedThenCompletesClean) {
  WorkerRun run;
  open_start_gate(*run.gate);
  run.start();
  run.accept_ready();
  // Stamped 10 ms after the admission, hence the 480 samples of silence ahead of the audio.
  run.fake->push(f32_packet(tone(480, 2), 2, kAdmission + 100'000));
  std::optional<EncoderMessage> m;
  ASSERT_EQ(run.encoder.recv_until(far(), m), RecvStatus::kValue);
  EXPECT_EQ(std::get<EncoderMessage::Silence>(m->body).count, 480u);
  ASSERT_EQ(run.encoder.recv_until(far(), m), RecvStatus::kValue);
  EXPECT_EQ(std::get<EncoderMessage::Samples>(m->body).block.size(), 480u);
  // The startup channel has one slot, and accept_ready has already taken Ready out of it, so there
  // is room for this event.
  auto ev = run.startup.recv();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<WorkerEvent::FirstPacket>(ev->value));
  run.stop->store(true);
  auto done = run.finish();
  EXPECT_TRUE(std::holds_alternative<WorkerCompletion::Clean>(done.value));
  EXPECT_TRUE(run.fake->stopped());
  EXPECT_TRUE(contains(run.lines, "outcome=clean_stop reason=None detail=None"));
  EXPECT_TRUE(contains(run.lines, "packets=1 frames=480 raw_bytes=3840 admitted_output_samples=480"));
}

// At its stop the worker leaves the end of the track in the bridge: the packets still
// waiting that were captured before the stop, and the converter's held-back tail. With
// them the track holds exactly what the device delivered, at any rate.
TEST(LoopbackWorkerTest, TheEndOfTheTrackIsLeftForTheCleanupAtTheStop) {
  for (const uint32_t rate : {22050u, 44100u, 96000u}) {
    SCOPED_TRACE(rate);
    WorkerRun run;
    // Set before start(), because the worker reads the mix format during its initialization.
    run.fake->format = {rate, 2, 32};
    open_start_gate(*run.gate);
    run.start();
    run.accept_ready();
    const uint32_t frames = rate / 100;
    // Real counter values are needed here, because the packets have to be recognised as captured
    // before the stop.
    const uint64_t now = *qpc_now_hns();
    run.fake->push(f32_packet(tone(frames, 2), 2, now));
    auto ev = run.startup.recv();  // the first packet was taken
    ASSERT_TRUE(ev);
    // 99 more, all captured before the stop, most of them not yet read at the stop.
    for (int i = 1; i < 100; ++i) run.fake->push(f32_packet(tone(frames, 2), 2, now + i));
    run.stop->store(true);
    auto done = run.finish();
    EXPECT_TRUE(std::holds_alternative<WorkerCompletion::Clean>(done.value));
    std::vector<EncoderMessage> msgs;
    std::optional<EncoderMessage> m;
    while (run.encoder.try_recv(m) == RecvStatus::kValue) msgs.push_back(std::move(*m));
    // The admission is a fixed value and the packets carry real times, so the gap depends on the
    // machine's counter and is left out of the comparison.
    const uint64_t gap = std::get<EncoderMessage::Silence>(msgs.at(0).body).count;
    // Read after finish(), when the worker has ended and can no longer change the tail.
    const uint64_t tail = run.bridge->tail.lock()->size();
    EXPECT_GT(tail, 0u);
    // Every frame, at 48 kHz.
    const uint64_t input = uint64_t{100} * frames;
    // The total is rounded up. At 22050 Hz, 100 packets of 220 frames are 22000 frames, or 47891.2
    // samples, so 47892 are expected; at 96000 Hz it is exactly 48000.
    EXPECT_EQ(track_samples(msgs) - gap + tail, (input * 48000 + rate - 1) / rate);
  }
}

TEST(LoopbackWorkerTest, DefaultDeviceChangeEndsTheCaptureWithinASecond) {
  WorkerRun run;
  open_start_gate(*run.gate);
  run.start();
  run.accept_ready();
  run.fake->push(f32_packet(tone(480, 2), 2, kAdmission));
  std::optional<EncoderMessage> m;
  // Waiting for the audio makes sure the first packet has been handled before the device changes;
  // otherwise this could turn into a failed start.
  ASSERT_EQ(run.encoder.recv_until(far(), m), RecvStatus::kValue);
  run.fake->set_default_endpoint("headphones");
  // The new default is in place before the clock moves, so the check that this second makes due is
  // sure to see it.
  run.clock.advance(1s);
  auto done = run.finish();
  const auto& failed = std::get<WorkerCompletion::Failed>(done.value);
  EXPECT_EQ(failed.reason, LossReason::kEndpointChanged);
  // Both devices appear as digests only, never by their ids.
  EXPECT_EQ(failed.detail, "default render endpoint changed selected=" + endpoint_identity("fake-speakers") +
                               " current=" + endpoint_identity("headphones"));
  EXPECT_EQ(run.outcome->lock()->end_reason, LossReason::kEndpointChanged);
  // After the first packet no Failed event goes to the start.
  std::optional<WorkerEvent> ev;
  ASSERT_EQ(run.startup.try_recv(ev), RecvStatus::kValue);
  EXPECT_TRUE(std::holds_alternative<WorkerEvent::FirstPacket>(ev->value));
  // The channel is closed with nothing behind FirstPacket: a later failure travels by the
  // completion and the outcome.
  EXPECT_EQ(run.startup.try_recv(ev), RecvStatus::kDisconnected);
  EXPECT_TRUE(contains(run.lines, "outcome=runtime_failure reason=Some(EndpointChanged)"));
}

TEST(LoopbackWorkerTest, LostDeviceBeforeTheFirstPacketIsReportedToTheStart) {
  WorkerRun run;
  open_start_gate(*run.gate);
  run.start();
  run.accept_ready();
  run.fake->wait_endpoint_queries(2);  // the start-up lookup and the first check
  {
    // The worker is already running and reads this field, so it may be changed only under the
    // fake's lock.
    std::lock_guard<std::mutex> l(run.fake->mu);
    run.fake->endpoint_error = "gone";
  }
  run.clock.advance(1s);
  // No packet has arrived, so the start is still waiting and must learn of the loss from this
  // event, not only from the completion.
  auto ev = run.startup.recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<WorkerEvent::Failed>(ev->value).detail, "default render endpoint identity lookup failed");
  auto done = run.finish();
  EXPECT_EQ(std::get<WorkerCompletion::Failed>(done.value).reason, LossReason::kEndpointChanged);
}

TEST(LoopbackWorkerTest, HeartbeatAfterFiveSeconds) {
  WorkerRun run;
  open_start_gate(*run.gate);
  run.start();
  run.accept_ready();
  // Makes sure the worker has passed its first endpoint check at the unmoved clock, so the five
  // seconds are counted from there.
  run.fake->wait_endpoint_queries(2);
  run.clock.advance(5s);
  run.fake->wait_endpoint_queries(3);
  // The heartbeat is written in a poll of its own. One more second makes another check due, and
  // seeing that query proves that the earlier poll is over, so the stop cannot cut it short.
  run.clock.advance(1s);
  run.fake->wait_endpoint_queries(4);  // the poll after the one that wrote the heartbeat
  run.stop->store(true);
  run.finish();
  EXPECT_TRUE(contains(run.lines, "VL_SYSTEM_AUDIO_CAPTURE event=heartbeat request_id=req-9 epoch=1 polls="))
      << run.lines;
  // No packet was pushed, so there is no last packet to measure from, and the field reads none
  // instead of a number.
  EXPECT_TRUE(contains(run.lines, "since_last_packet_ms=none\n"));
}

}  // namespace
}  // namespace vr::audio
