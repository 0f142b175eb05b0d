#include "encoder/pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <numbers>
#include <regex>
#include <thread>

#include "encoder/probe/probe.h"
#include "encoder/test_support.h"
#include "encoder/webm_writer.h"
#include "fixtures/small_disk.h"
#include "platform/clock.h"
#include "platform/fatal.h"

namespace vr::encoder {
namespace {

using testing::TempDir;
using testing::create_new;
using testing::read_webm;

std::vector<float> sine_wave(size_t n, double amplitude = 0.4) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
  }
  return v;
}

// Starts real threads and reports when each one's body has returned.
class LatchSpawner final : public ThreadSpawner {
 public:
  Result<std::thread> spawn(const std::string& name, std::function<void()> body) override {
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    return os_.spawn(name, [body = std::move(body), done]() mutable {
      body();
      body = nullptr;  // the thread's arguments go before the signal
      done->set_value();
    });
  }
  void wait() { finished_.wait(); }

 private:
  OsThreadSpawner os_;
  std::future<void> finished_;
};

class PipelineTest : public ::testing::Test {
 protected:
  EncoderPipeline spawn(const std::string& name, EncoderTestHooks hooks = {},
                        ThreadSpawner& spawner = default_spawner()) {
    path_ = dir_ / name;
    auto p = spawn_encoder_pipeline(EncoderConfig{}, create_new(path_), path_, spawner, std::move(hooks));
    EXPECT_TRUE(p.ok()) << p.error();
    return std::move(*p);
  }
  PipelineResult run(const std::vector<EncoderMessage>& messages, EncoderTestHooks hooks = {}) {
    auto p = spawn("run-" + std::to_string(++runs_) + ".webm", std::move(hooks));
    for (const auto& m : messages) EXPECT_TRUE(p.send(m));
    return stop_encoder_pipeline(p);
  }

  TempDir dir_;
  std::filesystem::path path_;
  int runs_ = 0;
};

TEST_F(PipelineTest, FinishRightAfterSpawnWritesAnEmptyTrack) {
  auto r = run({EncoderMessage::finish()});
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(r.signal, (messages::SignalSummary{0, 0, 0.0f}));
  EXPECT_EQ(r.path, path_.string());
  EXPECT_EQ(r.duration_secs, 0.0);
  EXPECT_EQ(r.timeline_samples, 0u);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.bytes_written, testing::file_size(path_));
  EXPECT_GT(r.bytes_written, 0u);
  const auto c = read_webm(path_);
  ASSERT_TRUE(c.parsed) << c.error;
  ASSERT_EQ(c.tracks.size(), 1u);
  EXPECT_TRUE(c.frames.empty());
  EXPECT_FALSE(c.duration.has_value());
}

TEST_F(PipelineTest, ThousandSamplesMakeTwoPacketsAtZeroAndTwentyMs) {
  auto r = run({EncoderMessage::samples(sine_wave(1000)), EncoderMessage::finish()});
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_DOUBLE_EQ(r.duration_secs, 1000.0 / 48000.0);
  EXPECT_EQ(r.timeline_samples, 1000u);
  ASSERT_TRUE(r.signal.has_value());
  EXPECT_EQ(r.signal->samples, 1000u);
  EXPECT_EQ(r.bytes_written, testing::file_size(path_));

  const auto c = read_webm(path_);
  ASSERT_TRUE(c.parsed) << c.error;
  ASSERT_EQ(c.tracks.size(), 1u);
  const auto head = build_opus_head(1, 312, 48000);
  EXPECT_EQ(c.tracks[0].codec_private, std::vector<uint8_t>(head.begin(), head.end()));
  ASSERT_EQ(c.frames.size(), 2u);
  EXPECT_EQ(c.frames[0].timecode, 0);
  EXPECT_EQ(c.frames[1].timecode, 20);
  // The last packet trims what lies past the recording: 1,920 decoded samples less
  // the 312 of the encoder's delay and the 1,000 recorded leave 608 (12.67 ms).
  EXPECT_FALSE(c.frames[0].in_block_group);
  EXPECT_TRUE(c.frames[1].in_block_group);
  EXPECT_EQ(c.frames[1].discard_padding_ns, 12'666'667);
  ASSERT_TRUE(c.duration.has_value());
  EXPECT_DOUBLE_EQ(*c.duration, 20.0);  // the recorded 20.8 ms, in whole ms
  EXPECT_EQ(testing::decoded_samples(c), 1920u);
  EXPECT_EQ(testing::played_samples(c), 1000u);
}

