#include "mic/mic_stream.h"

#include <algorithm>
#include <cstdio>
#include <limits>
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

// i16 samples are converted this many frames at a time.
constexpr size_t kI16PieceFrames = 1024;

// Everything one stream's data callback owns. Only that callback touches it while the
// stream runs; after the stream has stopped, the control side finishes it. All of it
// is made before the stream starts: a block allocates nothing.
struct CallbackState final : encoder::NormalizedOutput {
  std::shared_ptr<MicCaptureFeed> feed;  // capture only
  std::shared_ptr<LevelMailbox> levels;
  std::shared_ptr<const MonotonicClock> clock;
  StreamShape shape;
  const char* stage = "";  // "capture" or "monitor"
  LevelThrottle throttle;
  std::optional<encoder::StreamNormalizer> normalizer;
  std::string converter_failure;  // the converter could not be made: blocks are dropped
  std::vector<float> input;       // one piece of i16 samples as f32
  std::vector<float> zeros;       // a muted piece

  // Where the stream stands: frames the device handed over before the block in
  // progress, 48 kHz samples delivered so far, and when the stream's first frame was
  // captured (by the latest block that told). The converter keeps its output aligned
  // with its input, so delivered sample k was captured k / 48,000 s after that.
  uint64_t frames_in = 0;
  uint64_t samples_out = 0;
  MonoInstant stream_zero{};

  // The block in progress.
  bool muted = false;
  bool wrote = false;
  // Everything metered since the last level message: blocks can come in pieces as
  // small as one frame, and a message shows the level of its whole interval.
  LevelSum level;

  // One piece of the prepared 48 kHz mono block: muted, metered, written.
  void take(std::span<const float> mono) override {
    if (!muted) return deliver(mono);
    while (!mono.empty()) {
      const size_t n = std::min(mono.size(), zeros.size());
      deliver(std::span<const float>(zeros.data(), n));
      mono = mono.subspan(n);
    }
  }

  void deliver(std::span<const float> mono) {
    if (feed) {
      MonoInstant first_at{};
      if (stream_zero != MonoInstant{}) {
        const auto ns = static_cast<int64_t>(static_cast<unsigned __int128>(samples_out) * 1'000'000'000 /
                                             encoder::kTargetRate);
        first_at = stream_zero + std::chrono::nanoseconds(ns);
      }
      write_capture_block(*feed, mono, first_at);
      wrote = true;
    }
    samples_out += mono.size();
  }

  // The device frames the recording can take now: the plane's room, less what the
  // converter may still hand on from earlier blocks, at the device's rate.
  uint64_t room_frames() const {
    const uint64_t room = capture_room(*feed);
    if (room == std::numeric_limits<uint64_t>::max() || !shape.needs_conversion) return room;
    const uint64_t slack = kI16PieceFrames;
    if (room <= slack) return 0;
    const unsigned __int128 frames = static_cast<unsigned __int128>(room - slack) *
                                     std::max<uint32_t>(shape.sample_rate, 1) / encoder::kTargetRate;
    return static_cast<uint64_t>(frames);
  }

