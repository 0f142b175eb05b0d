/*
 * Folds interleaved float audio to mono and resamples it with soxr when the input and target rates
 * differ. A stream counts the frames it takes in and the samples it gives out, and finishing uses
 * both counts to bring the total to the input length times the rate ratio, rounded up. The vector
 * calls build their results in vectors, while the NormalizedOutput calls work in small pieces
 * through buffers kept in the stream. Once finished, a stream refuses more input; restart_into
 * finishes one stream and readies the object for the next.
 */
#include "encoder/normalize.h"

#include <soxr.h>

#include <algorithm>
#include <string>
#include <utility>

namespace vr::encoder {
namespace {

Status check_channels(uint16_t channels) {
  if (channels == 0) return err("Invalid channel count: " + std::to_string(channels));
  return {};
}

// Rounds up: 1000 frames from 44100 to 48000 Hz are 1088.4 samples, so 1089. The product of a
// 64-bit count and a 32-bit rate may not fit 64 bits, hence the wider type. The input rate must
// not be 0, which create ensures.
uint64_t expected_output(uint64_t input_frames, uint32_t input_rate, uint32_t target_rate) {
  const unsigned __int128 num = static_cast<unsigned __int128>(input_frames) * target_rate;
  return static_cast<uint64_t>((num + input_rate - 1) / input_rate);
}

}  // namespace

// Input frames converted per step of push_into.
constexpr size_t kPieceFrames = 1024;

// Owns the soxr handle, so early error returns and moves of the stream need no clean-up of their
// own.
struct StreamNormalizer::Converter {
  soxr_t soxr = nullptr;
  ~Converter() {
    if (soxr) soxr_delete(soxr);
  }
};

// Replaces the contents of `out`. Two channels are averaged, so 0.2 and 0.6 give 0.4; with three
// or more only the first channel is kept. `channels` must not be 0, and an incomplete last frame
// is dropped: 7 stereo samples give 3 frames.
void fold_to_mono_into(std::span<const float> in, uint16_t channels, std::vector<float>& out) {
  if (channels == 1) {
    out.assign(in.begin(), in.end());
    return;
  }
  const size_t frames = in.size() / channels;
  out.resize(frames);
  if (channels == 2) {
    for (size_t i = 0; i < frames; ++i) out[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
  } else {
    for (size_t i = 0; i < frames; ++i) out[i] = in[i * channels];
  }
}

std::vector<float> fold_to_mono(std::span<const float> in, uint16_t channels) {
  std::vector<float> out;
  fold_to_mono_into(in, channels, out);
  return out;
}

Result<StreamNormalizer> StreamNormalizer::create(uint32_t input_rate, uint16_t channels,
                                                  uint32_t target_rate) {
  if (auto s = check_channels(channels); !s) return err(s.error());
  if (input_rate == 0 || target_rate == 0) {
    return err("Resampler create: sample rate must be above 0, got " +
               std::to_string(input_rate) + " -> " + std::to_string(target_rate));
  }
  std::unique_ptr<Converter> converter;
  // Equal rates need no converter, and the other methods take a null converter to mean that
  // samples pass straight through.
  if (input_rate != target_rate) {
    converter = std::make_unique<Converter>();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t e = nullptr;
    // One channel, because folding comes before resampling.
    converter->soxr = soxr_create(input_rate, target_rate, 1, &e, &io, &quality, &runtime);
    if (e || !converter->soxr) return err(std::string("Resampler create: ") + soxr_strerror(e));
  }
  return StreamNormalizer(input_rate, channels, target_rate, std::move(converter));
}

// `piece_` holds one folded piece and `converted_` its resampled output with some slack: from
// 44100 to 48000 Hz, 1024 frames give 1115 + 256 = 1371 samples. Without a converter the second
// buffer stays empty.
StreamNormalizer::StreamNormalizer(uint32_t input_rate, uint16_t channels, uint32_t target_rate,
                                   std::unique_ptr<Converter> converter)
    : input_rate_(input_rate),
      channels_(channels),
      target_rate_(target_rate),
      converter_(std::move(converter)),
      piece_(kPieceFrames),
      converted_(converter_ ? static_cast<size_t>(expected_output(kPieceFrames, input_rate, target_rate)) + 256 : 0) {}

// The moves and the destructor are defaulted below Converter's definition, because deleting it
// through the unique_ptr needs the complete type.
StreamNormalizer::StreamNormalizer(StreamNormalizer&&) noexcept = default;
StreamNormalizer& StreamNormalizer::operator=(StreamNormalizer&&) noexcept = default;
StreamNormalizer::~StreamNormalizer() = default;

Result<std::vector<float>> StreamNormalizer::push(std::span<const float> interleaved) {
  std::vector<float> out;
  if (auto s = push_into(interleaved, out); !s) return err(s.error());
  return out;
}

// Clears `out` before any check, so old samples never pass for new ones. An empty result is normal
// for a short block, as the converter may hold samples back until later.
Status StreamNormalizer::push_into(std::span<const float> interleaved, std::vector<float>& out) {
  out.clear();
  if (finished_) return err("Resample error: the stream has already ended");
  if (interleaved.empty()) return {};
  if (!converter_) {
    fold_to_mono_into(interleaved, channels_, out);
    input_frames_ += out.size();
    output_samples_ += out.size();
    return {};
  }
  fold_to_mono_into(interleaved, channels_, mono_);
  input_frames_ += mono_.size();
  // Room for this block's share plus what the converter may still hold back.
  const size_t room = static_cast<size_t>(expected_output(mono_.size(), input_rate_, target_rate_)) + 64;
  size_t consumed = 0;
  // soxr may stop before it has read all the input when the output room is full, so the rest is
  // offered again with fresh room.
  while (consumed < mono_.size()) {
    const size_t base = out.size();
    out.resize(base + room);
    size_t idone = 0;
    size_t odone = 0;
    soxr_error_t e = soxr_process(converter_->soxr, mono_.data() + consumed, mono_.size() - consumed,
                                  &idone, out.data() + base, room, &odone);
    // Trims the unused room, so that the next pass appends right after the last real sample.
    out.resize(base + odone);
    if (e) return err(std::string("Resample error: ") + e);
    consumed += idone;
    // Without this check, a call that neither reads nor writes would repeat for ever.
    if (idone == 0 && odone == 0) return err("Resample error: the converter made no progress");
  }
  output_samples_ += out.size();
  return {};
}

Result<std::vector<float>> StreamNormalizer::finish() {
  if (finished_) return err("Resample error: the stream has already ended");
  finished_ = true;
  const uint64_t expected = expected_output(input_frames_, input_rate_, target_rate_);
  std::vector<float> tail;
  if (converter_) {
    constexpr size_t kChunk = 4096;
    for (;;) {
      const size_t base = tail.size();
      tail.resize(base + kChunk);
      size_t odone = 0;
      // A null input tells soxr that the stream has ended; repeated calls then hand out what it
      // still holds, until one gives nothing.
      soxr_error_t e = soxr_process(converter_->soxr, nullptr, 0, nullptr, tail.data() + base,
                                    kChunk, &odone);
      tail.resize(base + odone);
      if (e) return err(std::string("Resample error: ") + e);
      if (odone == 0) break;
      // Never more than the stream's exact length.
      if (output_samples_ + tail.size() >= expected) break;
    }
    converter_.reset();
  }
  // Cut or pad so that the stream's output is exactly its expected length.
  const uint64_t wanted = expected > output_samples_ ? expected - output_samples_ : 0;
  tail.resize(static_cast<size_t>(wanted), 0.0f);
  output_samples_ += tail.size();
  return tail;
}

// Works through at most 1024 frames at a time, so 2500 frames go as 1024, 1024 and 452. Spans
// given to `out` point into the caller's input or into reused buffers, so their samples must be
// used or copied before the next piece.
Status StreamNormalizer::push_into(std::span<const float> interleaved, NormalizedOutput& out) {
  if (finished_) return err("Resample error: the stream has already ended");
  const size_t frames = interleaved.size() / channels_;
  for (size_t first = 0; first < frames; first += kPieceFrames) {
    const size_t n = std::min(kPieceFrames, frames - first);
    const std::span<const float> piece = interleaved.subspan(first * channels_, n * channels_);
    std::span<const float> mono;
    if (channels_ == 1) {
      // A mono piece needs no folding and is used where it lies, without a copy.
      mono = piece;
    } else {
      for (size_t i = 0; i < n; ++i) {
        piece_[i] = channels_ == 2 ? (piece[2 * i] + piece[2 * i + 1]) * 0.5f : piece[i * channels_];
      }
      mono = std::span<const float>(piece_.data(), n);
    }
    input_frames_ += n;
    if (!converter_) {
      output_samples_ += n;
      out.take(mono);
      continue;
    }
    size_t consumed = 0;
    while (consumed < n) {
      size_t idone = 0;
      size_t odone = 0;
      soxr_error_t e = soxr_process(converter_->soxr, mono.data() + consumed, n - consumed, &idone,
                                    converted_.data(), converted_.size(), &odone);
      if (e) return err(std::string("Resample error: ") + e);
      if (idone == 0 && odone == 0) return err("Resample error: the converter made no progress");
      consumed += idone;
      output_samples_ += odone;
      if (odone > 0) out.take(std::span<const float>(converted_.data(), odone));
    }
  }
  return {};
}

// Unlike finish, this keeps the converter, so that restart_into can use it again.
Status StreamNormalizer::finish_into(NormalizedOutput& out) {
  if (finished_) return err("Resample error: the stream has already ended");
  finished_ = true;
  const uint64_t expected = expected_output(input_frames_, input_rate_, target_rate_);
  if (converter_) {
    while (output_samples_ < expected) {
      size_t odone = 0;
      // The room is capped at what is still owed, so the output needs no cutting afterwards.
      const size_t room = static_cast<size_t>(std::min<uint64_t>(converted_.size(), expected - output_samples_));
      soxr_error_t e = soxr_process(converter_->soxr, nullptr, 0, nullptr, converted_.data(), room, &odone);
      if (e) return err(std::string("Resample error: ") + e);
      if (odone == 0) break;
      output_samples_ += odone;
      out.take(std::span<const float>(converted_.data(), odone));
    }
  }
  // Pad to the stream's exact length (the converter gave less than it).
  std::fill(piece_.begin(), piece_.end(), 0.0f);
  // Silence goes out in blocks of up to 1024 samples, with the zeroed `piece_` as their source.
  while (output_samples_ < expected) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_.size(), expected - output_samples_));
    output_samples_ += n;
    out.take(std::span<const float>(piece_.data(), n));
  }
  return {};
}

