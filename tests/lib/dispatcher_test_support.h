#pragma once
// Test doubles for the dispatcher: a recording responder, an in-memory channel and
// scriptable audio devices.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/dispatcher.h"
#include "platform/audio_device.h"
#include "platform/ipc.h"

namespace vr::lib::testing_support {

struct Reply {
  bool ok = false;
  std::string text;  // the JSON value, or the error text
  std::thread::id thread;
};

class RecordingResponder final : public Responder {
 public:
  void resolve(std::string json) override { record(Reply{true, std::move(json), std::this_thread::get_id()}); }
  void reject(std::string error) override { record(Reply{false, std::move(error), std::this_thread::get_id()}); }

  std::optional<Reply> reply() const {
    std::lock_guard<std::mutex> l(mu_);
    return reply_;
  }
  int count() const {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }
  // Waits (bounded, as a hang guard) for the answer of a task command.
  std::optional<Reply> wait() const {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return count_ > 0; });
    return reply_;
  }

 private:
  void record(Reply r) {
    std::lock_guard<std::mutex> l(mu_);
    ++count_;
    reply_ = std::move(r);
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Reply> reply_;
  int count_ = 0;
};

class MemoryChannel final : public ipc::Channel {
 public:
  explicit MemoryChannel(uint64_t id) : id(id) {}
  Status send(std::string json) override {
    std::lock_guard<std::mutex> l(mu);
    messages.push_back(std::move(json));
    return {};
  }
  uint64_t id;
  std::mutex mu;
  std::vector<std::string> messages;
};

class FakeDevice final : public audio::InputDevice {
 public:
  FakeDevice(Result<std::string> id, Result<std::string> name) : id_(std::move(id)), name_(std::move(name)) {}
  Result<std::string> id() const override { return id_; }
  Result<std::string> name() const override { return name_; }
  Result<std::vector<audio::ConfigRange>> supported_input_configs() const override { return err("unused"); }
  Result<audio::StreamConfig> default_input_config() const override { return err("unused"); }
  Result<std::unique_ptr<audio::InputStream>> build_input_stream(const audio::StreamConfig&, audio::DataCallback,
                                                                 audio::ErrorCallback) override {
    return err("unused");
  }

 private:
  Result<std::string> id_;
  Result<std::string> name_;
};

class FakeHost final : public audio::AudioHost {
 public:
  std::shared_ptr<audio::InputDevice> default_input_device() override { return default_device; }
  Result<std::vector<std::shared_ptr<audio::InputDevice>>> input_devices() override {
    ++enumerations;
    if (enumeration_error) return err(*enumeration_error);
    return devices;
  }
  std::shared_ptr<audio::InputDevice> default_device;
  std::vector<std::shared_ptr<audio::InputDevice>> devices;
  std::optional<std::string> enumeration_error;
  int enumerations = 0;
};

inline std::shared_ptr<FakeDevice> device(const char* id, const char* name) {
  return std::make_shared<FakeDevice>(id ? Result<std::string>(std::string(id)) : Result<std::string>(err("no id")),
                                      name ? Result<std::string>(std::string(name))
                                           : Result<std::string>(err("no name")));
}

}  // namespace vr::lib::testing_support
