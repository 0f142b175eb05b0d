#include "mic/encoder_sink.h"

namespace vr::mic {

namespace {
class EncoderSampleSink final : public SampleSink {
 public:
  explicit EncoderSampleSink(encoder::EncoderSender sender) : sender_(std::move(sender)) {}
  bool send_samples(std::vector<float> samples) override {
    return sender_.send(encoder::EncoderMessage::samples(std::move(samples)));
  }

 private:
  encoder::EncoderSender sender_;
};
}  // namespace

std::unique_ptr<SampleSink> encoder_sample_sink(encoder::EncoderSender sender) {
  return std::make_unique<EncoderSampleSink>(std::move(sender));
}

}  // namespace vr::mic