// The encoder gives out its input 312 samples late, so a recording's last samples
// only reach the file when the stream goes on past them: the end adds as many frames
// of zeros as that takes (one, or two when fewer than 312 samples of the last frame
// are left free), and the last packet trims the rest. A player then returns exactly
// the samples recorded, whatever their count.
TEST_F(PipelineTest, EveryRecordedSampleReachesTheFileAndNothingMore) {
  struct Case {
    uint64_t samples;
    size_t frames;
    int64_t discard_ns;  // of the last packet
  };
  const Case cases[] = {
      {960, 2, 13'500'000},      // a whole frame: one frame for the delay, 648 samples trimmed
      {4800, 6, 13'500'000},
      {4800 - 312, 5, 0},        // the delay fills the last frame exactly
      {4800 - 311, 6, 19'979'167},  // one sample too many: a frame more, 959 trimmed
      {4800 - 313, 5, 20'833},   // one sample trimmed
      {4801, 6, 13'479'167},
      {1000, 2, 12'666'667},
      {12345, 14, 16'312'500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    auto r = run({EncoderMessage::samples(sine_wave(c.samples)), EncoderMessage::finish()});
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    EXPECT_EQ(r.timeline_samples, c.samples);
    const auto w = read_webm(path_);
    ASSERT_TRUE(w.parsed) << w.error;
    ASSERT_EQ(w.frames.size(), c.frames);
    for (size_t i = 0; i + 1 < w.frames.size(); ++i) EXPECT_EQ(w.frames[i].discard_padding_ns, 0) << i;
    EXPECT_EQ(w.frames.back().discard_padding_ns, c.discard_ns);
    EXPECT_EQ(w.frames.back().timecode, static_cast<int64_t>(20 * (c.frames - 1)));
    EXPECT_EQ(testing::played_samples(w), c.samples);
    EXPECT_DOUBLE_EQ(w.duration.value_or(0), static_cast<double>(c.samples * 1000 / 48000));
  }
}

TEST_F(PipelineTest, SilenceAdvancesTheTimelineButNotTheSignal) {
  auto r = run({EncoderMessage::silence(4800), EncoderMessage::finish()});
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(r.signal, (messages::SignalSummary{0, 0, 0.0f}));
  EXPECT_DOUBLE_EQ(r.duration_secs, 0.1);
  EXPECT_EQ(r.timeline_samples, 4800u);
  const auto c = read_webm(path_);
  ASSERT_EQ(c.frames.size(), 6u);  // five of silence, one for the encoder's delay
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(c.frames[i].timecode, static_cast<int64_t>(20 * i));
  EXPECT_EQ(testing::played_samples(c), 4800u);

  // Leading silence puts the first samples at their true time.
  auto s = run({EncoderMessage::silence(1920), EncoderMessage::samples(sine_wave(960)),
                EncoderMessage::finish()});
  ASSERT_FALSE(s.error.has_value());
  EXPECT_EQ(s.signal->samples, 960u);
  EXPECT_EQ(s.timeline_samples, 2880u);
}

// Every frame decoded in order, the pre-skip included, each block's DiscardPadding
// trimmed from its end as a player does.
std::vector<float> decode_all(const testing::WebmContents& c) {
  int code = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &code);
  std::vector<float> out, pcm(5760);
  for (const auto& f : c.frames) {
    const int n = opus_decode_float(dec, f.data.data(), static_cast<opus_int32>(f.data.size()), pcm.data(), 5760, 0);
    if (n <= 0) continue;
    const int trimmed = std::min(n, static_cast<int>((f.discard_padding_ns * 48 + 500'000) / 1'000'000));
    out.insert(out.end(), pcm.begin(), pcm.begin() + (n - trimmed));
  }
  opus_decoder_destroy(dec);
  return out;
}

// The first sample at or after `from` above half the signal's peak.
size_t onset(const std::vector<float>& x, size_t from = 0) {
  for (size_t i = from; i < x.size(); ++i) {
    if (std::fabs(x[i]) > 0.2f) return i;
  }
  return x.size();
}

// A recording that takes over a session opens its file with the earlier recording's
// track as it was (it begins where the session began), then silence up to its own
// start; its own audio lands at its start, to the sample, and the file lasts the
// whole session.
TEST_F(PipelineTest, APrefixOpensTheFileWithTheEarlierTrackThenSilenceUpToTheStart) {
  struct Case {
    const char* name;
    std::optional<uint64_t> earlier;  // samples of speech in the earlier recording
    bool earlier_missing;             // its file is gone
    uint64_t start;                   // where this recording begins in the session
    uint64_t opens_with;              // the session samples before its own audio
  };
  const Case cases[] = {
      {"a recovery seconds later", 48000, false, 150'000, 150'000},
      {"a gap of less than two frames", 48000, false, 48000 + 1500, 48000 + 1500},
      // The earlier file's packets go in whole, each as it was: they decode to the
      // encoder's delay (312) and its 48,000 samples, the padding of their last frame
      // trimmed.
      {"the earlier track runs past the start", 48000, false, 30000, 312 + 48000},
      {"the first capture comes late (an unmute)", std::nullopt, false, 100'000, 100'000},
      {"the earlier file is gone", 48000, true, 60000, 60000},
      {"nothing before", std::nullopt, false, 0, 0},
  };
  const std::vector<float> speech = sine_wave(9600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPrefix prefix;
    prefix.start_samples = c.start;
    if (c.earlier) {
      // Quieter than its own audio, so that the onset of that is found wherever it is.
      auto e = run({EncoderMessage::samples(sine_wave(*c.earlier, 0.1)), EncoderMessage::finish()});
      ASSERT_FALSE(e.error.has_value());
      prefix.earlier = c.earlier_missing ? dir_ / "gone.webm" : path_;
      prefix.earlier_signal = messages::SignalSummary{1000, 900, 0.1f};
    }
    auto r = run({EncoderMessage::prefix([prefix](const PrefixPause&) { return prefix; }), EncoderMessage::samples(speech),
                  EncoderMessage::finish()});
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    EXPECT_EQ(r.timeline_samples, c.opens_with + speech.size());
    EXPECT_EQ(r.prefix_samples, c.opens_with);
    EXPECT_DOUBLE_EQ(r.duration_secs, static_cast<double>(c.opens_with + speech.size()) / 48000.0);
    ASSERT_TRUE(r.signal.has_value());
    EXPECT_EQ(r.signal->samples, speech.size() + (c.earlier && !c.earlier_missing ? 1000 : 0))
        << "its own audio and what the earlier track held";

    const auto contents = read_webm(path_);
    ASSERT_TRUE(contents.parsed) << contents.error;
    // Each block where the decoder puts it: after what the blocks before it decode to,
    // their DiscardPadding trimmed.
    uint64_t at = 0;
    for (size_t i = 0; i < contents.frames.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(contents.frames[i].timecode), at / 48.0, 1.0) << "frame " << i;
      at += 960 - static_cast<uint64_t>((contents.frames[i].discard_padding_ns * 48 + 500'000) / 1'000'000);
    }
    const std::vector<float> pcm = decode_all(contents);
    constexpr size_t kPreSkip = 312;
    EXPECT_NEAR(static_cast<double>(onset(pcm)), static_cast<double>(kPreSkip + c.opens_with), 12.0)
        << "its own audio at its start";
    if (c.earlier && !c.earlier_missing) {
      // The earlier track first, where it was.
      double energy = 0;
      for (size_t i = kPreSkip; i < kPreSkip + 24000; ++i) energy += double(pcm[i]) * pcm[i];
      EXPECT_NEAR(std::sqrt(energy / 24000), 0.1 / std::sqrt(2.0), 0.01);
    }
    EXPECT_GE(pcm.size(), c.opens_with + speech.size());
    EXPECT_LT(pcm.size(), kPreSkip + c.opens_with + speech.size() + 2 * 960);
  }
}

// The copied track leaves the decoder in its own state, not in the fresh one that
// this recording's encoder assumes. Its own audio must still decode as it was sent
// when it follows the copied track closely (a takeover, where the earlier recording
// ran up to or past this one's start), through a single decoder as a player has.
TEST_F(PipelineTest, OwnAudioRightAfterTheCopiedTrackDecodesAsSent) {
  struct Case {
    const char* name;
    uint64_t start;  // where this recording begins in the session
  };
  // The earlier track below decodes to the encoder's delay (312) and its 48,000
  // samples.
  constexpr uint64_t kCopied = 312 + 48000;
  const Case cases[] = {
      {"the earlier track runs past the start", 30000},
      {"it begins where the copied track ends", kCopied},
      {"a gap of less than a frame", kCopied + 40},
      {"a gap of less than two frames", kCopied + 1500},
      {"seconds later", 150'000},
  };
  auto e = run({EncoderMessage::samples(sine_wave(48000, 0.1)), EncoderMessage::finish()});
  ASSERT_FALSE(e.error.has_value());
  const std::filesystem::path earlier = path_;
  constexpr float kAmplitude = 0.3f;
  const std::vector<float> speech = sine_wave(24000, kAmplitude);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPrefix prefix;
    prefix.start_samples = c.start;
    prefix.earlier = earlier;
    auto r = run({EncoderMessage::prefix([prefix](const PrefixPause&) { return prefix; }), EncoderMessage::samples(speech),
                  EncoderMessage::finish()});
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    const auto contents = read_webm(path_);
    ASSERT_TRUE(contents.parsed) << contents.error;
    const std::vector<float> pcm = decode_all(contents);
    constexpr size_t kPreSkip = 312;
    const size_t own = kPreSkip + r.prefix_samples;
    ASSERT_GE(pcm.size(), own + speech.size());
    // From its onset on, the tone keeps its level: no burst where the two streams join.
    float peak = 0;
    for (size_t i = own; i < own + speech.size(); ++i) peak = std::max(peak, std::fabs(pcm[i]));
    EXPECT_LT(peak, 1.15f * kAmplitude) << "own audio from sample " << own;
  }
}

// A takeover that starts right where the earlier recording ended. The copied packets
// keep their DiscardPadding, so the padding of the earlier track's last frame is
// trimmed as it was there; they still decode past its end by the codec's delay, and
// so past this recording's start. The digital silence that leads its own audio (from
// its start until its device's first sound) gives way to that, and its sound lands
// where it was captured; a sound is never dropped, at most left late when the silence
// before it is shorter.
TEST_F(PipelineTest, ACopiedTrackThatDecodesPastTheStartGivesWayToTheLeadingSilence) {
  struct Case {
    const char* name;
    uint64_t start;  // where this recording begins in the session
    size_t lead;     // digital silence before its own sound
    uint64_t onset;  // where that sound belongs in the session
  };
  // The earlier recording lasted 48,000 samples; its packets decode to 312 more (the
  // codec's delay).
  const Case cases[] = {
      {"right where the earlier one ended", 48000, 2400, 48000 + 2400},
      {"a moment after it", 48500, 2400, 48500 + 2400},
      {"the earlier track runs past the start", 30000, 2400, 48000 + 2400},
      {"a lead shorter than what the packets add", 48000, 200, 48000 + 312},
      {"seconds later", 150'000, 2400, 150'000 + 2400},
  };
  auto e = run({EncoderMessage::samples(sine_wave(48000, 0.1)), EncoderMessage::finish()});
  ASSERT_FALSE(e.error.has_value());
  ASSERT_EQ(e.timeline_samples, 48000u);
  const std::filesystem::path earlier = path_;
  // A sound whose first sample is not silence.
  std::vector<float> speech = sine_wave(9601);
  speech.erase(speech.begin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPrefix prefix;
    prefix.start_samples = c.start;
    prefix.earlier = earlier;
    prefix.earlier_samples = e.timeline_samples;
    std::vector<float> own(c.lead, 0.0f);
    own.insert(own.end(), speech.begin(), speech.end());
    auto r = run({EncoderMessage::prefix([prefix](const PrefixPause&) { return prefix; }), EncoderMessage::samples(own),
                  EncoderMessage::finish()});
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    EXPECT_EQ(r.timeline_samples, c.onset + speech.size()) << "the file ends where the recording did";
    const auto contents = read_webm(path_);
    ASSERT_TRUE(contents.parsed) << contents.error;
    const std::vector<float> pcm = decode_all(contents);
    constexpr size_t kPreSkip = 312;
    EXPECT_NEAR(static_cast<double>(onset(pcm, kPreSkip + 48000)), static_cast<double>(kPreSkip + c.onset), 12.0)
        << "its sound where it was captured";
    ASSERT_GE(pcm.size(), kPreSkip + c.onset + speech.size());
    double energy = 0;
    for (size_t i = kPreSkip + c.onset; i < kPreSkip + c.onset + speech.size(); ++i) energy += double(pcm[i]) * pcm[i];
    EXPECT_NEAR(std::sqrt(energy / speech.size()), 0.4 / std::sqrt(2.0), 0.03) << "all of its sound";
  }
}

// A takeover whose file ends with the copied track (picked away again before any
// audio of its own came, or only digital silence that gave way to that track): the
// length it states is what its file decodes to, not the codec's delay more, and the
// next pick's sound still lands where it was captured.
TEST_F(PipelineTest, ATakeoverWithoutOwnAudioStatesTheLengthItsFileDecodesTo) {
  struct Case {
    const char* name;
    size_t own;  // digital silence that came as its own audio
  };
  const Case cases[] = {
      {"picked away before any audio of its own", 0},
      {"only silence shorter than what the packets add", 200},
  };
  auto a = run({EncoderMessage::samples(sine_wave(48000, 0.1)), EncoderMessage::finish()});
  ASSERT_FALSE(a.error.has_value());
  const std::filesystem::path first = path_;
  constexpr size_t kPreSkip = 312;
  std::vector<float> speech = sine_wave(9601);
  speech.erase(speech.begin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPrefix prefix;
    prefix.start_samples = 48000;
    prefix.earlier = first;
    prefix.earlier_samples = a.timeline_samples;
    std::vector<EncoderMessage> messages{EncoderMessage::prefix([prefix](const PrefixPause&) { return prefix; })};
    if (c.own > 0) messages.push_back(EncoderMessage::samples(std::vector<float>(c.own, 0.0f)));
    messages.push_back(EncoderMessage::finish());
    auto b = run(messages);
    ASSERT_FALSE(b.error.has_value()) << *b.error;
    const auto contents = read_webm(path_);
    ASSERT_TRUE(contents.parsed) << contents.error;
    const size_t decoded = decode_all(contents).size() - kPreSkip;
    EXPECT_EQ(b.timeline_samples, decoded) << "what a player decodes";
    EXPECT_DOUBLE_EQ(b.duration_secs, static_cast<double>(decoded) / 48000.0);

    // The next pick, where this one ended: a moment of digital silence, then sound.
    const uint64_t start = 48000 + c.own;
    prefix.start_samples = start;
    prefix.earlier = path_;
    prefix.earlier_samples = b.timeline_samples;
    std::vector<float> own(2400, 0.0f);
    own.insert(own.end(), speech.begin(), speech.end());
    auto next = run({EncoderMessage::prefix([prefix](const PrefixPause&) { return prefix; }), EncoderMessage::samples(own),
                     EncoderMessage::finish()});
    ASSERT_FALSE(next.error.has_value()) << *next.error;
    const auto after = read_webm(path_);
    ASSERT_TRUE(after.parsed) << after.error;
    const std::vector<float> pcm = decode_all(after);
    EXPECT_NEAR(static_cast<double>(onset(pcm, kPreSkip + 48000)), static_cast<double>(kPreSkip + start + 2400), 12.0)
        << "the next pick's sound where it was captured";
    EXPECT_EQ(next.timeline_samples, pcm.size() - kPreSkip);
  }
}

// A prefix that waits (for an earlier recording still being finished) lets the
// encoder take in the recording's own audio meanwhile, more than its pool holds, so
// the capture never waits; that audio then follows the prefix in order.
TEST_F(PipelineTest, AWaitingPrefixTakesInTheRecordingsAudioMeanwhile) {
  auto p = spawn("waiting-prefix.webm");
  std::shared_ptr<SampleBlockPool> pool = p.block_pool();
  ASSERT_TRUE(pool);
  std::atomic<bool> sent_all{false};
  bool sent_while_waiting = false;
  TrackPrefix prefix;
  prefix.start_samples = 4800;
  // It waits until everything has been sent (20 s at most, so that a fault fails
  // rather than hangs).
  ASSERT_TRUE(p.send(EncoderMessage::prefix([&, prefix](const PrefixPause& pause) {
    for (int i = 0; i < 4000 && !sent_all.load(); ++i) EXPECT_TRUE(pause());
    sent_while_waiting = sent_all.load();
    return prefix;
  })));
  const std::vector<float> tone = sine_wave(2 * pool->blocks() * pool->block_samples());
  std::thread producer([&] {
    EXPECT_TRUE(p.send_samples(tone));
    EXPECT_TRUE(p.send(EncoderMessage::silence(9600)));
    EXPECT_TRUE(p.send_samples(tone));
    sent_all = true;
  });
  producer.join();
  auto r = stop_encoder_pipeline(p);
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_TRUE(sent_while_waiting) << "the producer waited for the prefix";
  EXPECT_EQ(r.prefix_samples, 4800u);
  EXPECT_EQ(r.timeline_samples, 4800 + 2 * tone.size() + 9600);

  const auto contents = read_webm(path_);
  ASSERT_TRUE(contents.parsed) << contents.error;
  const std::vector<float> pcm = decode_all(contents);
  constexpr size_t kPreSkip = 312;
  EXPECT_NEAR(static_cast<double>(onset(pcm)), static_cast<double>(kPreSkip + 4800), 12.0);
  // The silence between the two tones, where it was sent.
  const size_t quiet = kPreSkip + 4800 + tone.size() + 2400;
  double energy = 0;
  for (size_t i = quiet; i < quiet + 4800; ++i) energy += double(pcm[i]) * pcm[i];
  EXPECT_LT(std::sqrt(energy / 4800), 0.01);
}

// An abort while the prefix waits ends the wait at once: a recording that is being
// deleted does not wait for an earlier one to be finished.
TEST_F(PipelineTest, AnAbortEndsAWaitingPrefix) {
  auto p = spawn("abort-waiting.webm");
  std::atomic<bool> abort_sent{false};
  int looks_after_abort = 0;
  bool told = false;
  ASSERT_TRUE(p.send(EncoderMessage::prefix([&](const PrefixPause& pause) {
    for (int i = 0; i < 4000; ++i) {  // 20 s at most
      const bool sent = abort_sent.load();
      if (!pause()) {
        told = true;
        break;
      }
      if (sent) ++looks_after_abort;
    }
    return TrackPrefix{};
  })));
  ASSERT_TRUE(p.send(EncoderMessage::samples(sine_wave(960))));
  abort_sent = true;
  ASSERT_TRUE(p.send(EncoderMessage::abort()));
  auto r = stop_encoder_pipeline(p);
  EXPECT_TRUE(told);
  // The abort is the next message after the samples: at most the look that took the
  // samples comes after it was sent.
  EXPECT_LE(looks_after_abort, 1);
  EXPECT_EQ(r.timeline_samples, 0u) << "an aborted recording encodes nothing";
}

TEST_F(PipelineTest, APrefixIsTakenOnlyBeforeTheRecordingsOwnAudio) {
  TrackPrefix prefix;
  prefix.start_samples = 48000;
  auto r = run({EncoderMessage::samples(sine_wave(960)), EncoderMessage::prefix([prefix](const PrefixPause&) { return prefix; }),
                EncoderMessage::finish()});
  EXPECT_EQ(r.timeline_samples, 960u);
  EXPECT_EQ(r.prefix_samples, 0u);
}

TEST_F(PipelineTest, SignalStatisticsTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> block;
    messages::SignalSummary expected;
  };
  const Case cases[] = {
      {"negative zero is zero", {-0.0f, 0.0f, -0.0f}, {3, 0, 0.0f}},
      {"NaN counts as non-zero but not in the peak", {nan, 0.25f, -0.5f}, {3, 3, 0.5f}},
      {"infinity is not a peak", {inf, -0.125f}, {2, 2, 0.125f}},
      {"peak is an absolute value", {0.5f, -0.75f, 0.0f}, {3, 2, 0.75f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({EncoderMessage::samples(c.block), EncoderMessage::finish()});
    ASSERT_TRUE(r.signal.has_value());
    EXPECT_EQ(*r.signal, c.expected);
  }
}

TEST_F(PipelineTest, BudgetTruncatesAndDropsEverythingLater) {
  EncoderTestHooks hooks;
  hooks.budget_samples = 4800;  // 0.1 s
  auto r = run({EncoderMessage::samples(sine_wave(3000)), EncoderMessage::samples(sine_wave(3000)),
                EncoderMessage::samples(sine_wave(100)), EncoderMessage::silence(500),
                EncoderMessage::finish()},
               hooks);
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.timeline_samples, 4800u);
  EXPECT_DOUBLE_EQ(r.duration_secs, 0.1);
  EXPECT_EQ(r.signal->samples, 4800u);
  EXPECT_EQ(testing::played_samples(read_webm(path_)), 4800u);

  // Silence is held to the budget too.
  auto s = run({EncoderMessage::silence(5000), EncoderMessage::finish()}, hooks);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.timeline_samples, 4800u);
  EXPECT_EQ(s.signal->samples, 0u);

  // Exactly at the budget nothing is truncated.
  auto e = run({EncoderMessage::samples(sine_wave(4800)), EncoderMessage::finish()}, hooks);
  EXPECT_FALSE(e.truncated);
  EXPECT_EQ(e.timeline_samples, 4800u);
}

TEST_F(PipelineTest, DefaultBudgetIsThreeHours) {
  EXPECT_EQ(kMaxRecordingSeconds * 48000, 518'400'000u);
}

TEST_F(PipelineTest, OutputSizeWarningIsPrintedOnce) {
  EncoderTestHooks hooks;
  hooks.warning_bytes = 1;  // exceeded by the first packet; later ones stay quiet
  ::testing::internal::CaptureStderr();
  auto r = run({EncoderMessage::samples(sine_wave(960)), EncoderMessage::samples(sine_wave(960 * 5)),
                EncoderMessage::finish()},
               hooks);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.error.has_value());
  const std::regex once(R"(Warning: encoder output exceeds 500MB \(\d+ bytes\)\n)");
  EXPECT_TRUE(std::regex_match(err, once)) << err;
}

TEST_F(PipelineTest, FailedFrameLeavesAGapInsteadOfShiftingLaterAudio) {
  EncoderTestHooks hooks;
  hooks.fail_frame = [](uint64_t index) { return index == 1; };
  ::testing::internal::CaptureStderr();
  auto r = run({EncoderMessage::samples(sine_wave(960 * 3 + 500)), EncoderMessage::finish()}, hooks);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(err, "Opus encode error: Opus encode: opus_encode_float: internal error\n");
  EXPECT_EQ(r.timeline_samples, 960u * 3 + 500);

  const auto c = read_webm(path_);
  ASSERT_TRUE(c.parsed);
  ASSERT_EQ(c.frames.size(), 3u);
  // Frames 0, 2 and 3 (the flushed one, with room for the encoder's delay) keep
  // their own times.
  EXPECT_EQ(c.frames[0].timecode, 0);
  EXPECT_EQ(c.frames[1].timecode, 40);
  EXPECT_EQ(c.frames[2].timecode, 60);
  for (size_t i = 1; i < c.frames.size(); ++i) EXPECT_GT(c.frames[i].timecode, c.frames[i - 1].timecode);
  EXPECT_EQ(c.frames[2].discard_padding_ns, 3'083'333);  // 3,840 - 312 - 3,380 samples
  // The duration covers the whole timeline (70.4 ms), gap included.
  ASSERT_TRUE(c.duration.has_value());
  EXPECT_DOUBLE_EQ(*c.duration, 70.0);
}

TEST_F(PipelineTest, FailedFlushFrameStillCountsInTheDuration) {
  EncoderTestHooks hooks;
  hooks.fail_frame = [](uint64_t index) { return index == 1; };
  ::testing::internal::CaptureStderr();
  auto r = run({EncoderMessage::samples(sine_wave(1000)), EncoderMessage::finish()}, hooks);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Opus flush encode error: Opus encode: opus_encode_float: internal error\n");
  ASSERT_FALSE(r.error.has_value());
  const auto c = read_webm(path_);
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0].discard_padding_ns, 0);  // the trimming belonged to the lost packet
  EXPECT_DOUBLE_EQ(c.duration.value_or(0), 20.0);  // 1,000 samples
}

// No packet reaches the muxer when every frame fails to encode: the file is finalized
// like one without audio instead of failing.
TEST_F(PipelineTest, EveryFrameFailingStillLeavesAReadableFile) {
  EncoderTestHooks hooks;
  hooks.fail_frame = [](uint64_t) { return true; };
  ::testing::internal::CaptureStderr();
  auto r = run({EncoderMessage::samples(sine_wave(1000)), EncoderMessage::finish()}, hooks);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(r.bytes_written, testing::file_size(path_));
  const auto c = read_webm(path_);
  ASSERT_TRUE(c.parsed) << c.error;
  EXPECT_TRUE(c.frames.empty());
  EXPECT_FALSE(c.duration.has_value());  // finalized as a recording without packets
}

// The disk fills five seconds into a recording and stays full: the track still
// finishes, its file holds what was recorded until the frames found no room (the room
// kept ahead takes some seconds more), and the length the track reports and its file
// states is that of the audio it holds, which the read-back confirms; a length that
// counted the frames refused at the end would fail that check, and the tutor's whole
// track with it.
TEST_F(PipelineTest, ADiskThatFillsDuringTheRecordingKeepsTheAudioBeforeIt) {
  // Frame indexes at which the disk fills, and at which the room comes back (0: never).
  struct Case {
    const char* name;
    uint64_t fill_at, free_at;
  };
  for (const Case& t : {Case{"the disk stays full", 250, 0}, Case{"room comes back before the end", 250, 2500}}) {
    SCOPED_TRACE(t.name);
    vr::testing_support::SmallDisk disk(1024);
    VR_REQUIRE_SMALL_DISK(disk);
    const auto path = disk / "track.webm";
    EncoderTestHooks hooks;
    bool filled = false;
    hooks.fail_frame = [&](uint64_t index) {
      if (index == t.fill_at) filled = disk.fill();
      if (index == t.free_at) disk.free_filler();
      return false;
    };
    ::testing::internal::CaptureStderr();
    auto p = spawn_encoder_pipeline(EncoderConfig{}, create_new(path), path, default_spawner(), std::move(hooks));
    if (!p.ok()) ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p.ok()) << p.error();
    const auto tone = sine_wave(48000 * 60);
    ASSERT_TRUE(p->send(EncoderMessage::samples(tone)));
    ASSERT_TRUE(p->send(EncoderMessage::finish()));
    auto r = stop_encoder_pipeline(*p);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(filled);
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    EXPECT_EQ(r.bytes_written, testing::file_size(path));
    EXPECT_NE(err.find("WebM add_frame error: WebM add_frame: Unknown\n"), std::string::npos);

    // The track ends where the disk first had no room: no hole, which players close up
    // and so move everything after it early.
    const auto c = read_webm(path);
    ASSERT_TRUE(c.parsed) << c.error;
    ASSERT_GT(c.frames.size(), 250u);
    ASSERT_LT(c.frames.size(), 2500u);
    for (size_t i = 0; i < c.frames.size(); ++i) ASSERT_EQ(c.frames[i].timecode, static_cast<int64_t>(20 * i));
    // What the frames hold: 20 ms each, less the encoder's delay at the start.
    const double held = c.frames.size() * 0.02 - 312.0 / 48000;
    std::printf("%zu frames (%.3f s) of %.0f s recorded; the track reports %.3f s\n", c.frames.size(), held,
                tone.size() / 48000.0, r.duration_secs);
    EXPECT_NEAR(r.duration_secs, held, 0.02);
    EXPECT_EQ(r.timeline_samples, static_cast<uint64_t>(std::llround(r.duration_secs * 48000)));
    EXPECT_NEAR(c.duration.value_or(0) / 1000, held, 0.02);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    SystemMonotonicClock clock;
    const auto probe = probe_artifact_handle(fd, clock.now() + std::chrono::seconds(30), clock);
    ASSERT_EQ(probe.kind, messages::ProbeResult::Kind::kValid) << probe.detail;
    EXPECT_NEAR(probe.duration_secs, r.duration_secs, 0.02);
  }
}

