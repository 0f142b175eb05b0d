#pragma once
// Level metering of captured blocks: at most one AudioLevelMessage per 67 ms per stream.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "messages/signal.h"
#include "platform/clock.h"
#include "platform/ipc.h"

namespace vr::mic {

inline constexpr std::chrono::milliseconds kLevelInterval{67};

// One per opened stream; only that stream's data callback uses it.
struct LevelThrottle {
  std::optional<MonoInstant> last;  // when the last message left
};

// RMS (summed in f32, in order) and peak (NaN ignored), each capped at 1.0; NaN -> 1.0.
messages::AudioLevelMessage measure_level(std::span<const float> samples, std::string_view stream);

// The same figures for a block measured piece by piece, in order.
class LevelSum {
 public:
  void add(std::span<const float> samples);
  // Interleaved frames as the device delivered them, each folded to mono as the
  // converter folds it (1 channel as is, 2 averaged, more: the first); a trailing
  // partial frame is left out.
  void add_frames(std::span<const float> interleaved, uint16_t channels);
  // `frames` samples of silence (a muted block).
  void add_silence(size_t frames) { count_ += frames; }
  float level() const;
  float peak() const;

 private:
  float sum_ = 0.0f;
  float peak_ = 0.0f;
  size_t count_ = 0;
};

// Whether a level message may leave now (67 ms after the last one); if so, the
// throttle takes this moment as the last.
bool level_due(LevelThrottle& throttle, const MonotonicClock& clock);

// The message's JSON text: {"stream":"mic","level":0.5,"peak":1.0}.
std::string level_message_json(const messages::AudioLevelMessage& m);

// Sends one level message for `samples` unless one left less than 67 ms ago (on the
// monotonic clock). Send failures are ignored.
void emit_audio_level(ipc::Channel* channel, std::span<const float> samples, std::string_view stream,
                      LevelThrottle& throttle, const MonotonicClock& clock);

// The same pace, but each message measures everything added to `sum` since the last
// one: a stream whose blocks come in small pieces (down to a single frame) still shows
// its level over the whole interval. `sum` starts afresh after each message.
void emit_interval_level(ipc::Channel* channel, LevelSum& sum, std::span<const float> samples,
                         std::string_view stream, LevelThrottle& throttle, const MonotonicClock& clock);

}  // namespace vr::mic
