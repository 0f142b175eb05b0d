#pragma once
// The recording plane: carries a microphone recording's 48 kHz mono samples from the
// device callback to the encoder without ever making the callback wait.
//
// The callback side writes through a PlaneProducer into a bounded lock-free queue of
// recycled buffers; the forwarding thread "mic-fwd" drains it and hands each chunk to
// the encoder. A chunk that cannot be queued, or that the encoder can no longer take,
// is counted as a drop with its sample index; the lifecycle reads the counts through
// RecordingPlane::take_ingest_snapshot.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encoder/prefix.h"
#include "platform/poison_mutex.h"
#include "platform/result.h"
#include "platform/threads.h"

namespace vr::mic {

inline constexpr size_t kPlaneSlots = 256;
inline constexpr size_t kPlaneChunkSamples = 4800;        // 100 ms at 48 kHz
inline constexpr uint64_t kPlaneInFlightBudget = 192000;  // 4 s at 48 kHz
inline constexpr uint64_t kPlaneParkMs = 5;
inline constexpr uint64_t kNoDropIndex = std::numeric_limits<uint64_t>::max();

// Where forwarded samples go: the recording's encoder channel.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // False when the receiving end is gone (the samples are lost).
  virtual bool send_samples(std::vector<float> samples) = 0;
  // The same from borrowed samples; a sink with buffers of its own copies them there
  // instead of into a new vector.
  virtual bool send_span(std::span<const float> samples) {
    return send_samples(std::vector<float>(samples.begin(), samples.end()));
  }
  // `count` samples of silence; a sink that can say so without the samples does.
  virtual bool send_silence(uint64_t count);
  // Tells the recording what opens its file before the first samples (see
  // encoder/prefix.h); false when this sink has no file of its own to open.
  virtual bool send_prefix(encoder::TrackPrefixSource) { return false; }
};

// One recycled buffer.
struct PlaneBuffer {
  std::vector<float> storage;  // size() is the capacity
  size_t len = 0;
  // Silence ahead of storage[0], as a count: it takes no room, in the buffer or in
  // the in-flight budget.
  uint64_t silence = 0;
  uint64_t first_index = 0;    // the sample index of the silence, or of storage[0]
};

namespace detail {

// Single-producer, single-consumer bounded ring. Positions run over 0 .. 2*cap-1 so
// that full and empty differ; each side caches the other's position and refreshes it
// only when its copy says full (producer) or empty (consumer).
class SpscRing {
 public:
  explicit SpscRing(size_t capacity) : cap_(capacity == 0 ? 1 : capacity), slots_(cap_) {}
  size_t capacity() const { return cap_; }

  // Producer side. False when full (the value is left untouched).
  bool push(PlaneBuffer& value);
  // Consumer side.
  bool pop(PlaneBuffer& out);
  bool empty_for_consumer();

  std::atomic<bool> producer_alive{true};
  std::atomic<bool> consumer_alive{true};

 private:
  size_t next(size_t pos) const { return pos + 1 == 2 * cap_ ? 0 : pos + 1; }
  size_t distance(size_t head, size_t tail) const {
    return tail >= head ? tail - head : tail + 2 * cap_ - head;
  }
  const size_t cap_;
  std::vector<PlaneBuffer> slots_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) size_t producer_head_cache_ = 0;  // producer's copy of head
  alignas(64) size_t consumer_tail_cache_ = 0;  // consumer's copy of tail
};

}  // namespace detail

// Counts and flags shared by the producer, the worker and the lifecycle.
// The dropped-chunk count and the drop-happened flag are not kept apart: they follow
// from the per-reason counters (see snapshot_of).
struct IngestRecord {
  std::atomic<uint64_t> in_flight{0};
  std::atomic<uint64_t> offered{0};
  std::atomic<uint64_t> forwarded{0};
  std::atomic<uint64_t> dropped_samples{0};
  std::atomic<uint64_t> queue_full_drops{0};
  std::atomic<uint64_t> over_budget_drops{0};
  std::atomic<uint64_t> too_small_drops{0};
  // Blocks the device callback could not hand over because the feed's writer lock was
  // busy while a producer was installed.
  std::atomic<uint64_t> writer_busy_drops{0};
  // Chunks the encoder's channel refused because it had closed.
  std::atomic<uint64_t> sink_closed_drops{0};
  // Spans the device did not deliver (a hole, a suspension, a stall), written as
  // silence of their length: the track keeps wall time, but their audio is missing.
  std::atomic<uint64_t> device_gap_drops{0};
  std::atomic<uint64_t> first_drop_index{kNoDropIndex};
  std::atomic<uint64_t> nonzero{0};
  uint64_t budget = kPlaneInFlightBudget;
  std::atomic<float> peak{0.0f};

  std::atomic<bool> stop_requested{false};
  std::atomic<bool> release_producer_in_order{false};
  std::atomic<bool> producer_abandoned{false};

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;  // under done_mu

  // Parking of the worker (woken by resolve_attach and request_stop).
  std::mutex park_mu;
  std::condition_variable park_cv;
  bool unpark_token = false;  // under park_mu

  enum class DropReason { kQueueFull, kOverBudget, kTooSmall, kWriterBusy, kSinkClosed, kDeviceGap };
  void record_drop(uint64_t index, uint64_t n, DropReason reason);
  void unpark();
};