// A takeover whose disk fills while it copies the earlier recording in: the file ends
// where the copy was cut, and the track states the length it decodes to, not the rest
// of the copy, the silence up to its start and its own audio, none of which it holds.
TEST_F(PipelineTest, ATakeoverWhoseDiskFillsDuringTheCopyStatesWhatItHolds) {
  vr::testing_support::SmallDisk disk(1024);
  VR_REQUIRE_SMALL_DISK(disk);
  auto a = run({EncoderMessage::samples(sine_wave(48000 * 60, 0.3)), EncoderMessage::finish()});
  ASSERT_FALSE(a.error.has_value());
  const uint64_t earlier_bytes = testing::file_size(path_);
  TrackPrefix prefix;
  prefix.start_samples = 48000 * 61;
  prefix.earlier = path_;
  prefix.earlier_samples = a.timeline_samples;
  // Room for about half of the earlier track, with the room the writer keeps behind it.
  ASSERT_TRUE(disk.fill(earlier_bytes / 2 + 128 * 1024));
  const auto path = disk / "takeover.webm";
  ::testing::internal::CaptureStderr();
  auto p = spawn_encoder_pipeline(EncoderConfig{}, create_new(path), path);
  if (!p.ok()) ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE(p->send(EncoderMessage::prefix([prefix](const PrefixPause&) { return prefix; })));
  ASSERT_TRUE(p->send(EncoderMessage::samples(sine_wave(48000 * 2))));
  ASSERT_TRUE(p->send(EncoderMessage::finish()));
  auto r = stop_encoder_pipeline(*p);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_NE(err.find("Earlier recording joined in part"), std::string::npos) << err;

  const auto c = read_webm(path);
  ASSERT_TRUE(c.parsed) << c.error;
  const std::vector<float> pcm = decode_all(c);
  const size_t decoded = pcm.size() - 312;
  std::printf("%zu frames, %zu samples decoded; the track states %llu\n", c.frames.size(), decoded,
              static_cast<unsigned long long>(r.timeline_samples));
  ASSERT_GT(decoded, 48000u * 10) << "the copy went in up to where the disk filled";
  ASSERT_LT(decoded, 48000u * 50);
  EXPECT_EQ(r.timeline_samples, decoded);
  EXPECT_NEAR(c.duration.value_or(0) / 1000, decoded / 48000.0, 0.002);
}

