#pragma once
// The read-back probe: a finished recording counts as valid only after it was read
// back, demuxed and decoded in full under the recording contract, before a deadline.
#include <cstdint>

#include "messages/signal.h"
#include "platform/clock.h"
#include "platform/fd.h"

namespace vr::encoder {

// The recording contract as the probe enforces it.
inline constexpr uint64_t kProbeMaxFileBytes = 134'217'728;  // 128 MiB
inline constexpr uint32_t kProbeSampleRate = 48'000;
inline constexpr uint16_t kProbeMaxPreSkip = 5'760;          // 120 ms
inline constexpr uint64_t kProbeMaxPacketBytes = 4'096;
inline constexpr uint64_t kProbeMaxPackets = 600'000;
inline constexpr int kProbeMaxPacketSamples = 5'760;
inline constexpr double kProbeMaxDurationSecs = 10'800.0;
inline constexpr size_t kProbeReadBufferBytes = 64 * 1024;

// Reads the file behind `retained` (the descriptor held in the pipeline's retained
// artifact handle; the caller holds that handle's lock for the whole call) through a
// private duplicate, never by path, and never moves the retained descriptor's offset.
// The deadline is tested before the file is touched and before every packet.
messages::ProbeResult probe_artifact_handle(const UniqueFd& retained, MonoInstant deadline,
                                            const MonotonicClock& clock);

}  // namespace vr::encoder
