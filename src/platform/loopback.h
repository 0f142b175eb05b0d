#pragma once
// Loopback capture of the default playback device: what the system-audio worker needs
// of the sound server. One enumerator per capture answers which device is the default
// output now; a capture client records what that device plays, packet by packet, on
// the worker's own thread (poll model: ask for the next packet's size, then read it).
//
// Timestamps are performance-counter positions (CLOCK_MONOTONIC in 100-ns units) of a
// packet's first frame. Every call is made from the one thread that owns the objects.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/result.h"

namespace vr::loopback {

// The format the device delivers, exactly as reported: interleaved little-endian
// samples, 16-bit signed integers or 32-bit floats.
struct MixFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  bool operator==(const MixFormat&) const = default;
};

// The device's periods, in 100-ns units.
struct DevicePeriods {
  int64_t default_hns = 0;
  int64_t minimum_hns = 0;
};

struct PacketFlags {
  bool silent = false;           // the packet holds silence; its bytes are not meaningful
  bool discontinuity = false;    // audio was lost before this packet (overrun, hole)
  bool timestamp_error = false;  // the timestamp is not reliable
  bool operator==(const PacketFlags&) const = default;
};

struct Packet {
  uint32_t frames = 0;
  PacketFlags flags;
  uint64_t qpc_hns = 0;  // position of the packet's first frame
  size_t bytes = 0;      // bytes copied into the caller's buffer
  // Frames of the span just before this packet that never reached the client (a hole,
  // a suspended device, more than the server could hold); 0 when none or not known.
  uint64_t lost_frames = 0;
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  virtual Result<MixFormat> mix_format() = 0;
  virtual Result<DevicePeriods> device_periods() = 0;
  // Opens the loopback stream with a buffer of `buffer_hns`; nothing flows before start().
  virtual Status initialize(int64_t buffer_hns) = 0;
  virtual Status start() = 0;
  // Stops the stream, waiting at most `wait_limit` for the device to confirm.
  virtual Status stop(std::chrono::milliseconds wait_limit) = 0;
  // Frames in the next packet; nothing (or 0) when no packet is waiting.
  virtual Result<std::optional<uint32_t>> next_packet_size() = 0;
  // Copies the next packet into `buffer` and releases it. A packet that does not fit
  // is released unread and the call fails.
  virtual Result<Packet> read_packet(std::span<uint8_t> buffer) = 0;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // The id of the default playback device now. Fails when it cannot be told, or when
  // the device a client of this enumerator records from has gone away.
  virtual Result<std::string> default_render_endpoint() = 0;
  // A capture client on the device with this id.
  virtual Result<std::unique_ptr<CaptureClient>> activate(const std::string& endpoint_id) = 0;
};

// Makes the enumerator of one capture (connects to the sound server).
using EnumeratorFactory = std::function<Result<std::unique_ptr<Enumerator>>()>;

// The sound server's loopback (the monitor of its default sink).
EnumeratorFactory default_enumerator_factory();

}  // namespace vr::loopback
