#pragma once
// The recording plane's sink over an encoder pipeline's channel.
#include <memory>

#include "encoder/pipeline.h"
#include "mic/recording_plane.h"

namespace vr::mic {

// Sends each chunk as EncoderMessage Samples; false once the encoder thread has ended.
std::unique_ptr<SampleSink> encoder_sample_sink(encoder::EncoderSender sender);

}  // namespace vr::mic
