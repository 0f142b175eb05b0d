/*
 * Checks the conversion of interleaved float audio to 48 kHz mono, both in one call with
 * normalize_to_48k_mono and block by block with StreamNormalizer. Most tests build a tone with
 * sine, run it through one or both forms, and compare the result with a rounded-up length, an
 * ideal 48 kHz tone or the other form's output. A stream is created, pushed to and then finished,
 * and the finish hands over samples the converter still holds. After a finish the stream refuses
 * more work, while a restart leaves it ready for new input.
 */
#include "encoder/normalize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace vr::encoder {
namespace {

// Writes the same value to each channel of a frame, so folding to mono gives back the plain tone
// whether the fold averages the channels or keeps one of them. The phase is zero at frame 0, which
// the comparisons with the ideal tone rely on.
std::vector<float> sine(uint32_t rate, double freq, size_t frames, uint16_t channels = 1,
                        double amplitude = 0.5) {
  std::vector<float> out(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate));
    for (uint16_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

// Streams `input` through a normalizer in blocks of `block_frames` frames.
std::vector<float> stream_through(uint32_t rate, uint16_t channels, const std::vector<float>& input,
                                  size_t block_frames) {
  auto n = StreamNormalizer::create(rate, channels);
  EXPECT_TRUE(n.ok()) << n.error();
  std::vector<float> out;
  // A step is a whole number of frames, so a block boundary never splits a frame; an incomplete
  // frame can come only at the very end of the input.
  const size_t step = block_frames * channels;
  for (size_t off = 0; off < input.size(); off += step) {
    const size_t len = std::min(step, input.size() - off);
    auto part = n->push(std::span<const float>(input).subspan(off, len));
    EXPECT_TRUE(part.ok()) << part.error();
    out.insert(out.end(), part->begin(), part->end());
  }
  // The converter holds back part of its output until it knows that no more input follows. Without
  // this tail the stream would come out shorter than ceil_len.
  auto tail = n->finish();
  EXPECT_TRUE(tail.ok()) << tail.error();
  out.insert(out.end(), tail->begin(), tail->end());
  // The normalizer's own count must include the tail, so it is compared only after finish.
  EXPECT_EQ(n->output_samples(), out.size());
  return out;
}

// Rounds up in integers: 1 frame at 44100 Hz gives (48000 + 44099) / 44100 = 2, and 0 frames give
// 0.
uint64_t ceil_len(uint64_t frames, uint32_t rate) { return (frames * 48000 + rate - 1) / rate; }

// Largest difference from the ideal 48 kHz sine, ignoring `skip` samples at each end.
double max_error_against_ideal(const std::vector<float>& out, double freq, double amplitude,
                               size_t skip) {
  double worst = 0;
  // Adding skip to i, rather than subtracting it from the size, keeps the unsigned arithmetic from
  // wrapping on short output. With 2 * skip samples or fewer the loop does not run and the result
  // is 0, so the length needs a check of its own.
  for (size_t i = skip; i + skip < out.size(); ++i) {
    const double ideal = amplitude * std::sin(2 * std::numbers::pi * freq * i / 48000.0);
    worst = std::max(worst, std::abs(out[i] - ideal));
  }
  return worst;
}

// The input is interleaved and may end in an incomplete frame; expected holds one value for each
// complete frame.
struct FoldCase {
  const char* name;
  std::vector<float> input;
  uint16_t channels;
  std::vector<float> expected;
};

TEST(NormalizeTest, FoldsChannelsAt48kInBothForms) {
  std::vector<float> mono960(960);
  for (size_t i = 0; i < mono960.size(); ++i) mono960[i] = static_cast<float>(i) / 960.0f - 0.5f;
  // Thirteen values make two frames of six and one left over. Channel 0 of the frames holds 1 and
  // 7, and the 13 must vanish.
  std::vector<float> six(13);
  for (size_t i = 0; i < six.size(); ++i) six[i] = static_cast<float>(i + 1);
  // The fold depends on the channel count: two channels are averaged, (0.2 + 0.4) / 2 = 0.3, while
  // three or six keep channel 0 alone.
  const FoldCase cases[] = {
      {"mono unchanged", mono960, 1, mono960},
      {"stereo averaged, unpaired dropped", {0.2f, 0.4f, 1.0f, -1.0f, 0.5f}, 2, {0.3f, 0.0f}},
      {"six channels keep channel 0", six, 6, {1.0f, 7.0f}},
      {"three channels, partial frame", {0.1f, 0.2f, 0.3f, 0.4f}, 3, {0.1f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one_shot = normalize_to_48k_mono(c.input, 48000, c.channels, 48000);
    ASSERT_TRUE(one_shot.ok()) << one_shot.error();
    ASSERT_EQ(one_shot->size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ((*one_shot)[i], c.expected[i]);

    // A block of 1 << 20 frames is larger than each input here, so the stream gets everything in
    // one push, incomplete last frame included.
    auto streamed = stream_through(48000, c.channels, c.input, 1 << 20);
    EXPECT_EQ(streamed, *one_shot);
  }
}

TEST(NormalizeTest, RefusesChannelCountZeroAndRateZero) {
  const std::vector<float> block = {0.1f, 0.2f};
  struct Case {
    const char* name;
    std::vector<float> input;
    uint32_t rate;
    uint16_t channels;
    std::string error_prefix;  // empty: success with an empty result
  };
  // An empty block succeeds even with a channel count or rate of zero. With samples present, a
  // zero channel count gives the same message whether or not the rate calls for resampling.
  const Case cases[] = {
      {"channels 0", block, 48000, 0, "Invalid channel count: 0"},
      {"channels 0, resampling rate", block, 44100, 0, "Invalid channel count: 0"},
      {"channels 0, empty block", {}, 48000, 0, ""},
      {"rate 0", block, 0, 1, "Resampler create: "},
      {"rate 0, empty block", {}, 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalize_to_48k_mono(c.input, c.rate, c.channels, 48000);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.ok());
      // Searching backwards from position 0 can match only at the start, so this tests the prefix
      // and leaves the rest of the message free.
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    }
  }
  // A stream refuses bad settings at creation, before it has seen a block, so the leniency towards
  // empty input does not apply here.
  auto no_channels = StreamNormalizer::create(48000, 0);
  ASSERT_FALSE(no_channels.ok());
  EXPECT_EQ(no_channels.error(), "Invalid channel count: 0");
  auto no_rate = StreamNormalizer::create(0, 2);
  ASSERT_FALSE(no_rate.ok());
  EXPECT_EQ(no_rate.error().rfind("Resampler create: ", 0), 0u) << no_rate.error();
}

TEST(NormalizeTest, OneShotLengthsAreExactAndTheDelayIsRemoved) {
  struct Case {
    uint32_t rate;
    size_t frames;
    size_t expected;
  };
  // Lengths that do not divide evenly round up: 961 frames at 96000 Hz make 480.5, hence 481, and
  // 100 frames at 22050 Hz make 217.7, hence 218.
  const Case cases[] = {
      {44100, 4410, 4800}, {44100, 441, 480}, {44100, 1, 2},   {16000, 160, 480},
      {96000, 960, 480},   {96000, 961, 481}, {22050, 100, 218}, {8000, 80, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
    auto r = normalize_to_48k_mono(sine(c.rate, 440, c.frames), c.rate, 1, 48000);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), c.expected);
  }
  // A 440 Hz tone comes out in phase with the ideal tone, for a long block and a
  // 10 ms block alike: no lead-in of converter delay.
  for (size_t frames : {4410u, 441u}) {
    SCOPED_TRACE(frames);
    auto r = normalize_to_48k_mono(sine(44100, 440, frames), 44100, 1, 48000);
    ASSERT_TRUE(r.ok());
    // At its steepest this tone changes by 0.5 * 2 * pi * 440 / 48000, about 0.029 per sample, so
    // a shift of even half a sample would break the 0.01 limit.
    EXPECT_LT(max_error_against_ideal(*r, 440, 0.5, 48), 0.01);
  }
}

TEST(NormalizeTest, CutoffFollowsTheLowerNyquistFrequency) {
  // Leaves out both ends, where the tone's abrupt start and stop make the filter ring and would
  // distort the peak.
  auto peak_of = [](const std::vector<float>& v, size_t skip) {
    float p = 0;
    for (size_t i = skip; i + skip < v.size(); ++i) p = std::max(p, std::abs(v[i]));
    return p;
  };
  struct Case {
    uint32_t rate;
    double freq;
    bool passes;
  };
  // Without filtering, 30 kHz would fold to 18 kHz and 40 kHz to 8 kHz at the 48 kHz output, at
  // full strength, so the peak reveals them.
  const Case cases[] = {
      {16000, 7000, true},   // upsampling: 0.875 of the input's Nyquist frequency passes
      {96000, 20000, true},  // downsampling: below the output's Nyquist frequency
      {96000, 30000, false}, // above 24 kHz: removed, not folded back
      {96000, 40000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz input, tone " + std::to_string(c.freq));
    auto r = normalize_to_48k_mono(sine(c.rate, c.freq, c.rate / 10, 1, 0.5), c.rate, 1, 48000);
    ASSERT_TRUE(r.ok());
    const float p = peak_of(*r, 200);
    if (c.passes) {
      EXPECT_NEAR(p, 0.5f, 0.02f);
    } else {
      // One hundredth of the input amplitude, which is 40 dB of attenuation.
      EXPECT_LT(p, 0.005f);
    }
  }
}

TEST(StreamNormalizerTest, TenMillisecondBlocksOf44kSineComeOutContinuous) {
  constexpr double kFreq = 1000;
  constexpr size_t kFrames = 44100 * 2 + 17;  // 2 s and a partial block
  const auto input = sine(44100, kFreq, kFrames);
  const auto out = stream_through(44100, 1, input, 441);
  ASSERT_EQ(out.size(), ceil_len(kFrames, 44100));

  // Close to the ideal 48 kHz sine everywhere past the first few samples, block
  // boundaries included.
  EXPECT_LT(max_error_against_ideal(out, kFreq, 0.5, 64), 0.005);
  // No sample-to-sample step beyond what a 1 kHz sine of amplitude 0.5 allows (the
  // last samples ring where the input stops abruptly).
  const double max_step = 0.5 * 2 * std::numbers::pi * kFreq / 48000 * 1.05;
  // The limit comes to about 0.0687: the sine's steepest step of 0.0654 plus five percent. A
  // sample lost or repeated at a block boundary would tend to show as a larger jump.
  for (size_t i = 1; i + 64 < out.size(); ++i) {
    ASSERT_LE(std::abs(out[i] - out[i - 1]), max_step) << "at " << i;
  }
  // The same signal converted in one piece.
  auto whole = normalize_to_48k_mono(input, 44100, 1, 48000);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->size(), out.size());
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], (*whole)[i], 1e-4) << "at " << i;
}

TEST(StreamNormalizerTest, StreamLengthIsExactForRatesAndBlockSizes) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    size_t block;
    size_t frames;
  };
  // Rounding must happen once for the whole stream. Rounding each 1000-frame block of the
  // 12345-frame case would give 12 * 1089 + 376 = 13444 samples instead of 13437. The last case
  // pushes nothing and goes straight to finish.
  const Case cases[] = {
      {44100, 2, 441, 44100}, {44100, 2, 441, 44101}, {44100, 1, 1000, 12345},
      {16000, 1, 160, 16000}, {16000, 1, 7, 1601},    {96000, 1, 960, 96001},
      {22050, 6, 220, 22051}, {48000, 2, 480, 4801},  {32000, 1, 1, 333},
      {44100, 1, 441, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels) + ", block " +
                 std::to_string(c.block) + ", " + std::to_string(c.frames) + " frames");
    const auto out = stream_through(c.rate, c.channels, sine(c.rate, 440, c.frames, c.channels), c.block);
    EXPECT_EQ(out.size(), ceil_len(c.frames, c.rate));
    // The cases of 0, 333 and 1601 frames are held to their length alone.
    if (c.frames > 2000) {
      EXPECT_LT(max_error_against_ideal(out, 440, 0.5, 64), 0.005);
    }
  }
}

