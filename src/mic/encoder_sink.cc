/*
 * Turns the recording plane's sink calls into messages on an encoder's channel. Both factories
 * build the same class, and whether it was given a block pool decides how spans travel. The result
 * of each send goes straight back to the caller.
 */
#include "mic/encoder_sink.h"

namespace vr::mic {

namespace {
class EncoderSampleSink final : public SampleSink {
 public:
  EncoderSampleSink(encoder::EncoderSender sender, std::shared_ptr<encoder::SampleBlockPool> pool)
      : sender_(std::move(sender)), pool_(std::move(pool)) {}
  bool send_samples(std::vector<float> samples) override {
    return sender_.send(encoder::EncoderMessage::samples(std::move(samples)));
  }
  bool send_span(std::span<const float> samples) override {
    // The one-argument factory passes a null pool, which leaves spans to the base class.
    if (!pool_) return SampleSink::send_span(samples);
    return encoder::send_pooled(sender_, *pool_, samples);
  }
  // Only the count travels, so a long silence needs no buffer of zeros here.
  bool send_silence(uint64_t count) override { return sender_.send(encoder::EncoderMessage::silence(count)); }
  bool send_prefix(encoder::TrackPrefixSource source) override {
    return sender_.send(encoder::EncoderMessage::prefix(std::move(source)));
  }

 private:
  encoder::EncoderSender sender_;
  std::shared_ptr<encoder::SampleBlockPool> pool_;
};
}  // namespace

std::unique_ptr<SampleSink> encoder_sample_sink(encoder::EncoderSender sender) {
  return std::make_unique<EncoderSampleSink>(std::move(sender), nullptr);
}

std::unique_ptr<SampleSink> encoder_sample_sink(encoder::EncoderSender sender,
                                                std::shared_ptr<encoder::SampleBlockPool> pool) {
  return std::make_unique<EncoderSampleSink>(std::move(sender), std::move(pool));
}

}  // namespace vr::mic
