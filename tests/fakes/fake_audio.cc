/*
 * Builds scripted input streams for tests and pushes audio blocks and errors into their callbacks.
 * A stream object owns its StreamCore while the device keeps a weak pointer, so a dropped stream's
 * core expires and is passed over. deliver and raise_error collect the surviving cores under mu_,
 * release it, then call back under the core's callback_mu. Where both mutexes are held, mu_ is
 * taken first.
 */
#include "fakes/fake_audio.h"


#include "platform/threads.h"

namespace vr::audio::fake {

struct StreamCore {
  std::mutex callback_mu;  // held while a callback runs
  DataCallback on_data;
  ErrorCallback on_error;
  RoomCallback room;
  StreamConfig config;
  bool started = false;
  // Set when the stream object is destroyed. Needed because a delivery may still hold the core
  // after that.
  bool dead = false;
};

namespace {
class FakeInputStream final : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<StreamCore> core, std::optional<std::string> start_failure)
      : core_(std::move(core)), start_failure_(std::move(start_failure)) {}
  ~FakeInputStream() override {
    // Blocks until a running callback returns, so a stream must not be destroyed from inside its
    // own callback: that thread would lock callback_mu twice.
    std::lock_guard<std::mutex> l(core_->callback_mu);
    core_->dead = true;
    core_->on_data = nullptr;
    core_->on_error = nullptr;
  }
  Status start() override {
    // The failure is not consumed, so repeated starts of this stream fail too.
    if (start_failure_) return err(*start_failure_);
    std::lock_guard<std::mutex> l(core_->callback_mu);
    core_->started = true;
    return {};
  }
  void set_room(RoomCallback room) override {
    std::lock_guard<std::mutex> l(core_->callback_mu);
    core_->room = std::move(room);
  }

 private:
  std::shared_ptr<StreamCore> core_;
  std::optional<std::string> start_failure_;
};
}  // namespace

Result<std::string> FakeInputDevice::id() const {
  std::lock_guard<std::mutex> l(mu_);
  if (spec_.id_error) return err(*spec_.id_error);
  return spec_.id;
}

Result<std::string> FakeInputDevice::name() const {
  std::lock_guard<std::mutex> l(mu_);
  if (spec_.name_error) return err(*spec_.name_error);
  return spec_.name;
}

Result<std::vector<ConfigRange>> FakeInputDevice::supported_input_configs() const {
  std::lock_guard<std::mutex> l(mu_);
  if (spec_.configs_error) return err(*spec_.configs_error);
  return spec_.configs;
}

Result<StreamConfig> FakeInputDevice::default_input_config() const {
  std::lock_guard<std::mutex> l(mu_);
  if (spec_.default_config_error) return err(*spec_.default_config_error);
  return spec_.default_config;
}

Result<std::unique_ptr<InputStream>> FakeInputDevice::build_input_stream(const StreamConfig& config,
                                                                         DataCallback on_data,
                                                                         ErrorCallback on_error) {
  std::lock_guard<std::mutex> l(mu_);
  // Recorded before the failure check, so built_configs also lists refused builds.
  built_.push_back(config);
  if (build_failure_) {
    std::string e = std::move(*build_failure_);
    // Moving the string out leaves the optional engaged; without the reset the next build would
    // fail as well.
    build_failure_.reset();
    return err(e);
  }
  auto core = std::make_shared<StreamCore>();
  core->on_data = std::move(on_data);
  core->on_error = std::move(on_error);
  core->config = config;
  streams_.push_back(core);
  // The cue goes to the stream built now, so fail_next_start must come before the build. A refused
  // build returns earlier and leaves the cue for the next one.
  std::optional<std::string> start_failure = std::move(start_failure_);
  start_failure_.reset();
  return std::unique_ptr<InputStream>(new FakeInputStream(core, std::move(start_failure)));
}

void FakeInputDevice::fail_next_build(std::string text) {
  std::lock_guard<std::mutex> l(mu_);
  build_failure_ = std::move(text);
}

void FakeInputDevice::fail_next_start(std::string text) {
  std::lock_guard<std::mutex> l(mu_);
  start_failure_ = std::move(text);
}

DataCallback FakeInputDevice::data_callback_for_test() const {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if (auto c = it->lock(); c && !c->dead) return c->on_data;
  }
  return {};
}