TEST_F(PipelineTest, AbortLeavesThePartialFileAndReportsOnlyThePath) {
  auto p = spawn("abort.webm");
  ASSERT_TRUE(p.send(EncoderMessage::samples(sine_wave(4800))));
  ASSERT_TRUE(p.send(EncoderMessage::abort()));
  (void)p.send(EncoderMessage::samples(sine_wave(4800)));  // dropped: the thread never reads past Abort
  auto r = stop_encoder_pipeline(p);
  PipelineResult expected;
  expected.path = path_.string();
  EXPECT_EQ(r, expected);
  ASSERT_TRUE(std::filesystem::exists(path_));
  const auto c = read_webm(path_);
  // Written so far, but never finalized: not the real duration.
  EXPECT_EQ(c.tracks.size(), 1u);
  EXPECT_NE(c.duration, std::optional<double>(100.0));
}

TEST_F(PipelineTest, ReleasingTheLastSenderFinalizesLikeFinish) {
  auto p = spawn("closed.webm");
  ASSERT_TRUE(p.send(EncoderMessage::samples(sine_wave(1000))));
  auto r = stop_encoder_pipeline(p);  // no Finish: the channel closes
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(r.timeline_samples, 1000u);
  EXPECT_EQ(r.bytes_written, testing::file_size(path_));
  EXPECT_EQ(testing::played_samples(read_webm(path_)), 1000u);
}

