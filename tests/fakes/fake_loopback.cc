/*
 * Plays a scripted loopback device to capture code that pulls packets from it. The factory makes
 * enumerators, these make clients, and they all work on one FakeLoopback, whose mutex guards the
 * script, the packet queue and the recorded state. Errors are read at the time of the call and
 * stay set, so a test can change them between steps. The condition variable serves both held
 * activations and waits for endpoint queries.
 */
#include "fakes/fake_loopback.h"

#include <cstring>

namespace vr::loopback::fake {

namespace {

// Keeps no state of its own: clients of the same fake share one queue and one set of flags, which
// outlive them.
class FakeClient final : public CaptureClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeLoopback> f) : f_(std::move(f)) {}

  Result<MixFormat> mix_format() override {
    std::lock_guard<std::mutex> l(f_->mu);
    if (f_->format_error) return err(*f_->format_error);
    return f_->format;
  }
  Result<DevicePeriods> device_periods() override {
    std::lock_guard<std::mutex> l(f_->mu);
    if (f_->periods_error) return err(*f_->periods_error);
    return f_->periods;
  }
  Status initialize(int64_t buffer_hns) override {
    std::lock_guard<std::mutex> l(f_->mu);
    if (f_->init_error) return err(*f_->init_error);
    f_->client.initialized = true;
    f_->client.buffer_hns = buffer_hns;
    return {};
  }
  Status start() override {
    std::lock_guard<std::mutex> l(f_->mu);
    if (f_->start_error) return err(*f_->start_error);
    f_->client.started = true;
    return {};
  }
  Status stop(std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> l(f_->mu);
    // started stays true, so after a start and a stop both flags read true.
    f_->client.stopped = true;
    return {};
  }
  Result<std::optional<uint32_t>> next_packet_size() override {
    std::lock_guard<std::mutex> l(f_->mu);
    if (f_->next_size_error) return err(*f_->next_size_error);
    // An empty queue is a success with no value, not an error.
    if (f_->packets.empty()) return std::optional<uint32_t>();
    const FakePacket& p = f_->packets.front();
    // Peeks without removing. A packet of 480 frames announced as 960 yields 960 here, while
    // read_packet reports 480.
    return std::optional<uint32_t>(p.announced_frames.value_or(p.frames));
  }
  Result<Packet> read_packet(std::span<uint8_t> buffer) override {
    std::lock_guard<std::mutex> l(f_->mu);
    // Checked before the pop, so a failed read leaves the packet queued.
    if (f_->read_error) return err(*f_->read_error);
    if (f_->packets.empty()) return err("no packet");
    FakePacket p = std::move(f_->packets.front());
    // The packet is gone even if the buffer is too small: with 16 bytes queued and room for 8, the
    // other 8 are lost and the reported size is 16.
    f_->packets.pop_front();
    // Like the real client, a packet is copied only as far as the buffer reaches, but
    // its full size is reported.
    std::memcpy(buffer.data(), p.bytes.data(), std::min(buffer.size(), p.bytes.size()));
    return Packet{p.frames, p.flags, p.qpc_hns, p.bytes.size(), p.lost_frames};
  }

 private:
  std::shared_ptr<FakeLoopback> f_;
};

class FakeEnumerator final : public Enumerator {
 public:
  explicit FakeEnumerator(std::shared_ptr<FakeLoopback> f) : f_(std::move(f)) {}
  Result<std::string> default_render_endpoint() override {
    std::lock_guard<std::mutex> l(f_->mu);
    // Counted before the error check, so failed queries also satisfy wait_endpoint_queries.
    ++f_->endpoint_queries;
    f_->cv.notify_all();
    if (f_->endpoint_error) return err(*f_->endpoint_error);
    return f_->default_endpoint;
  }
  Result<std::unique_ptr<CaptureClient>> activate(const std::string&) override {
    std::unique_lock<std::mutex> l(f_->mu);
    ++f_->activation_count;
    f_->cv.notify_all();
    // Waiting releases mu, so the test can go on scripting; an activate_error set during the hold
    // still applies. There is no timeout, so a hold must be released.
    f_->cv.wait(l, [&] { return !f_->hold; });
    if (f_->activate_error) return err(*f_->activate_error);
    return std::unique_ptr<CaptureClient>(std::make_unique<FakeClient>(f_));
  }

