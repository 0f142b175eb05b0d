/*
 * Tests the Opus frame encoder and the validation of its settings. The encoder gathers 48 kHz mono
 * samples into frames of a fixed size: push_samples returns the packets that became complete, and
 * the remainder stays pending until flush pads it or finish_stream ends the stream. Frame indexes
 * keep counting across calls and across frames that fail to encode, so a packet's index gives its
 * place in time. Some tests run the packets through a libopus decoder to check what they hold.
 */
#include "encoder/opus_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace vr::encoder {
namespace {

// The offset continues the wave where an earlier block stopped: tone(959) followed by tone(1, 959)
// equals tone(960).
std::vector<float> tone(size_t n, size_t offset = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (i + offset) / 48000.0));
  }
  return v;
}

// Uses ADD_FAILURE because the fatal ASSERT macros cannot be used in a function that returns a
// value.
OpusFrameEncoder make_encoder(EncoderConfig config = {}) {
  auto e = create_opus_encoder(config);
  if (!e.ok()) ADD_FAILURE() << e.error();
  return std::move(*e);
}

TEST(EncoderConfigTest, ValidationTable) {
  struct Case {
    const char* name;
    EncoderConfig config;
    std::string error;  // empty: valid
  };
  const std::string sizes = "[120, 240, 480, 960, 1920, 2880]";
  // Settings wrong in several ways report one error, so the order of checks matters: sample rate,
  // then channels, then frame size. Both ends of the bit-rate range are valid, and the values just
  // outside them are refused.
  const Case cases[] = {
      {"recording default", recording_encoder_config(), ""},
      {"44.1 kHz", {960, 44100, 64000, 1}, "Only 48000 Hz supported, got 44100"},
      {"rate checked before channels", {1000, 44100, 1, 2}, "Only 48000 Hz supported, got 44100"},
      {"stereo with a bad frame size too", {1000, 48000, 64000, 2}, "Only mono (1 channel) supported, got 2"},
      {"frame size 1000", {1000, 48000, 64000, 1}, "Invalid frame_size 1000. Must be one of " + sizes},
      {"frame size 0", {0, 48000, 64000, 1}, "Invalid frame_size 0. Must be one of " + sizes},
      {"frame size 120", {120, 48000, 64000, 1}, ""},
      {"frame size 2880", {2880, 48000, 64000, 1}, ""},
      {"lowest bit rate", {960, 48000, 6000, 1}, ""},
      {"highest bit rate", {960, 48000, 510000, 1}, ""},
      {"below the bit-rate range", {960, 48000, 5999, 1}, "Bitrate 5999 out of Opus range [6000, 510000]"},
      {"above the bit-rate range", {960, 48000, 510001, 1}, "Bitrate 510001 out of Opus range [6000, 510000]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = validate_encoder_config(c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error();
      EXPECT_TRUE(create_opus_encoder(c.config).ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
      // Creation must refuse with exactly the validator's message, so that callers see the same
      // text from either.
      auto e = create_opus_encoder(c.config);
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error(), c.error);
    }
  }
}

TEST(OpusFrameEncoderTest, FramesCompleteOnlyWhenFull) {
  auto e = make_encoder();
  EXPECT_TRUE(e.push_samples(tone(959)).empty());
  EXPECT_EQ(e.pending_samples(), 959u);
  // The single sample completes the frame, 959 + 1 = 960, and the packet comes from this call.
  auto one = e.push_samples(tone(1, 959));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].index, 0u);
  EXPECT_GE(one[0].packet.size(), 1u);
  EXPECT_LE(one[0].packet.size(), 4000u);
  EXPECT_EQ(e.pending_samples(), 0u);
  // A frame that came out exactly full leaves nothing to pad, so flush must not add a frame of
  // silence.
  EXPECT_FALSE(e.flush().has_value());
}

TEST(OpusFrameEncoderTest, LargeBlockLeavesRemainderThatFlushPads) {
  auto e = make_encoder();
  // 2000 samples are two frames of 960 and 80 over; flush later fills those 80 up with 880 samples
  // of padding to make frame 2.
  auto packets = e.push_samples(tone(2000));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].index, 0u);
  EXPECT_EQ(packets[1].index, 1u);
  EXPECT_EQ(e.pending_samples(), 80u);
  auto last = e.flush();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->index, 2u);
  EXPECT_EQ(e.pending_samples(), 0u);
  EXPECT_FALSE(e.flush().has_value());
  EXPECT_EQ(e.frames_consumed(), 3u);

  // Every packet decodes to one 960-sample frame.
  int code = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &code);
  ASSERT_EQ(code, OPUS_OK);
  packets.push_back(*last);
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, so the buffer fits
  // whatever a packet decodes to.
  std::vector<float> pcm(5760);
  for (const auto& p : packets) {
    EXPECT_EQ(opus_decode_float(dec, p.packet.data(), static_cast<opus_int32>(p.packet.size()),
                                pcm.data(), 5760, 0),
              960);
  }
  opus_decoder_destroy(dec);
}

TEST(OpusFrameEncoderTest, FlushOnEmptyBufferYieldsNothing) {
  auto e = make_encoder();
  EXPECT_FALSE(e.flush().has_value());
  EXPECT_FALSE(e.flush().has_value());
  // Empty flushes must not use up an index, or later frames would move in time.
  EXPECT_EQ(e.frames_consumed(), 0u);
}