TEST_F(PipelineTest, DroppedPipelineFinalizesOnItsDetachedThread) {
  LatchSpawner spawner;
  {
    auto p = spawn("dropped.webm", {}, spawner);
    ASSERT_TRUE(p.send(EncoderMessage::samples(sine_wave(1000))));
    EXPECT_EQ(p.retained_handle().share_count(), 1);
    drop_encoder_pipeline(std::move(p));
  }
  spawner.wait();
  const auto c = read_webm(path_);
  ASSERT_TRUE(c.parsed) << c.error;
  EXPECT_EQ(c.frames.size(), 2u);
  EXPECT_EQ(testing::played_samples(c), 1000u);
}

TEST(SampleBlockPoolTest, ProducersWaitForAFreeBufferUntilThePoolCloses) {
  SampleBlockPool pool(2, 16);
  auto a = pool.acquire();
  auto b = pool.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_GE(a->capacity(), 16u);
  EXPECT_FALSE(pool.try_acquire().has_value());
  // A waiting producer gets the first buffer given back.
  auto waiter = std::async(std::launch::async, [&] { return pool.acquire(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  a->assign(16, 1.0f);
  pool.give_back(std::move(*a));
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // A buffer too small for the pool is not kept.
  pool.give_back(std::vector<float>(4));
  EXPECT_FALSE(pool.try_acquire().has_value());
  // Closing wakes a waiter with nothing.
  auto late = std::async(std::launch::async, [&] { return pool.acquire(); });
  pool.close();
  EXPECT_FALSE(late.get().has_value());
  pool.give_back(std::move(*b));
  EXPECT_FALSE(pool.try_acquire().has_value());
}

TEST_F(PipelineTest, PooledSamplesAreEncodedInOrderAndRefusedOnceTheThreadEnds) {
  auto p = spawn("pooled.webm");
  auto clone = clone_encoder_sender(p);
  ASSERT_TRUE(clone.has_value());
  std::shared_ptr<SampleBlockPool> pool = p.block_pool();
  ASSERT_TRUE(pool);
  // More than the whole pool holds, in one call: sent in buffer-sized pieces.
  const std::vector<float> long_tone = sine_wave(pool->blocks() * pool->block_samples() + 1234);
  ASSERT_TRUE(send_pooled(*clone, *pool, long_tone));
  ASSERT_TRUE(p.send(EncoderMessage::finish()));
  auto r = stop_encoder_pipeline(p);
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(r.timeline_samples, long_tone.size());
  EXPECT_EQ(r.signal->samples, long_tone.size());
  // The thread has ended: a producer is refused instead of waiting for a buffer.
  EXPECT_FALSE(send_pooled(*clone, *pool, long_tone));
}

TEST_F(PipelineTest, ClonedSenderKeepsTheThreadReceiving) {
  auto p = spawn("clone.webm");
  auto clone = clone_encoder_sender(p);
  ASSERT_TRUE(clone.has_value());
  std::thread other([s = *clone]() mutable {
    for (int i = 0; i < 10; ++i) s.send(EncoderMessage::samples(sine_wave(480)));
  });
  other.join();
  clone.reset();
  ASSERT_TRUE(p.send(EncoderMessage::finish()));
  auto r = stop_encoder_pipeline(p);
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.timeline_samples, 4800u);
  EXPECT_FALSE(clone_encoder_sender(p).has_value());
  EXPECT_FALSE(p.send(EncoderMessage::finish()));
}

TEST_F(PipelineTest, SecondStopAndPanickedThread) {
  auto p = spawn("twice.webm");
  auto first = stop_encoder_pipeline(p);
  EXPECT_FALSE(first.error.has_value());
  EXPECT_EQ(stop_encoder_pipeline(p), PipelineResult::failure("Pipeline already stopped"));

  EncoderTestHooks hooks;
  hooks.fail_frame = [](uint64_t) -> bool { fatal("encoder state broken"); };
  ::testing::internal::CaptureStderr();
  auto q = spawn("panic.webm", hooks);
  q.send(EncoderMessage::samples(sine_wave(960)));
  auto r = stop_encoder_pipeline(q);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, PipelineResult::failure("Encoder thread panicked"));
  EXPECT_NE(err.find("encoder state broken"), std::string::npos) << err;
}

TEST_F(PipelineTest, SpawnFailures) {
  // Invalid settings: the descriptor is closed, the file stays, no thread.
  {
    RecordingSpawner spawner;
    const auto path = dir_ / "bad-config.webm";
    UniqueFd fd = create_new(path);
    const int raw = fd.get();
    EncoderConfig config;
    config.sample_rate = 44100;
    auto p = spawn_encoder_pipeline(config, std::move(fd), path, spawner);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "Only 48000 Hz supported, got 44100");
    EXPECT_FALSE(testing::fd_is_open(raw));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(spawner.names().empty());
  }
  // A descriptor that cannot be duplicated.
  {
    auto p = spawn_encoder_pipeline(EncoderConfig{}, UniqueFd(), dir_ / "none.webm");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "failed to retain artifact identity: Bad file descriptor (os error 9)");
  }
  // The thread cannot start: the file is removed.
  {
    RecordingSpawner spawner;
    spawner.fail_next(kEncoderThreadName, "Resource temporarily unavailable (os error 11)");
    const auto path = dir_ / "nothread.webm";
    UniqueFd fd = create_new(path);
    const int raw = fd.get();
    auto p = spawn_encoder_pipeline(EncoderConfig{}, std::move(fd), path, spawner);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(),
              "failed to spawn encoder worker thread: Resource temporarily unavailable (os error 11)");
    EXPECT_FALSE(testing::fd_is_open(raw));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(PipelineTest, ThreadIsNamedMicEncoder) {
  RecordingSpawner spawner;
  auto name = std::make_shared<std::string>();
  EncoderTestHooks hooks;
  hooks.fail_frame = [name](uint64_t) {
    *name = current_thread_name();
    return false;
  };
  auto p = spawn("named.webm", hooks, spawner);
  ASSERT_TRUE(p.send(EncoderMessage::samples(sine_wave(960))));
  auto r = stop_encoder_pipeline(p);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(spawner.names(), std::vector<std::string>{"mic-encoder"});
  EXPECT_EQ(*name, "mic-encoder");
}