TEST(StreamNormalizerTest, StereoIsFoldedBeforeConversion) {
  // Left and right in opposite phase cancel out.
  std::vector<float> input = sine(44100, 440, 4410, 2);
  // Odd positions are the right channel. Averaging then gives zero, whereas keeping one channel
  // would let the tone through.
  for (size_t i = 1; i < input.size(); i += 2) input[i] = -input[i];
  const auto out = stream_through(44100, 2, input, 441);
  ASSERT_EQ(out.size(), 4800u);
  for (float v : out) ASSERT_NEAR(v, 0.0f, 1e-6f);
}

// Collects what push_into and finish_into hand over.
struct Collect final : NormalizedOutput {
  std::vector<float> samples;
  size_t pieces = 0;
  // Appends in call order, so the pieces join into one continuous signal.
  void take(std::span<const float> mono) override {
    samples.insert(samples.end(), mono.begin(), mono.end());
    ++pieces;
  }
};

// The allocation-free form gives the same samples as push/finish, in pieces, whatever
// the block size (blocks far above one piece included).
TEST(StreamNormalizerTest, PushIntoMatchesPushSampleForSample) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    size_t block;
    size_t frames;
  };
  const Case cases[] = {
      {8000, 1, 80, 8001},   {16000, 1, 160, 16000}, {44100, 2, 441, 44101},
      {44100, 2, 9000, 44100}, {48000, 2, 480, 4801}, {22050, 3, 5000, 22051},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels) + ", block " + std::to_string(c.block));
    const auto input = sine(c.rate, 440, c.frames, c.channels);
    // The reference uses the same block size, so a difference can come only from the way the
    // samples are handed over.
    const auto expected = stream_through(c.rate, c.channels, input, c.block);
    auto n = StreamNormalizer::create(c.rate, c.channels);
    ASSERT_TRUE(n.ok());
    Collect out;
    const size_t step = c.block * c.channels;
    for (size_t off = 0; off < input.size(); off += step) {
      ASSERT_TRUE(n->push_into(std::span<const float>(input).subspan(off, std::min(step, input.size() - off)), out).ok());
    }
    ASSERT_TRUE(n->finish_into(out).ok());
    EXPECT_EQ(out.samples.size(), ceil_len(c.frames, c.rate));
    EXPECT_EQ(out.samples, expected);
    // Once finish_into has run, both calls must fail, as with push and finish.
    EXPECT_FALSE(n->push_into(input, out).ok());
    EXPECT_FALSE(n->finish_into(out).ok());
  }
}

