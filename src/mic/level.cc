#include "mic/level.h"

#include <charconv>
#include <cmath>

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

namespace {
void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  std::string_view text(buf, static_cast<size_t>(end - buf));
  out += text;
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}
void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[(c >> 4) & 0xf];
      out += hex[c & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}
}  // namespace

std::string level_message_json(const messages::AudioLevelMessage& m) {
  std::string out;
  out.reserve(64);
  out += "{\"stream\":";
  append_string(out, m.stream);
  out += ",\"level\":";
  append_f32(out, m.level);
  out += ",\"peak\":";
  append_f32(out, m.peak);
  out += '}';
  return out;
}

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
