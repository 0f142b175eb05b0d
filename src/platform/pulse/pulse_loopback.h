#pragma once
// The PulseAudio loopback: the monitor of the server's default sink. An endpoint id is
// a sink name; the enumerator follows the server's default sink through its change
// events. Streams are never moved (a stream whose sink goes away fails, and the
// enumerator then reports the device as gone). Overruns and holes in the monitor's
// data reach the worker as the discontinuity flag of the next packet; a span the
// monitor never delivered (its sink suspended, or more than the server could hold
// while the program was stopped) also as that packet's lost frames.
#include <memory>
#include <optional>
#include <string>

#include "platform/loopback.h"

namespace vr::loopback::pulse {

// `server` as libpulse takes it; nothing means the environment's.
Result<std::unique_ptr<Enumerator>> open_enumerator(const std::optional<std::string>& server);

}  // namespace vr::loopback::pulse
