/*
 * Reduces samples to a level (root mean square) and a peak, and paces the messages that carry
 * them. measure_level works on one block, while LevelSum collects over several and is reset once
 * its figures are taken. Both emit functions ask level_due before they build a message, and a yes
 * moves the throttle on, so a null channel uses up the interval too.
 */
#include "mic/level.h"

#include <algorithm>
#include <cmath>

#include "messages/json.h"

namespace vr::mic {

messages::AudioLevelMessage measure_level(std::span<const float> samples, std::string_view stream) {
  messages::AudioLevelMessage m;
  m.stream = std::string(stream);
  if (samples.empty()) return m;
  // Samples 0.6 and -0.8 give a sum of 1.0, a level of sqrt(0.5), about 0.707, and a peak of 0.8.
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  float level = std::sqrt(sum / static_cast<float>(samples.size()));
  float peak = 0.0f;
  for (float s : samples) {
    if (std::isnan(s)) continue;
    peak = std::max(peak, std::fabs(s));
  }
  // NaN needs its own test because std::min(NaN, 1.0f) would return NaN. One NaN sample thus shows
  // as level 1.0, while the peak comes from the other samples.
  const auto cap = [](float v) { return std::isnan(v) ? 1.0f : std::min(v, 1.0f); };
  m.level = cap(level);
  m.peak = cap(peak);
  return m;
}

namespace {
float cap_level(float v) { return std::isnan(v) ? 1.0f : std::min(v, 1.0f); }
}  // namespace

void LevelSum::add(std::span<const float> samples) {
  for (float s : samples) sum_ += s * s;
  for (float s : samples) {
    if (!std::isnan(s)) peak_ = std::max(peak_, std::fabs(s));
  }
  count_ += samples.size();
}

void LevelSum::add_frames(std::span<const float> in, uint16_t channels) {
  if (channels <= 1) return add(in);
  // Five samples with two channels make two frames. A stereo frame of 0.2 and 0.6 counts as one
  // sample of 0.4.
  const size_t frames = in.size() / channels;
  for (size_t i = 0; i < frames; ++i) {
    const float s = channels == 2 ? (in[2 * i] + in[2 * i + 1]) * 0.5f : in[i * channels];
    sum_ += s * s;
    if (!std::isnan(s)) peak_ = std::max(peak_, std::fabs(s));
  }
  count_ += frames;
}

float LevelSum::level() const { return count_ == 0 ? 0.0f : cap_level(std::sqrt(sum_ / static_cast<float>(count_))); }
float LevelSum::peak() const { return count_ == 0 ? 0.0f : cap_level(peak_); }

bool level_due(LevelThrottle& throttle, const MonotonicClock& clock) {
  const MonoInstant now = clock.now();
  if (throttle.last && now - *throttle.last < kLevelInterval) return false;
  throttle.last = now;
  return true;
}

std::string level_message_json(const messages::AudioLevelMessage& m) { return messages::to_json(m); }

void emit_audio_level(ipc::Channel* channel, std::span<const float> samples, std::string_view stream,
                      LevelThrottle& throttle, const MonotonicClock& clock) {
  if (!level_due(throttle, clock)) return;
  if (channel == nullptr) return;
  auto ignored = channel->send(level_message_json(measure_level(samples, stream)));
  (void)ignored;
}

void emit_interval_level(ipc::Channel* channel, LevelSum& sum, std::span<const float> samples,
                         std::string_view stream, LevelThrottle& throttle, const MonotonicClock& clock) {
  // Added before the pace check, so blocks that fall between two messages still count in the next
  // one.
  sum.add(samples);
  if (!level_due(throttle, clock)) return;
  messages::AudioLevelMessage m;
  m.stream = std::string(stream);
  m.level = sum.level();
  m.peak = sum.peak();
  sum = LevelSum{};
  if (channel == nullptr) return;
  auto ignored = channel->send(level_message_json(m));
  (void)ignored;
}

}  // namespace vr::mic