// soxr_clear discards leftover samples and the end-of-input state, which is cheaper than building
// a new converter. The reset happens even when the flush failed; the caller gets that error, but
// the counters start from 0 again.
Status StreamNormalizer::restart_into(NormalizedOutput& out) {
  Status flushed = finish_into(out);
  if (converter_) soxr_clear(converter_->soxr);
  finished_ = false;
  input_frames_ = 0;
  output_samples_ = 0;
  return flushed;
}

// The output rate is `target_rate`, whatever the name says. Empty input returns before the rate
// and channel checks, so it succeeds even with values that create would refuse.
Result<std::vector<float>> normalize_to_48k_mono(std::span<const float> interleaved,
                                                 uint32_t input_rate, uint16_t channels,
                                                 uint32_t target_rate) {
  if (interleaved.empty()) return std::vector<float>{};
  auto stream = StreamNormalizer::create(input_rate, channels, target_rate);
  if (!stream) return err(stream.error());
  auto head = stream->push(interleaved);
  if (!head) return err(head.error());
  auto tail = stream->finish();
  if (!tail) return err(tail.error());
  std::vector<float> out = std::move(*head);
  // The head alone lacks what the converter held back; only with the tail does the result reach
  // its full length.
  out.insert(out.end(), tail->begin(), tail->end());
  return out;
}

}  // namespace vr::encoder