TEST_F(PipelineTest, FinalizeFailureReportsPacketBytes) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  // Capture before the thread starts: it may write its lines at any moment after that.
  ::testing::internal::CaptureStderr();
  auto p = spawn_encoder_pipeline(EncoderConfig{}, std::move(full), "/dev/full");
  if (!p.ok()) ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE(p->send(EncoderMessage::samples(sine_wave(1000))));
  ASSERT_TRUE(p->send(EncoderMessage::finish()));
  auto r = stop_encoder_pipeline(*p);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error, std::optional<std::string>("WebM finalize: WebM finalize failed"));
  EXPECT_GT(r.bytes_written, 2u);  // two packets' worth
  EXPECT_LT(r.bytes_written, 2u * 4000);
  ASSERT_TRUE(r.signal.has_value());
  EXPECT_EQ(r.timeline_samples, 1000u);
  EXPECT_EQ(err,
            "WebM add_frame error: WebM add_frame: Unknown\n"
            "WebM add_frame (flush) error: WebM add_frame: Unknown\n");
}

TEST_F(PipelineTest, RetainedHandlePinsTheWrittenFile) {
  auto p = spawn("pinned.webm");
  struct stat by_path {};
  ASSERT_EQ(::stat(path_.c_str(), &by_path), 0);
  {
    auto guard = p.retained_handle().lock();
    ASSERT_TRUE(guard->has_value());
    struct stat by_handle {};
    ASSERT_EQ(::fstat((*guard)->get(), &by_handle), 0);
    EXPECT_EQ(by_handle.st_ino, by_path.st_ino);
    EXPECT_EQ(by_handle.st_dev, by_path.st_dev);
  }
  RetainedArtifactHandle share = p.retained_handle();
  EXPECT_EQ(share.share_count(), 2);
  auto r = stop_encoder_pipeline(p);
  EXPECT_FALSE(r.error.has_value());
  // The probe's share still reads the finished file.
  auto guard = share.lock();
  auto len = read_artifact_file_len(&**guard, "/nonexistent");
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, r.bytes_written);
}

