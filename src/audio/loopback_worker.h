#pragma once
// The system-audio worker: the thread "wasapi-system-audio" opens a loopback capture
// of the default playback device, announces Ready to the start command, and then polls
// the capture client, turning each packet into 48 kHz mono blocks for the encoder
// (through the PCM bridge) until it is told to stop or fails. A change of the default
// playback device ends the capture: it never follows the new device.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture_parts.h"
#include "audio/pcm_bridge.h"
#include "encoder/normalize.h"
#include "messages/capture.h"
#include "mic/level.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/ipc.h"
#include "platform/loopback.h"
#include "platform/poison_mutex.h"
#include "platform/result.h"

namespace vr::audio {

using messages::LossReason;

inline constexpr char kWorkerThreadName[] = "wasapi-system-audio";
inline constexpr char kSupervisorThreadName[] = "wasapi-system-audio-supervisor";
inline constexpr uint32_t kMaxPacketsPerPoll = 32;
// The leading gap never exceeds the longest recording (10,800 s at 48 kHz).
inline constexpr uint64_t kMaxLeadingGapSamples = 518'400'000;
// A span the device lost mid-stream becomes silence of its length, up to this much.
inline constexpr uint32_t kMaxLostSpanSeconds = 10;

// -----------------------------------------------------------------------------------
// Messages of the worker.

struct ReadyAck {};

struct WorkerEvent {
  struct Ready {
    OneshotSender<ReadyAck> ack;
  };
  struct FirstPacket {
    bool silent = false;
  };
  struct Failed {
    std::string detail;
    LossReason reason = LossReason::kWorkerExited;
  };
  std::variant<Ready, FirstPacket, Failed> value;
};

struct WorkerCompletion {
  struct Clean {};
  struct Failed {
    std::string detail;
    LossReason reason = LossReason::kWorkerExited;
  };
  std::variant<Clean, Failed> value;
};

// Counters of one capture; all saturate.
struct CaptureCounters {
  std::optional<MonoInstant> last_packet;
  uint64_t polls = 0;
  uint64_t empty_polls = 0;
  uint64_t packets = 0;
  uint64_t frames = 0;
  uint64_t raw_bytes = 0;
  uint64_t admitted_output_samples = 0;
  uint64_t startup_discontinuities = 0;
  uint64_t midstream_discontinuities = 0;
  MonoInstant last_heartbeat{};
};
using CaptureStats = PoisonMutex<CaptureCounters>;
std::shared_ptr<CaptureStats> make_capture_stats(MonoInstant now);

// A failure of the worker: its text and loss reason.
struct WorkerFailure {
  std::string detail;
  LossReason reason = LossReason::kWorkerExited;
  bool operator==(const WorkerFailure&) const = default;
};

// -----------------------------------------------------------------------------------
// Pure helpers.

// The first 12 hex digits of the SHA-256 of the endpoint id.
std::string endpoint_identity(std::string_view endpoint_id);

struct PollTiming {
  int64_t buffer_hns = 0;
  std::chrono::nanoseconds interval{0};
};
// Half the default period, clamped to 1..10 ms.
Result<PollTiming> derive_poll_interval(int64_t default_period_hns);

// The performance counter in 100-ns units (never 0).
Result<uint64_t> qpc_now_hns();

// Samples of 48 kHz between admission and the first packet, capped.
Result<uint64_t> compute_leading_gap(uint64_t admission_hns, uint64_t packet_hns);

std::vector<float> decode_f32_samples(std::span<const uint8_t> bytes);
std::vector<int16_t> decode_i16_samples(std::span<const uint8_t> bytes);

enum class DiscontinuityAction { kNone, kStartupIgnored, kMidstreamFirst, kMidstreamRepeat };
std::string_view discontinuity_action_name(DiscontinuityAction a);

// -----------------------------------------------------------------------------------
// The packet loop.

// Per-capture state of the packet loop.
struct CaptureContext {
  std::string capture_request_id;
  uint64_t epoch = 0;
  Sender<WorkerEvent> startup;
  std::shared_ptr<PcmBridge> bridge;
  ipc::ChannelPtr on_level;
  mic::LevelThrottle level_throttle;
  mic::LevelSum level_sum;  // what was delivered since the last level message
  ipc::ChannelPtr on_truth;
  // The registry's first-packet transition for this capture; false when a stop won.
  std::function<bool()> record_first_packet;
  std::shared_ptr<std::atomic<bool>> first_packet_claimed;
  std::shared_ptr<CaptureOutcomeState> outcome;
  std::shared_ptr<std::atomic<bool>> stop;
  CaptureCounters* stats = nullptr;  // locked by the worker for its whole run
  const MonotonicClock* clock = nullptr;
  uint64_t admission_hns = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  uint32_t bytes_per_frame = 0;
  uint64_t delivered_blocks = 0;
  bool midstream_discontinuity_seen = false;
  // Filter state carries across packets, so the converted stream has no seams.
  std::optional<encoder::StreamNormalizer> normalizer;
  // The end of the track gathered after the stop (see PcmBridge::tail).
  std::vector<float> tail;
  std::vector<float> zeros;  // one piece of silence in the device's format
};

struct PollStopped {};
struct PollRunning {
  uint32_t packets = 0;
};
using PollResult = std::variant<PollStopped, PollRunning, WorkerFailure>;

// Drains up to 32 packets.
PollResult admit_wasapi_packets(loopback::CaptureClient& client, CaptureContext& ctx);

struct EndpointWatch {
  std::string selected_id;
  MonoInstant next_check{};
};

PollResult poll_capture_once(CaptureContext& ctx, EndpointWatch& watch, MonoInstant now, StartGate& gate,
                             loopback::Enumerator& enumerator, loopback::CaptureClient& client);

// Sends Ready and waits for the start's acknowledgement; false when the start let go
// of it or the stop flag is set.
bool await_ready_acceptance(Sender<WorkerEvent>& startup, const std::atomic<bool>& stop);

// -----------------------------------------------------------------------------------
// The worker thread.

struct WorkerInputs {
  std::string capture_request_id;
  uint64_t epoch = 0;
  uint64_t admission_hns = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<StartGate> gate;
  Sender<WorkerEvent> startup;
  Sender<WorkerCompletion> completion;
  std::shared_ptr<CaptureStats> stats;
  std::shared_ptr<CaptureOutcomeState> outcome;
  std::shared_ptr<std::atomic<bool>> first_packet_claimed;
  std::shared_ptr<PcmBridge> bridge;
  ipc::ChannelPtr on_level;
  ipc::ChannelPtr on_truth;
  std::function<bool()> record_first_packet;
  loopback::EnumeratorFactory enumerator_factory;
  const MonotonicClock* clock = nullptr;
  // The stop's own budget: the worker's last requests to the device share it with the
  // rest of the cleanup, so they wait at most half of it.
  std::chrono::nanoseconds stop_wait = std::chrono::seconds(3);
};

// Waits while the gate is pending; true only when it opened.
bool wait_start_gate(StartGate& gate);

// The capture itself: nothing on a clean end, else the failure.
std::optional<WorkerFailure> run_wasapi_worker(WorkerInputs& in);

// The thread's body: runs the capture and publishes its completion.
std::monostate wasapi_worker_main(WorkerInputs in);

}  // namespace vr::audio
