#pragma once
// Encoder settings and the Opus frame encoder: normalized 48 kHz mono f32 samples are
// collected into fixed frames, and every full frame becomes one Opus packet.
#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/result.h"

struct OpusEncoder;

namespace vr::encoder {

struct EncoderConfig {
  uint64_t frame_size = 960;   // samples per channel in one frame (20 ms)
  uint32_t sample_rate = 48000;
  uint32_t bitrate = 64000;    // bit/s
  uint8_t channels = 1;
  bool operator==(const EncoderConfig&) const = default;
};

// The settings both recording sources use.
inline EncoderConfig recording_encoder_config() { return EncoderConfig{}; }

// The Opus pre-skip used when the encoder's lookahead cannot be read.
inline constexpr uint16_t kDefaultPreSkip = 312;

// Nothing, or the first rule the settings break.
Status validate_encoder_config(const EncoderConfig& config);

// The codec error text of a failed libopus call: "{call}: {libopus error string}".
std::string opus_codec_error(const char* call, int code);

using OpusPacket = std::vector<uint8_t>;

// One packet and the place of its frame in the stream: frame `index` starts at
// sample index × frame_size. Frames that failed to encode keep their index, so a
// failure leaves a gap instead of moving later packets.
struct EncodedFrame {
  uint64_t index = 0;
  OpusPacket packet;
  bool operator==(const EncodedFrame&) const = default;
};

class OpusFrameEncoder {
 public:
  OpusFrameEncoder(OpusFrameEncoder&& other) noexcept = default;
  OpusFrameEncoder& operator=(OpusFrameEncoder&& other) noexcept = default;

  // Appends samples and encodes every frame they complete. A frame that fails to
  // encode costs one line on standard error and is skipped.
  std::vector<EncodedFrame> push_samples(std::span<const float> samples);

  // The same, handing each packet to `on_frame(index, packet)` instead of collecting
  // them: the packet lives in the encoder's own buffer until the next encode, so no
  // memory is allocated per frame.
  template <class OnFrame>
  void push_samples_to(std::span<const float> samples, OnFrame&& on_frame) {
    size_t offset = 0;
    while (offset < samples.size()) {
      // Fill the pending frame; encode straight from the input when nothing is pending.
      if (pending_.empty() && samples.size() - offset >= frame_size_) {
        const uint64_t index = frames_consumed_;
        if (auto p = encode_next_into(samples.subspan(offset, frame_size_), "Opus encode error")) {
          on_frame(index, *p);
        }
        offset += frame_size_;
        continue;
      }
      const size_t take = std::min<size_t>(frame_size_ - pending_.size(), samples.size() - offset);
      pending_.insert(pending_.end(), samples.begin() + static_cast<ptrdiff_t>(offset),
                      samples.begin() + static_cast<ptrdiff_t>(offset + take));
      offset += take;
      if (pending_.size() == frame_size_) {
        const uint64_t index = frames_consumed_;
        auto p = encode_next_into(pending_, "Opus encode error");
        pending_.clear();
        if (p) on_frame(index, *p);
      }
    }
  }

  // Encodes exactly one frame; "Opus encode: {}" on failure.
  Result<OpusPacket> encode_frame(std::span<const float> frame);

  // Pads the pending samples with zeros to one frame and encodes it. Nothing when
  // no sample is pending or the frame failed to encode.
  std::optional<EncodedFrame> flush();

  // The end of the stream. The encoder gives out its input `lookahead` samples late,
  // so the last samples pushed only come out of a decoder after that many more have
  // gone in: the pending samples are padded to a frame (as flush does), and frames
  // of zeros follow until the lookahead is through too. `trailing` is how many
  // samples the last frame decodes to beyond the input's end (what a file trims
  // there), and `last_index` that frame's index (a failed frame leaves no packet).
  // Nothing once the stream has ended, or when no sample was ever pushed.
  struct StreamEnd {
    std::vector<EncodedFrame> frames;
    uint64_t last_index = 0;
    uint64_t trailing = 0;
  };
  StreamEnd finish_stream(uint64_t lookahead);

  // The encoder's delay in 48 kHz samples.
  Result<int32_t> lookahead() const;

  // While set, each frame is coded without reference to the ones before it, so that
  // a decoder whose state came from another stream decodes it as this encoder meant.
  Status set_independent_frames(bool on);

  uint64_t frame_size() const { return frame_size_; }
  size_t pending_samples() const { return pending_.size(); }
  // Frames taken from the pending buffer so far, failed ones included.
  uint64_t frames_consumed() const { return frames_consumed_; }

  // Tests only: called with each frame's index before it is encoded; true makes the
  // frame fail as a codec error would.
  void set_failure_hook(std::function<bool(uint64_t)> hook) { failure_hook_ = std::move(hook); }

 private:
  friend Result<OpusFrameEncoder> create_opus_encoder(const EncoderConfig& config);
  OpusFrameEncoder(::OpusEncoder* state, uint64_t frame_size);
  // Encodes the next frame into `packet_`; nothing (after a line on standard error)
  // when it failed.
  std::optional<std::span<const uint8_t>> encode_next_into(std::span<const float> frame,
                                                           const char* context);

  struct StateDeleter {
    void operator()(::OpusEncoder* state) const;
  };

  std::unique_ptr<::OpusEncoder, StateDeleter> state_;
  uint64_t frame_size_ = 0;
  std::vector<float> pending_;
  std::vector<uint8_t> packet_;  // the last packet encoded
  uint64_t frames_consumed_ = 0;
  bool ended_ = false;  // finish_stream has run
  std::function<bool(uint64_t)> failure_hook_;
};

Result<OpusFrameEncoder> create_opus_encoder(const EncoderConfig& config);

// Free-function forms of the encoder's operations.
inline std::vector<EncodedFrame> push_samples(OpusFrameEncoder& e, std::span<const float> s) {
  return e.push_samples(s);
}
inline Result<OpusPacket> encode_frame(OpusFrameEncoder& e, std::span<const float> frame) {
  return e.encode_frame(frame);
}
inline std::optional<EncodedFrame> flush_encoder(OpusFrameEncoder& e) { return e.flush(); }

}  // namespace vr::encoder