TEST_F(PipelineTest, RecordingSinkFinishAndAbort) {
  // finish, then finish again.
  {
    auto p = spawn("sink-finish.webm");
    ArtifactIdentity id{path_, ArtifactFingerprint{"dev:ino"}};
    auto sink = make_recording_sink(std::move(p), id);
    EXPECT_EQ(sink->copy_artifact_path(), path_.string());
    EXPECT_EQ(sink->copy_artifact_identity(), id);
    auto r = sink->finish();
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.path, path_.string());
    EXPECT_EQ(r.bytes_written, testing::file_size(path_));
    EXPECT_FALSE(sink->copy_artifact_identity().has_value());
    EXPECT_EQ(sink->finish(), PipelineResult::failure("pipeline already consumed"));
  }
  // abort returns the identity; the file is neither finalized nor deleted.
  {
    auto p = spawn("sink-abort.webm");
    ASSERT_TRUE(p.send(EncoderMessage::samples(sine_wave(4800))));
    ArtifactIdentity id{path_, std::nullopt};
    auto sink = make_recording_sink(std::move(p), id);
    EXPECT_EQ(sink->abort(), id);
    EXPECT_TRUE(std::filesystem::exists(path_));
    EXPECT_EQ(sink->abort(), id);
    PipelineResult consumed = PipelineResult::failure("pipeline already consumed");
    consumed.path = path_.string();
    EXPECT_EQ(sink->finish(), consumed);
  }
  // A sink without identity.
  {
    auto sink = make_recording_sink(spawn("sink-none.webm"), std::nullopt);
    EXPECT_FALSE(sink->copy_artifact_path().has_value());
    EXPECT_FALSE(sink->finish().error.has_value());
  }
}

TEST(PathTextTest, InvalidUtf8IsReplaced) {
  EXPECT_EQ(path_text_lossy("/tmp/ok-\xC3\xA9.webm"), "/tmp/ok-\xC3\xA9.webm");
  EXPECT_EQ(path_text_lossy("/tmp/\xFF.webm"), "/tmp/\xEF\xBF\xBD.webm");
  EXPECT_EQ(path_text_lossy("/tmp/\xC3"), "/tmp/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vr::encoder