// A restart hands over what the converter held: each stretch keeps its exact length,
// and the next stretch starts clean.
TEST(StreamNormalizerTest, RestartKeepsWhatTheConverterHeld) {
  for (uint32_t rate : {8000u, 16000u, 44100u}) {
    SCOPED_TRACE(rate);
    auto n = StreamNormalizer::create(rate, 1);
    ASSERT_TRUE(n.ok());
    Collect out;
    // A tenth of a second at each rate, which is 4800 samples at 48 kHz.
    const auto first = sine(rate, 440, rate / 10);
    ASSERT_TRUE(n->push_into(first, out).ok());
    EXPECT_LT(out.samples.size(), 4800u);  // the converter holds some back
    // The held samples go to the same collector as the push, completing the first stretch at 4800.
    ASSERT_TRUE(n->restart_into(out).ok());
    EXPECT_EQ(out.samples.size(), 4800u);
    Collect second;
    ASSERT_TRUE(n->push_into(first, second).ok());
    ASSERT_TRUE(n->finish_into(second).ok());
    ASSERT_EQ(second.samples.size(), 4800u);
    EXPECT_EQ(second.samples, out.samples);  // a fresh start: the same input, the same output
  }
}

TEST(StreamNormalizerTest, RefusesUseAfterFinish) {
  auto n = StreamNormalizer::create(44100, 1);
  ASSERT_TRUE(n.ok());
  const std::vector<float> block(441, 0.25f);
  ASSERT_TRUE(n->push(block).ok());
  ASSERT_TRUE(n->finish().ok());
  auto again = n->push(block);
  ASSERT_FALSE(again.ok());
  // Use after the end is reported as an error value with this prefix, so a caller can handle it
  // like other resampling failures.
  EXPECT_EQ(again.error().rfind("Resample error: ", 0), 0u);
  EXPECT_FALSE(n->finish().ok());
}

}  // namespace
}  // namespace vr::encoder
