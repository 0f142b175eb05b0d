#include "mic/mic_stream.h"

#include <cstdio>
#include <optional>

#include "encoder/normalize.h"
#include "mic/level.h"

namespace vr::mic {

using audio::SampleFormat;

Result<ChosenConfig> choose_stream_config(const audio::InputDevice& device) {
  auto ranges = device.supported_input_configs();
  if (!ranges) return err("Failed to query device configs: " + ranges.error());
  const auto has_48k = [](const audio::ConfigRange& r) { return r.min_rate <= 48000 && 48000 <= r.max_rate; };
  const auto pick = [](const audio::ConfigRange& r, bool convert) {
    return ChosenConfig{audio::StreamConfig{r.channels, 48000, r.format}, StreamShape{convert, 48000, r.channels}};
  };
  for (const auto& r : *ranges) {
    if (r.channels == 1 && has_48k(r) && r.format == SampleFormat::F32) return pick(r, false);
  }
  for (const auto& r : *ranges) {
    if (r.channels == 1 && has_48k(r)) return pick(r, false);
  }
  for (const auto& r : *ranges) {
    if (r.channels >= 2 && has_48k(r) && r.format == SampleFormat::F32) return pick(r, true);
  }
  auto def = device.default_input_config();
  if (!def) return err("Failed to get default input config: " + def.error());
  const bool convert = !(def->sample_rate == 48000 && def->channels == 1);
  return ChosenConfig{*def, StreamShape{convert, def->sample_rate, def->channels}};
}

void convert_i16(std::span<const int16_t> in, std::vector<float>& out) {
  out.resize(in.size());
  constexpr float kScale = 1.0f / 32768.0f;
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]) * kScale;
}

namespace {

// Everything one stream's data callback owns. Only that callback touches it.
struct CallbackState {
  ipc::ChannelPtr channel;
  std::shared_ptr<MicCaptureFeed> feed;  // capture only
  std::shared_ptr<const MonotonicClock> clock;
  StreamShape shape;
  const char* stage;  // "capture" or "monitor"
  LevelThrottle throttle;
  std::optional<encoder::StreamNormalizer> normalizer;
  std::vector<float> input;  // i16 conversion, reused
  std::vector<float> block;  // the converter's output, or a muted block's zeros

  // The device's samples as f32: as they are, or converted from i16 into `input`.
  std::span<const float> as_f32(const audio::InputBlock& b) {
    if (b.f32 != nullptr) return {b.f32, b.samples};
    if (b.i16 != nullptr) {
      convert_i16({b.i16, b.samples}, input);
      return input;
    }
    return {};
  }

  // The prepared 48 kHz mono block; nothing drops the block. A block that needs no
  // conversion is used where it lies.
  std::optional<std::span<const float>> prepare(const audio::InputBlock& b) {
    const std::span<const float> samples = as_f32(b);
    if (!shape.needs_conversion) return samples;
    std::string failure;
    if (!normalizer) {
      auto made = encoder::StreamNormalizer::create(shape.sample_rate, shape.channels);
      if (made) {
        normalizer.emplace(std::move(*made));
      } else {
        failure = made.error();
      }
    }
    if (normalizer) {
      auto out = normalizer->push(samples);
      if (out) {
        block = std::move(*out);
        return std::span<const float>(block);
      }
      failure = out.error();
      normalizer.reset();  // the next block starts a fresh converter
    }
    std::fprintf(stderr, "Mic %s normalize error: %s\n", stage, failure.c_str());
    return std::nullopt;
  }

  void on_capture_block(const audio::InputBlock& b) {
    auto prepared = prepare(b);
    if (!prepared) return;
    std::span<const float> samples = *prepared;
    const uint64_t w = feed->begin_read();
    if ((w & 1) != 0 && !samples.empty()) {
      block.assign(samples.size(), 0.0f);
      samples = block;
    }
    emit_audio_level(channel.get(), samples, "mic", throttle, *clock);
    write_capture_block(*feed, samples);
    feed->end_read(w);
  }

  void on_monitor_block(const audio::InputBlock& b) {
    if (auto samples = prepare(b)) emit_audio_level(channel.get(), *samples, "mic", throttle, *clock);
  }
};

MicOpenResult fail(std::string text) { return MicOpenResult{std::nullopt, MicOpenError{std::move(text), true}}; }

}  // namespace

MicOpenResult open_mic_stream(const std::optional<std::string>& device_id, ipc::ChannelPtr level_channel,
                              std::shared_ptr<MicCaptureFeed> feed, bool capture, MicStreamDeps deps) {
  if (!deps.host) deps.host = audio::default_audio_host();
  if (!deps.clock) deps.clock = std::make_shared<SystemMonotonicClock>();
  audio::AudioHost& host = *deps.host;

  // 1. Device.
  std::shared_ptr<audio::InputDevice> device;
  if (!device_id) {
    device = host.default_input_device();
    if (!device) return fail("No default input device available");
  } else {
    if (auto def = host.default_input_device(); def && describe_input_device(*def) == *device_id) {
      device = std::move(def);
    } else {
      auto all = host.input_devices();
      if (!all) return fail("Failed to enumerate input devices: " + all.error());
      for (auto& d : *all) {
        if (d && describe_input_device(*d) == *device_id) {
          device = d;
          break;
        }
      }
      if (!device) return fail("Selected device '" + *device_id + "' not found");
    }
  }

  // 2. Configuration.
  auto chosen = choose_stream_config(*device);
  if (!chosen) return fail(chosen.error());

  // 3. Callbacks.
  if (capture && !feed) return fail("capture build without a producer feed");
  const SampleFormat format = chosen->config.format;
  if (format != SampleFormat::F32 && format != SampleFormat::I16) {
    const std::string name(audio::sample_format_name(format));
    return fail(capture ? "Unsupported sample format: " + name + ". Expected F32 or I16."
                        : "Unsupported monitor sample format: " + name + ". Expected F32 or I16.");
  }
  auto state = std::make_shared<CallbackState>();
  state->channel = std::move(level_channel);
  state->feed = capture ? feed : nullptr;
  state->clock = deps.clock;
  state->shape = chosen->shape;
  state->stage = capture ? "capture" : "monitor";

  audio::DataCallback on_data;
  audio::ErrorCallback on_error;
  if (capture) {
    on_data = [state](const audio::InputBlock& b) { state->on_capture_block(b); };
    on_error = [feed](const std::string&) { fail_capture_feed(*feed); };
  } else {
    on_data = [state](const audio::InputBlock& b) { state->on_monitor_block(b); };
    on_error = [](const std::string& e) { std::fprintf(stderr, "Mic monitor error: %s\n", e.c_str()); };
  }

  // 4. Build and start.
  auto stream = device->build_input_stream(chosen->config, std::move(on_data), std::move(on_error));
  if (!stream) {
    return fail((capture ? "Failed to build input stream: " : "Failed to build monitor stream: ") + stream.error());
  }
  if (auto started = (*stream)->start(); !started) {
    stream->reset();
    return fail((capture ? "Failed to start mic capture: " : "Failed to start mic monitor: ") + started.error());
  }
  return MicOpenResult{MicStreamHandle(std::move(*stream)), std::nullopt};
}

}  // namespace vr::mic
