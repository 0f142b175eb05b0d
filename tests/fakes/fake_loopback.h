#pragma once
// A scripted loopback for tests. Like the system the capture code was written for, it
// delivers no packets while nothing plays: the test queues each packet (bytes, flags
// and timestamp) itself. Every step can fail on cue, the default device can change,
// and activation can be held so that a worker never reaches Ready.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/loopback.h"

namespace vr::loopback::fake {

struct FakePacket {
  std::vector<uint8_t> bytes;
  uint32_t frames = 0;
  PacketFlags flags;
  uint64_t qpc_hns = 1;
  std::optional<uint32_t> announced_frames;  // what next_packet_size says, when not `frames`
  uint64_t lost_frames = 0;
};

// Interleaved f32 samples as a packet.
FakePacket f32_packet(std::span<const float> interleaved, uint16_t channels, uint64_t qpc_hns,
                      PacketFlags flags = {});
FakePacket i16_packet(std::span<const int16_t> interleaved, uint16_t channels, uint64_t qpc_hns,
                      PacketFlags flags = {});

class FakeLoopback : public std::enable_shared_from_this<FakeLoopback> {
 public:
  static std::shared_ptr<FakeLoopback> create() { return std::make_shared<FakeLoopback>(); }

  // The factory the worker uses.
  EnumeratorFactory factory();

  // Script (any thread).
  std::mutex mu;
  std::string default_endpoint = "fake-speakers";
  MixFormat format{48000, 2, 32};
  DevicePeriods periods{100'000, 30'000};
  std::optional<std::string> factory_error, endpoint_error, activate_error, format_error, periods_error, init_error,
      start_error, next_size_error, read_error;

  void set_default_endpoint(std::string id);
  void push(FakePacket p);
  // activate() waits until release_activation().
  void hold_activation();
  void release_activation();

  // Observations.
  bool initialized();
  bool started();
  bool stopped();
  int64_t buffer_hns();
  size_t queued();
  int activations();
  // Waits until the worker has asked for the default endpoint at least `n` times.
  void wait_endpoint_queries(int n);

  // Used by the fake's objects.
  struct ClientState {
    bool initialized = false, started = false, stopped = false;
    int64_t buffer_hns = 0;
  };
  std::deque<FakePacket> packets;
  ClientState client;
  bool hold = false;
  int activation_count = 0;
  int endpoint_queries = 0;
  std::condition_variable cv;
};

}  // namespace vr::loopback::fake
