#pragma once
// The device stream as the lifecycle builds it: open_mic_stream behind a StreamBuilder.
#include <memory>
#include <optional>
#include <string>

#include "mic/lifecycle.h"
#include "mic/mic_stream.h"

namespace vr::mic {

// Opens and starts a capture (with `feed`) or a level monitor (without) when run.
StreamBuilder mic_stream_builder(std::optional<std::string> device_id, ipc::ChannelPtr level_channel,
                                 std::shared_ptr<MicCaptureFeed> feed, MicStreamDeps deps = {});

}  // namespace vr::mic
