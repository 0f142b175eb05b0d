#pragma once
// The recording plane's sink over an encoder pipeline's channel.
#include <memory>

#include "encoder/pipeline.h"
#include "mic/recording_plane.h"

namespace vr::mic {

// Sends each chunk as EncoderMessage Samples; false once the encoder thread has ended.
std::unique_ptr<SampleSink> encoder_sample_sink(encoder::EncoderSender sender);

// The same over the pipeline's block pool (EncoderPipeline::block_pool): each chunk is
// copied into pool buffers, so forwarding allocates nothing; it waits while every
// buffer is in use, which holds the plane to the encoder's pace.
std::unique_ptr<SampleSink> encoder_sample_sink(encoder::EncoderSender sender,
                                                std::shared_ptr<encoder::SampleBlockPool> pool);

}  // namespace vr::mic
