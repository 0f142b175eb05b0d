/*
 * Checks encoder settings, opens a libopus encoder and turns mono samples into packets, one
 * fixed-size frame at a time. Streaming calls go through encode_next_into, which counts the frame
 * before the result is known, so callers read frames_consumed_ beforehand to get the frame's
 * index. Samples short of a frame wait in pending_ across calls until more arrive, or until flush
 * or finish_stream pads them. encode_frame uses the same codec state but leaves the count and
 * pending_ alone.
 */
#include "encoder/opus_encoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace vr::encoder {
namespace {

// Samples per frame at 48 kHz: 2.5, 5, 10, 20, 40 and 60 ms.
constexpr uint64_t kAllowedFrameSizes[] = {120, 240, 480, 960, 1920, 2880};
// Also the size limit libopus is given for a packet. The largest accepted settings, 60 ms at
// 510000 bit/s, average 3825 bytes and so fit.
constexpr size_t kMaxPacketBytes = 4000;

std::string allowed_frame_sizes_text() {
  std::string out = "[";
  for (size_t i = 0; i < std::size(kAllowedFrameSizes); ++i) {
    if (i) out += ", ";
    out += std::to_string(kAllowedFrameSizes[i]);
  }
  return out + "]";
}

}  // namespace

std::string opus_codec_error(const char* call, int code) {
  return std::string(call) + ": " + opus_strerror(code);
}

Status validate_encoder_config(const EncoderConfig& config) {
  if (config.sample_rate != 48000) {
    return err("Only 48000 Hz supported, got " + std::to_string(config.sample_rate));
  }
  if (config.channels != 1) {
    return err("Only mono (1 channel) supported, got " + std::to_string(config.channels));
  }
  if (std::find(std::begin(kAllowedFrameSizes), std::end(kAllowedFrameSizes), config.frame_size) ==
      std::end(kAllowedFrameSizes)) {
    return err("Invalid frame_size " + std::to_string(config.frame_size) + ". Must be one of " +
               allowed_frame_sizes_text());
  }
  // Both ends are allowed. Checking here also keeps the later cast to opus_int32 in range.
  if (config.bitrate < 6000 || config.bitrate > 510000) {
    return err("Bitrate " + std::to_string(config.bitrate) + " out of Opus range [6000, 510000]");
  }
  return {};
}

Result<OpusFrameEncoder> create_opus_encoder(const EncoderConfig& config) {
  if (auto s = validate_encoder_config(config); !s) return err(s.error());
  int code = OPUS_OK;
  ::OpusEncoder* state = opus_encoder_create(static_cast<opus_int32>(config.sample_rate), 1,
                                             OPUS_APPLICATION_AUDIO, &code);
  if (state == nullptr || code != OPUS_OK) {
    if (state) opus_encoder_destroy(state);
    return err("Opus encoder create: " + opus_codec_error("opus_encoder_create", code));
  }
  // Owned from here on: released on every failure below.
  OpusFrameEncoder encoder(state, config.frame_size);
  code = opus_encoder_ctl(state, OPUS_SET_BITRATE(static_cast<opus_int32>(config.bitrate)));
  if (code != OPUS_OK) return err("set_bitrate: " + opus_codec_error("opus_encoder_ctl", code));
  code = opus_encoder_ctl(state, OPUS_SET_VBR(1));
  if (code != OPUS_OK) return err("set_vbr: " + opus_codec_error("opus_encoder_ctl", code));
  return encoder;
}

OpusFrameEncoder::OpusFrameEncoder(::OpusEncoder* state, uint64_t frame_size)
    : state_(state), frame_size_(frame_size), packet_(kMaxPacketBytes) {
  // pending_ never holds more than one frame, so filling it does not reallocate.
  pending_.reserve(2 * frame_size_);
}

void OpusFrameEncoder::StateDeleter::operator()(::OpusEncoder* state) const {
  opus_encoder_destroy(state);
}

