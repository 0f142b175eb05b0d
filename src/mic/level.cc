#include "mic/level.h"

#include <cmath>

#include "messages/json.h"

namespace vr::mic {

messages::AudioLevelMessage measure_level(std::span<const float> samples, std::string_view stream) {
  messages::AudioLevelMessage m;
  m.stream = std::string(stream);
  if (samples.empty()) return m;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  float level = std::sqrt(sum / static_cast<float>(samples.size()));
  float peak = 0.0f;
  for (float s : samples) {
    if (std::isnan(s)) continue;
    peak = std::max(peak, std::fabs(s));
  }
  const auto cap = [](float v) { return std::isnan(v) ? 1.0f : std::min(v, 1.0f); };
  m.level = cap(level);
  m.peak = cap(peak);
  return m;
}

std::string level_message_json(const messages::AudioLevelMessage& m) { return messages::to_json(m); }

void emit_audio_level(ipc::Channel* channel, std::span<const float> samples, std::string_view stream,
                      LevelThrottle& throttle, const MonotonicClock& clock) {
  const MonoInstant now = clock.now();
  if (throttle.last && now - *throttle.last < kLevelInterval) return;
  throttle.last = now;
  if (channel == nullptr) return;
  auto ignored = channel->send(level_message_json(measure_level(samples, stream)));
  (void)ignored;
}

}  // namespace vr::mic
