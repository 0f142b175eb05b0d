#pragma once
// Conversion of captured interleaved f32 samples, in the device's channel count and
// rate, to mono at the encoder's rate (48 kHz).
//
// Folding to mono: 1 channel is copied; 2 channels become (left + right) × 0.5; 3 or
// more keep channel 0. A trailing partial frame of a block is dropped. Channel count
// 0 is refused ("Invalid channel count: {}"), as is a rate of 0
// ("Resampler create: {}").
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/result.h"

namespace vr::encoder {

inline constexpr uint32_t kTargetRate = 48000;

// Receives converted 48 kHz mono samples piece by piece; a piece is valid only during
// the call.
class NormalizedOutput {
 public:
  virtual ~NormalizedOutput() = default;
  virtual void take(std::span<const float> mono) = 0;
};

// One capture stream's converter. Filter state carries from block to block, so the
// stream's output is continuous; `finish` returns the tail. Over the whole stream the
// output holds exactly ceil(input frames × target / input rate) samples.
class StreamNormalizer {
 public:
  static Result<StreamNormalizer> create(uint32_t input_rate, uint16_t channels,
                                         uint32_t target_rate = kTargetRate);

  StreamNormalizer(StreamNormalizer&&) noexcept;
  StreamNormalizer& operator=(StreamNormalizer&&) noexcept;
  ~StreamNormalizer();

  // Converts one block of interleaved samples; the result may be shorter or longer
  // than the block's share, as the converter holds back its filter delay.
  Result<std::vector<float>> push(std::span<const float> interleaved);
  // The same into `out` (replacing its contents), reusing its room and the
  // converter's own buffers: a stream of like-sized blocks allocates nothing.
  Status push_into(std::span<const float> interleaved, std::vector<float>& out);
  // Ends the stream and returns the rest of its output. Later calls fail.
  Result<std::vector<float>> finish();

  // The same two without allocating: every buffer the conversion needs was made by
  // create(). The output goes to `out` in pieces, in order; a block of any size is
  // converted a piece at a time.
  Status push_into(std::span<const float> interleaved, NormalizedOutput& out);
  Status finish_into(NormalizedOutput& out);
  // After a failed push: hands over what the converter still holds (as finish_into
  // does, so the stream so far keeps its exact length), then starts a fresh stream
  // with the same buffers.
  Status restart_into(NormalizedOutput& out);

  uint32_t input_rate() const { return input_rate_; }
  uint16_t channels() const { return channels_; }
  uint64_t input_frames() const { return input_frames_; }
  uint64_t output_samples() const { return output_samples_; }

 private:
  struct Converter;
  StreamNormalizer(uint32_t input_rate, uint16_t channels, uint32_t target_rate,
                   std::unique_ptr<Converter> converter);

  uint32_t input_rate_;
  uint16_t channels_;
  uint32_t target_rate_;
  std::unique_ptr<Converter> converter_;  // null when no rate conversion is needed
  std::vector<float> piece_;              // one piece folded to mono (the output forms)
  std::vector<float> converted_;          // the converter's output for one call
  std::vector<float> mono_;               // the folded block of push_into(vector), reused
  uint64_t input_frames_ = 0;
  uint64_t output_samples_ = 0;
  bool finished_ = false;
};

// One block on its own: the result holds exactly ceil(frames × target / input rate)
// samples. An empty block gives an empty result whatever the rate and channel count.
Result<std::vector<float>> normalize_to_48k_mono(std::span<const float> interleaved,
                                                 uint32_t input_rate, uint16_t channels,
                                                 uint32_t target_rate = kTargetRate);

// Folds interleaved frames to mono by the rules above (channels must not be 0).
std::vector<float> fold_to_mono(std::span<const float> interleaved, uint16_t channels);
// The same into `out`, replacing its contents.
void fold_to_mono_into(std::span<const float> interleaved, uint16_t channels, std::vector<float>& out);

}  // namespace vr::encoder