 private:
  std::shared_ptr<FakeLoopback> f_;
};

}  // namespace

FakePacket f32_packet(std::span<const float> interleaved, uint16_t channels, uint64_t qpc_hns, PacketFlags flags) {
  FakePacket p;
  p.bytes.resize(interleaved.size() * 4);
  std::memcpy(p.bytes.data(), interleaved.data(), p.bytes.size());
  // channels must not be zero. 960 samples in 2 channels give 480 frames and 3840 bytes; with 5
  // samples the count rounds down to 2 frames, but all 20 bytes are kept.
  p.frames = static_cast<uint32_t>(interleaved.size() / channels);
  p.flags = flags;
  p.qpc_hns = qpc_hns;
  return p;
}

FakePacket i16_packet(std::span<const int16_t> interleaved, uint16_t channels, uint64_t qpc_hns, PacketFlags flags) {
  FakePacket p;
  p.bytes.resize(interleaved.size() * 2);
  std::memcpy(p.bytes.data(), interleaved.data(), p.bytes.size());
  p.frames = static_cast<uint32_t>(interleaved.size() / channels);
  p.flags = flags;
  p.qpc_hns = qpc_hns;
  return p;
}

EnumeratorFactory FakeLoopback::factory() {
  // The weak pointer keeps a stored factory from prolonging the fake's life. It needs an object
  // owned by a shared_ptr, as create() makes; otherwise lock() fails on every call.
  std::weak_ptr<FakeLoopback> weak = weak_from_this();
  return [weak]() -> Result<std::unique_ptr<Enumerator>> {
    auto f = weak.lock();
    if (!f) return err("the fake loopback is gone");
    {
      std::lock_guard<std::mutex> l(f->mu);
      if (f->factory_error) return err(*f->factory_error);
    }
    return std::unique_ptr<Enumerator>(std::make_unique<FakeEnumerator>(f));
  };
}

void FakeLoopback::set_default_endpoint(std::string id) {
  std::lock_guard<std::mutex> l(mu);
  default_endpoint = std::move(id);
}

void FakeLoopback::push(FakePacket p) {
  std::lock_guard<std::mutex> l(mu);
  packets.push_back(std::move(p));
}

void FakeLoopback::hold_activation() {
  std::lock_guard<std::mutex> l(mu);
  hold = true;
}

void FakeLoopback::release_activation() {
  {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
  }
  // Wakes all waiters because wait_endpoint_queries shares this variable; a single wake-up could
  // go to the wrong thread.
  cv.notify_all();
}

bool FakeLoopback::initialized() {
  std::lock_guard<std::mutex> l(mu);
  return client.initialized;
}
bool FakeLoopback::started() {
  std::lock_guard<std::mutex> l(mu);
  return client.started;
}
bool FakeLoopback::stopped() {
  std::lock_guard<std::mutex> l(mu);
  return client.stopped;
}
int64_t FakeLoopback::buffer_hns() {
  std::lock_guard<std::mutex> l(mu);
  return client.buffer_hns;
}
// Drops as read_packet takes a packet, so zero does not mean that the reader has finished
// processing the last one.
size_t FakeLoopback::queued() {
  std::lock_guard<std::mutex> l(mu);
  return packets.size();
}
// Includes activations that are still held or that failed.
int FakeLoopback::activations() {
  std::lock_guard<std::mutex> l(mu);
  return activation_count;
}
void FakeLoopback::wait_endpoint_queries(int n) {
  std::unique_lock<std::mutex> l(mu);
  // The count runs from the fake's creation, so if n queries have already been made this returns
  // at once.
  cv.wait(l, [&] { return endpoint_queries >= n; });
}

}  // namespace vr::loopback::fake