struct IngestSnapshot {
  std::optional<uint64_t> first_drop_sample_index;
  uint64_t dropped_chunks = 0;
  uint64_t dropped_samples = 0;
  uint64_t queue_full_drops = 0;
  uint64_t over_budget_drops = 0;
  uint64_t too_small_drops = 0;
  uint64_t forwarded_samples = 0;
  uint64_t offered_samples = 0;
  uint64_t timeline_samples = 0;  // the offered count again, as the recording's timeline
  uint64_t nonzero_samples = 0;
  float peak = 0.0f;
  bool breached = false;
  bool producer_abandoned = false;
  uint64_t writer_busy_drops = 0;
  uint64_t sink_closed_drops = 0;
  uint64_t device_gap_drops = 0;
  bool operator==(const IngestSnapshot&) const = default;
};

IngestSnapshot snapshot_of(const IngestRecord& record);

// The callback side's end of the plane. Owned by the capture feed, used only under
// its writer lock. Dropping it tells the worker the producer is gone.
class PlaneProducer {
 public:
  PlaneProducer(std::shared_ptr<detail::SpscRing> data, std::shared_ptr<detail::SpscRing> recycle,
                std::shared_ptr<IngestRecord> record);
  PlaneProducer(const PlaneProducer&) = delete;
  PlaneProducer& operator=(const PlaneProducer&) = delete;
  ~PlaneProducer();

  // Writes one block of 48 kHz mono samples in chunks of at most 4,800; never waits
  // and never allocates. Each buffer is filled before the next is taken: a chunk that
  // does not fit in what is left of the current buffer sends that buffer on and starts
  // a new one, and a full buffer is sent at once. So the in-flight budget, not the
  // number of buffers, bounds what can wait for the encoder.
  void push(std::span<const float> block);
  // Writes `samples` of silence (the track's lead before the first block the device
  // hands over) as a count ahead of the samples that follow: however long, it holds
  // no room the device's audio needs. Allocates nothing.
  void push_silence(uint64_t samples);
  // Sends a partly filled buffer on now (when the stream stops). Releasing the
  // producer does the same.
  void flush();
  const std::shared_ptr<IngestRecord>& record() const { return record_; }

 private:
  void push_chunk(std::span<const float> chunk);
  // Moves the current buffer into the data queue; when that queue is full its samples
  // are dropped and the buffer is kept, empty.
  void send_current();
  // Takes an empty buffer from the recycle queue as the one being filled; without one
  // the `n` samples from `index` are dropped (false).
  bool take_buffer(uint64_t index, uint64_t n);
  std::shared_ptr<detail::SpscRing> data_;
  std::shared_ptr<detail::SpscRing> recycle_;
  std::shared_ptr<IngestRecord> record_;
  std::optional<PlaneBuffer> current_;  // the buffer being filled (possibly empty)
};

// The lifecycle's side of the encoder link: the sender the worker will forward to.
class SinkSlot {
 public:
  // Stores the sink, releasing any stored before.
  void attach(std::unique_ptr<SampleSink> sink);
  std::unique_ptr<SampleSink> take();
  std::atomic<bool> attach_resolved{false};

 private:
  PoisonMutex<std::unique_ptr<SampleSink>> sink_;
};

class RecordingPlane {
 public:
  virtual ~RecordingPlane() = default;
  // Asks the worker to forward what is queued and finish. Returns at once.
  virtual void request_stop() = 0;
  // True when the worker has finished within `ms` (or had already).
  virtual bool join_within(uint64_t ms) = 0;
  virtual IngestSnapshot take_ingest_snapshot() = 0;
};

struct PlaneSettings {
  size_t slots = kPlaneSlots;
  size_t buffer_capacity = kPlaneChunkSamples;
  uint64_t in_flight_budget = kPlaneInFlightBudget;
  uint64_t park_ms = kPlaneParkMs;
};

class ForwardingPlane final : public RecordingPlane {
 public:
  ~ForwardingPlane() override;
  void request_stop() override;
  bool join_within(uint64_t ms) override;
  IngestSnapshot take_ingest_snapshot() override;

  const std::shared_ptr<IngestRecord>& record() const { return record_; }
  const std::shared_ptr<SinkSlot>& sink_slot() const { return sink_; }
  // The attach is decided (with or without a stored sink): wakes the worker.
  void resolve_attach();

 private:
  friend Result<std::pair<std::unique_ptr<PlaneProducer>, std::shared_ptr<ForwardingPlane>>>
  create_recording_plane(ThreadSpawner&, const PlaneSettings&);
  ForwardingPlane() = default;
  std::shared_ptr<IngestRecord> record_;
  std::shared_ptr<SinkSlot> sink_;
  JoinHandle<bool> worker_;
};

// Makes the queues and buffers and starts "mic-fwd". Fails with
// "failed to spawn forwarding worker: {}".
Result<std::pair<std::unique_ptr<PlaneProducer>, std::shared_ptr<ForwardingPlane>>>
create_recording_plane(ThreadSpawner& spawner, const PlaneSettings& settings = {});

inline void attach_sink(SinkSlot& slot, std::unique_ptr<SampleSink> sink) {
  slot.attach(std::move(sink));
}
inline void resolve_attach(ForwardingPlane& plane) { plane.resolve_attach(); }

}  // namespace vr::mic
