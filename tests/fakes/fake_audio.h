#pragma once
// A scriptable audio host for tests: devices with configuration lists, a default
// device, enumeration/build/start failures on cue, blocks delivered by the test
// (synchronously) or by a player thread, and stream errors on cue.
// Dropping a stream waits for a callback in progress and guarantees none runs after.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_device.h"

namespace vr::audio::fake {

struct FakeDeviceSpec {
  std::string id;
  std::optional<std::string> id_error;  // id() fails with this text
  std::string name;
  std::optional<std::string> name_error;
  std::vector<ConfigRange> configs;
  std::optional<std::string> configs_error;
  StreamConfig default_config{2, 44100, SampleFormat::F32};
  std::optional<std::string> default_config_error;
};

struct StreamCore;

class FakeInputDevice final : public InputDevice {
 public:
  explicit FakeInputDevice(FakeDeviceSpec spec) : spec_(std::move(spec)) {}
  ~FakeInputDevice() override { join_player(); }

  Result<std::string> id() const override;
  Result<std::string> name() const override;
  Result<std::vector<ConfigRange>> supported_input_configs() const override;
  Result<StreamConfig> default_input_config() const override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                          ErrorCallback on_error) override;

  // Cues.
  void fail_next_build(std::string text);
  void fail_next_start(std::string text);

  // Delivers one block to every started stream of this device; returns how many got it.
  int deliver(const InputBlock& block);
  int deliver_f32(std::span<const float> samples) { return deliver(InputBlock{samples.data(), nullptr, samples.size()}); }
  int deliver_i16(std::span<const int16_t> samples) { return deliver(InputBlock{nullptr, samples.data(), samples.size()}); }
  // Calls every live stream's error callback; with `fatal` the streams stop for good.
  void raise_error(const std::string& text, bool fatal = true);

  // Plays `blocks` on a thread named "fake-audio", one every `period` (0: at once).
  void start_player(std::vector<std::vector<float>> blocks, std::chrono::microseconds period);
  void join_player();

  // The data callback of the newest stream still alive, to call directly on the
  // test's thread without the fake's own locking and bookkeeping around it (for
  // allocation counts and timing). Empty when there is none.
  DataCallback data_callback_for_test() const;

  std::vector<StreamConfig> built_configs() const;
  int live_streams() const;
  // The room the newest live stream was given (set_room), asked now; empty when it
  // has none.
  std::optional<uint64_t> room() const;

 private:
  friend class FakeAudioHost;
  mutable std::mutex mu_;
  FakeDeviceSpec spec_;
  std::optional<std::string> build_failure_;
  std::optional<std::string> start_failure_;
  std::vector<StreamConfig> built_;
  std::vector<std::weak_ptr<StreamCore>> streams_;
  std::thread player_;
};

class FakeAudioHost final : public AudioHost {
 public:
  std::shared_ptr<InputDevice> default_input_device() override;
  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override;

  std::shared_ptr<FakeInputDevice> add_device(FakeDeviceSpec spec);
  void set_default(std::shared_ptr<FakeInputDevice> device);
  // Every later enumeration fails with `text` (nothing clears it).
  void fail_enumeration(std::optional<std::string> text);
  int enumerations() const { return enumerations_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeInputDevice>> devices_;
  std::shared_ptr<FakeInputDevice> default_;
  std::optional<std::string> enumeration_failure_;
  std::atomic<int> enumerations_{0};
};

// Convenience for tables: one range.
inline ConfigRange range(uint16_t channels, uint32_t min_rate, uint32_t max_rate, SampleFormat f) {
  return ConfigRange{channels, min_rate, max_rate, f};
}

}  // namespace vr::audio::fake