std::optional<uint64_t> FakeInputDevice::room() const {
  std::shared_ptr<StreamCore> newest;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Stops at the newest core that still exists. If that one turns out dead below, the answer is
    // empty; older streams are not tried.
    for (auto it = streams_.rbegin(); it != streams_.rend() && !newest; ++it) newest = it->lock();
  }
  if (!newest) return std::nullopt;
  std::lock_guard<std::mutex> l(newest->callback_mu);
  if (newest->dead || !newest->room) return std::nullopt;
  return newest->room();
}

int FakeInputDevice::deliver(const InputBlock& block) {
  std::vector<std::shared_ptr<StreamCore>> cores;
  {
    // mu_ covers only the snapshot. Held during the callbacks, it would be locked twice by a
    // callback that calls, say, built_configs.
    std::lock_guard<std::mutex> l(mu_);
    for (auto& w : streams_) {
      if (auto c = w.lock()) cores.push_back(std::move(c));
    }
  }
  int n = 0;
  for (auto& c : cores) {
    std::lock_guard<std::mutex> l(c->callback_mu);
    // Skipped streams are not counted: with three streams of which one was not started, the result
    // is 2.
    if (c->dead || !c->started || !c->on_data) continue;
    c->on_data(block);
    ++n;
  }
  return n;
}

void FakeInputDevice::raise_error(const std::string& text, bool fatal) {
  std::vector<std::shared_ptr<StreamCore>> cores;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& w : streams_) {
      if (auto c = w.lock()) cores.push_back(std::move(c));
    }
  }
  for (auto& c : cores) {
    std::lock_guard<std::mutex> l(c->callback_mu);
    // Unlike deliver, this does not look at started, so a stream that was built but not started
    // gets the error too.
    if (c->dead || !c->on_error) continue;
    c->on_error(text);
    // From here deliver passes the stream over, though live_streams still counts it.
    if (fatal) c->started = false;
  }
}

void FakeInputDevice::start_player(std::vector<std::vector<float>> blocks, std::chrono::microseconds period) {
  // Assigning to a thread that is still joinable would terminate the program, so a second call
  // first waits for the earlier blocks to finish.
  join_player();
  player_ = std::thread([this, blocks = std::move(blocks), period] {
    set_current_thread_name("fake-audio");
    auto next = std::chrono::steady_clock::now();
    for (const auto& b : blocks) {
      if (period.count() > 0) {
        // Deadlines are absolute, so callback time does not add up: with a 10 ms period, blocks
        // are due 10, 20 and 30 ms after the start, and a late one is followed at once by those
        // already due.
        next += period;
        std::this_thread::sleep_until(next);
      }
      deliver_f32(b);
    }
  });
}

void FakeInputDevice::join_player() {
  if (player_.joinable()) player_.join();
}

std::vector<StreamConfig> FakeInputDevice::built_configs() const {
  std::lock_guard<std::mutex> l(mu_);
  return built_;
}

int FakeInputDevice::live_streams() const {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (auto& w : streams_) {
    if (auto c = w.lock()) {
      // Waits for a callback in progress, so this must not be called from a stream's callback.
      std::lock_guard<std::mutex> cl(c->callback_mu);
      if (!c->dead) ++n;
    }
  }
  return n;
}

std::shared_ptr<InputDevice> FakeAudioHost::default_input_device() {
  std::lock_guard<std::mutex> l(mu_);
  return default_;
}

Result<std::vector<std::shared_ptr<InputDevice>>> FakeAudioHost::input_devices() {
  // Counted before the failure check, so failed enumerations count too.
  ++enumerations_;
  std::lock_guard<std::mutex> l(mu_);
  if (enumeration_failure_) return err(*enumeration_failure_);
  return std::vector<std::shared_ptr<InputDevice>>(devices_.begin(), devices_.end());
}

std::shared_ptr<FakeInputDevice> FakeAudioHost::add_device(FakeDeviceSpec spec) {
  auto d = std::make_shared<FakeInputDevice>(std::move(spec));
  std::lock_guard<std::mutex> l(mu_);
  devices_.push_back(d);
  return d;
}

// The device need not have been added to the host's list; a null pointer means there is no
// default.
void FakeAudioHost::set_default(std::shared_ptr<FakeInputDevice> device) {
  std::lock_guard<std::mutex> l(mu_);
  default_ = std::move(device);
}

void FakeAudioHost::fail_enumeration(std::optional<std::string> text) {
  std::lock_guard<std::mutex> l(mu_);
  // An empty optional removes the failure, and enumerations succeed again.
  enumeration_failure_ = std::move(text);
}

}  // namespace vr::audio::fake