  // Notes when the block's first frame was captured, when the device tells.
  void locate(const audio::InputBlock& b) {
    if (b.captured_at == MonoInstant{}) return;
    const uint32_t rate = std::max<uint32_t>(shape.sample_rate, 1);
    const auto before = static_cast<int64_t>(static_cast<unsigned __int128>(frames_in) * 1'000'000'000 / rate);
    stream_zero = b.captured_at - std::chrono::nanoseconds(before);
  }

  void report(const std::string& failure) {
    std::fprintf(stderr, "Mic %s normalize error: %s\n", stage, failure.c_str());
  }

  // Device samples as f32 on to the converter (or straight on). The meter reads the
  // samples the device delivered, not the converter's output, which for a short block
  // can be empty while the converter fills its filter.
  bool prepare_f32(std::span<const float> samples) {
    const uint16_t channels = std::max<uint16_t>(shape.channels, 1);
    if (muted) {
      level.add_silence(samples.size() / channels);
    } else {
      level.add_frames(samples, channels);
    }
    if (!shape.needs_conversion) {
      take(samples);
      return true;
    }
    if (Status s = normalizer->push_into(samples, *this); !s) {
      report(s.error());
      // Whatever the converter held still goes to the recording; the next block
      // starts a fresh conversion.
      if (Status r = normalizer->restart_into(*this); !r) report(r.error());
      return false;
    }
    return true;
  }

  bool prepare(const audio::InputBlock& b) {
    if (!converter_failure.empty()) {
      report(converter_failure);
      return false;
    }
    if (b.f32 != nullptr) return prepare_f32({b.f32, b.samples});
    if (b.i16 == nullptr) return prepare_f32({});
    // Whole frames per piece, so the converter never sees a frame split in two.
    const size_t piece = input.size();
    for (size_t first = 0; first < b.samples; first += piece) {
      const size_t n = std::min(piece, b.samples - first);
      constexpr float kScale = 1.0f / 32768.0f;
      for (size_t i = 0; i < n; ++i) input[i] = static_cast<float>(b.i16[first + i]) * kScale;
      if (!prepare_f32(std::span<const float>(input.data(), n))) return false;
    }
    return true;
  }

  void begin_block(bool block_muted) {
    muted = block_muted;
    wrote = false;
  }

  void end_block() {
    if (!level_due(throttle, *clock)) return;
    levels->post(level.level(), level.peak());
    level = LevelSum{};
  }

  void on_capture_block(const audio::InputBlock& b) {
    const uint64_t w = feed->begin_read();
    begin_block((w & 1) != 0);
    locate(b);
    frames_in += b.samples / std::max<uint16_t>(shape.channels, 1);
    if (prepare(b)) {
      // A block the converter kept entirely still confirms the capture.
      if (!wrote) write_capture_block(*feed, {});
      // Silence standing in for a span the device did not deliver: the track keeps
      // wall time, and the recording says that audio is missing.
      if (b.gap) {
        const uint64_t frames = b.samples / std::max<uint16_t>(shape.channels, 1);
        note_capture_gap(*feed, frames * encoder::kTargetRate / std::max<uint32_t>(shape.sample_rate, 1));
      }
      end_block();
    }
    feed->end_read(w);
  }

  void on_monitor_block(const audio::InputBlock& b) {
    begin_block(false);
    if (prepare(b)) end_block();
  }

  // On the control side once no callback runs any more: the converter's tail goes to
  // the recording under the mute state of now, then the plane's last buffer goes on.
  void after_capture_stopped() {
    const uint64_t w = feed->begin_read();
    begin_block((w & 1) != 0);
    if (normalizer) {
      if (Status s = normalizer->finish_into(*this); !s) report(s.error());
    }
    feed->end_read(w);
    flush_capture_feed(*feed);
  }
};

MicOpenResult fail(std::string text) { return MicOpenResult{std::nullopt, MicOpenError{std::move(text), true}}; }

}  // namespace

MicOpenResult open_mic_stream(const std::optional<std::string>& device_id, ipc::ChannelPtr level_channel,
                              std::shared_ptr<MicCaptureFeed> feed, bool capture, MicStreamDeps deps) {
  if (!deps.host) deps.host = audio::default_audio_host();
  if (!deps.clock) deps.clock = std::make_shared<SystemMonotonicClock>();
  if (!deps.courier) deps.courier = LevelCourier::shared();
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
  state->levels = deps.courier->open(std::move(level_channel), "mic");
  state->feed = capture ? feed : nullptr;
  state->clock = deps.clock;
  state->shape = chosen->shape;
  state->stage = capture ? "capture" : "monitor";
  const uint16_t channels = std::max<uint16_t>(chosen->config.channels, 1);
  state->input.assign(kI16PieceFrames * channels, 0.0f);
  state->zeros.assign(kI16PieceFrames, 0.0f);
  if (chosen->shape.needs_conversion) {
    auto made = encoder::StreamNormalizer::create(chosen->shape.sample_rate, chosen->shape.channels);
    if (made) {
      state->normalizer.emplace(std::move(*made));
    } else {
      state->converter_failure = made.error();
    }
  }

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
  // While the recording's plane is full, what the device captured waits with it.
  if (capture) (*stream)->set_room([state] { return state->room_frames(); });
  if (auto started = (*stream)->start(); !started) {
    stream->reset();
    return fail((capture ? "Failed to start mic capture: " : "Failed to start mic monitor: ") + started.error());
  }
  std::function<void()> after_stop;
  if (capture) after_stop = [state] { state->after_capture_stopped(); };
  return MicOpenResult{MicStreamHandle(std::move(*stream), std::move(after_stop)), std::nullopt};
}

}  // namespace vr::mic