// The stream's end pushes the encoder's delay through: a tone's last samples come
// out of a decoder only from the frames that follow them.
TEST(OpusFrameEncoderTest, FinishStreamPushesTheLookaheadThrough) {
  auto e = make_encoder();
  std::vector<EncodedFrame> packets = e.push_samples(tone(960));
  ASSERT_EQ(packets.size(), 1u);
  OpusFrameEncoder::StreamEnd end = e.finish_stream(312);
  ASSERT_EQ(end.frames.size(), 1u);  // nothing pending: one frame of zeros
  EXPECT_EQ(end.frames[0].index, 1u);
  EXPECT_EQ(end.last_index, 1u);
  // Two frames decode to 1920 samples; less the 312 of delay and the 960 pushed, 648 are left to
  // trim.
  EXPECT_EQ(end.trailing, 960u - 312u);
  // The decoded tone reaches the 960th sample after the pre-skip.
  int code = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &code);
  ASSERT_EQ(code, OPUS_OK);
  std::vector<float> decoded;
  std::vector<float> pcm(5760);
  packets.push_back(end.frames[0]);
  // One decoder takes the packets in order, since its state carries over from packet to packet.
  for (const auto& p : packets) {
    const int n = opus_decode_float(dec, p.packet.data(), static_cast<opus_int32>(p.packet.size()), pcm.data(), 5760, 0);
    ASSERT_EQ(n, 960);
    decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + n);
  }
  opus_decoder_destroy(dec);
  float tail_peak = 0;
  // The last 60 samples of the tone decode at 1212 to 1271, inside the second packet. They span
  // more than half a period of 440 Hz, so the range holds a crest of the 0.3 tone.
  for (size_t i = 312 + 900; i < 312 + 960; ++i) tail_peak = std::max(tail_peak, std::fabs(decoded[i]));
  EXPECT_GT(tail_peak, 0.1f);

  // The stream ends once.
  EXPECT_TRUE(e.finish_stream(312).frames.empty());

  // More than 648 pending samples leave too little room in their frame: two frames.
  auto f = make_encoder();
  // 700 + 312 = 1012 does not fit in one frame of 960, so the delay spills into a second, leaving
  // 908 samples to trim.
  f.push_samples(tone(700));
  end = f.finish_stream(312);
  ASSERT_EQ(end.frames.size(), 2u);
  EXPECT_EQ(end.last_index, 1u);
  EXPECT_EQ(end.trailing, 1920u - 312u - 700u);

  // No sample ever pushed: nothing.
  auto g = make_encoder();
  EXPECT_TRUE(g.finish_stream(312).frames.empty());
  EXPECT_EQ(g.frames_consumed(), 0u);
}

TEST(OpusFrameEncoderTest, FailedFrameIsSkippedButKeepsItsPlace) {
  auto e = make_encoder();
  // The hook gets the index of the frame about to be encoded, and true makes that frame fail.
  e.set_failure_hook([](uint64_t index) { return index == 1; });
  testing::internal::CaptureStderr();
  auto packets = e.push_samples(tone(960 * 3));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(packets.size(), 2u);
  // The packets carry indexes 0 and 2. Renumbering the second to 1 would play its audio 20 ms
  // early.
  EXPECT_EQ(packets[0].index, 0u);
  EXPECT_EQ(packets[1].index, 2u);
  EXPECT_EQ(e.frames_consumed(), 3u);
  EXPECT_EQ(err, "Opus encode error: Opus encode: opus_encode_float: internal error\n");

  // A failed flush frame prints its own line, yields nothing and empties the buffer.
  e.set_failure_hook([](uint64_t index) { return index == 3; });
  EXPECT_TRUE(e.push_samples(tone(10)).empty());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(e.flush().has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Opus flush encode error: Opus encode: opus_encode_float: internal error\n");
  // The ten samples go with the failed frame rather than staying for another flush, yet the frame
  // still counts as consumed.
  EXPECT_EQ(e.pending_samples(), 0u);
  EXPECT_EQ(e.frames_consumed(), 4u);
}

TEST(OpusFrameEncoderTest, EncodeFrameReportsCodecErrors) {
  auto e = make_encoder();
  // 100 samples is no valid Opus frame length at 48 kHz.
  auto r = e.encode_frame(tone(100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Opus encode: opus_encode_float: invalid argument");
  // A refused length must leave the encoder usable for the next valid frame.
  auto ok = e.encode_frame(tone(960));
  ASSERT_TRUE(ok.ok()) << ok.error();
}

TEST(OpusFrameEncoderTest, LookaheadOfTheDefaultEncoderIs312) {
  auto e = make_encoder();
  auto la = e.lookahead();
  ASSERT_TRUE(la.ok()) << la.error();
  // 312 samples are 6.5 ms at 48 kHz, the same figure that the finish_stream tests pass in.
  EXPECT_EQ(*la, 312);
}

TEST(OpusFrameEncoderTest, SmallFrameSizes) {
  EncoderConfig config;
  config.frame_size = 120;
  auto e = make_encoder(config);
  // 1000 samples fill eight frames of 120, which is 960, and leave 40 pending.
  auto packets = e.push_samples(tone(1000));
  EXPECT_EQ(packets.size(), 8u);
  EXPECT_EQ(e.pending_samples(), 40u);
}

}  // namespace
}  // namespace vr::encoder
