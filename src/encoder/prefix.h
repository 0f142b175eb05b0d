#pragma once
// What opens a recording's file before its own audio. A microphone recording that
// takes over a session after an earlier one (a recovery, an unmute that starts a new
// capture) holds the whole session in its one file: the earlier recording's track,
// which begins where the session began, then silence up to where this recording
// begins.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "messages/signal.h"
#include "platform/result.h"

namespace vr::encoder {

struct TrackPrefix {
  // A finished recording of the same session whose packets open this file.
  std::optional<std::filesystem::path> earlier;
  // What the earlier recording's audio held (counted into this one's, so that a file
  // whose own part is silent still reports the speech it holds).
  std::optional<messages::SignalSummary> earlier_signal;
  // Where this recording's own audio begins, in 48 kHz samples from the session's start.
  uint64_t start_samples = 0;
  // How long the earlier recording was (its timeline), when known. Its packets decode
  // to more than that (the codec's delay and the padding of its last frame); where
  // they run past this recording's start, the digital silence that leads this
  // recording's own audio gives way to them, so its sound stays where it was captured.
  std::optional<uint64_t> earlier_samples;
};

// What a prefix source calls, again and again, while it waits: the encoder takes in
// the recording's own audio meanwhile (for a few milliseconds each time), so that the
// capture never waits on it. False once the recording has been aborted: the source
// stops waiting then.
using PrefixPause = std::function<bool()>;
// Tells the prefix when the encoder thread asks (before any of the recording's own
// audio): it may wait for the earlier recording to finish, calling `pause` between
// looks.
using TrackPrefixSource = std::function<TrackPrefix(const PrefixPause& pause)>;

// Hands each Opus packet of a finished WebM recording to `on_packet`, in order, with
// the number of 48 kHz samples it decodes to; stops at the first error.
Status for_each_opus_packet(const std::filesystem::path& path,
                            const std::function<Status(std::span<const uint8_t> packet, uint32_t samples)>& on_packet);
// The same, with the samples that each packet's DiscardPadding trims from its end.
Status for_each_opus_packet(
    const std::filesystem::path& path,
    const std::function<Status(std::span<const uint8_t> packet, uint32_t samples, uint32_t discard)>& on_packet);

}  // namespace vr::encoder