// The frame's length is not compared with frame_size_; a length Opus does not accept comes back as
// an error from libopus.
Result<OpusPacket> OpusFrameEncoder::encode_frame(std::span<const float> frame) {
  OpusPacket buffer(kMaxPacketBytes, 0);
  // Mono: one sample per frame position.
  const int frame_len = static_cast<int>(frame.size());
  const opus_int32 n = opus_encode_float(state_.get(), frame.data(), frame_len, buffer.data(),
                                         static_cast<opus_int32>(buffer.size()));
  if (n < 0) return err("Opus encode: " + opus_codec_error("opus_encode_float", n));
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::optional<std::span<const uint8_t>> OpusFrameEncoder::encode_next_into(
    std::span<const float> frame, const char* context) {
  // Counted even if encoding fails, which keeps later packets at their true times.
  const uint64_t index = frames_consumed_++;
  // Stands as the result when the hook fails the frame; libopus is then not called and its state
  // does not advance.
  int n = OPUS_INTERNAL_ERROR;
  if (!(failure_hook_ && failure_hook_(index))) {
    n = opus_encode_float(state_.get(), frame.data(), static_cast<int>(frame.size()), packet_.data(),
                          static_cast<opus_int32>(packet_.size()));
  }
  if (n < 0) {
    std::fprintf(stderr, "%s: Opus encode: %s\n", context, opus_codec_error("opus_encode_float", n).c_str());
    return std::nullopt;
  }
  return std::span<const uint8_t>(packet_.data(), static_cast<size_t>(n));
}

std::vector<EncodedFrame> OpusFrameEncoder::push_samples(std::span<const float> samples) {
  std::vector<EncodedFrame> out;
  push_samples_to(samples, [&](uint64_t index, std::span<const uint8_t> packet) {
    // Copied because the next encode overwrites packet_.
    out.push_back({index, OpusPacket(packet.begin(), packet.end())});
  });
  return out;
}

std::optional<EncodedFrame> OpusFrameEncoder::flush() {
  if (pending_.empty()) return std::nullopt;
  pending_.resize(frame_size_, 0.0f);
  const uint64_t index = frames_consumed_;
  auto p = encode_next_into(pending_, "Opus flush encode error");
  // Cleared on failure too: those samples are lost, not retried.
  pending_.clear();
  if (!p) return std::nullopt;
  return EncodedFrame{index, OpusPacket(p->begin(), p->end())};
}

// With 960-sample frames, 1900 samples pushed and a lookahead of 312, 2212 must go in. The flush
// reaches 1920, one zero frame reaches 2880, so last_index is 2 and trailing is 668.
OpusFrameEncoder::StreamEnd OpusFrameEncoder::finish_stream(uint64_t lookahead) {
  StreamEnd end;
  // Taken before flush, whose padding would otherwise count as recorded samples.
  const uint64_t pushed = frames_consumed_ * frame_size_ + pending_.size();
  if (ended_ || pushed == 0) return end;
  ended_ = true;
  if (auto last = flush()) end.frames.push_back(std::move(*last));
  // Frames of zeros until every pushed sample has come out of the decoder.
  const uint64_t wanted = pushed + lookahead;
  // Ends even if every encode fails, since the count still advances.
  while (frames_consumed_ * frame_size_ < wanted) {
    pending_.assign(frame_size_, 0.0f);
    const uint64_t index = frames_consumed_;
    auto p = encode_next_into(pending_, "Opus flush encode error");
    pending_.clear();
    if (p) end.frames.push_back(EncodedFrame{index, OpusPacket(p->begin(), p->end())});
  }
  // Cannot wrap: something was pushed, so at least one frame has been consumed by now.
  end.last_index = frames_consumed_ - 1;
  end.trailing = frames_consumed_ * frame_size_ - wanted;
  return end;
}

// Stays in force for later frames until switched off.
Status OpusFrameEncoder::set_independent_frames(bool on) {
  const int code = opus_encoder_ctl(state_.get(), OPUS_SET_PREDICTION_DISABLED(on ? 1 : 0));
  if (code != OPUS_OK) return err(opus_codec_error("opus_encoder_ctl", code));
  return {};
}

Result<int32_t> OpusFrameEncoder::lookahead() const {
  opus_int32 value = 0;
  const int code = opus_encoder_ctl(state_.get(), OPUS_GET_LOOKAHEAD(&value));
  if (code != OPUS_OK) return err(opus_codec_error("opus_encoder_ctl", code));
  return static_cast<int32_t>(value);
}

}  // namespace vr::encoder
