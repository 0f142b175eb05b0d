#pragma once
// The read-back probe: a finished recording counts as valid only after it was read
// back, demuxed and decoded in full under the recording contract, before a deadline.
#include <cstdint>
#include <optional>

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

// How the probe spreads its decoding over threads. Packets are decoded in
// independent runs of consecutive packets, each decoder starting a few packets early
// (the codec's pre-roll) so that every counted packet is decoded once with a
// settled state; the verdict is the one a single decoder would reach.
struct ProbeOptions {
  // Decoding threads beside the reading one; 0 decodes on the calling thread as it
  // reads. Unset: one per processor the process may run on, when it has more than one.
  std::optional<unsigned> decode_threads;
};

// The decoding threads used on this machine when none are asked for.
unsigned default_probe_decode_threads();

// Reads the file behind `retained` (the descriptor held in the pipeline's retained
// artifact handle; the caller holds that handle's lock for the whole call) through a
// private duplicate, never by path, and never moves the retained descriptor's offset.
// The deadline is tested before the file is touched, as every element begins and
// before every packet; only the calling thread reads the clock. Memory stays within a
// fixed bound whatever the file holds: elements the verdict does not need are
// skipped unread, and nothing is kept per element or per packet.
messages::ProbeResult probe_artifact_handle(const UniqueFd& retained, MonoInstant deadline,
                                            const MonotonicClock& clock,
                                            const ProbeOptions& options = {});

}  // namespace vr::encoder
