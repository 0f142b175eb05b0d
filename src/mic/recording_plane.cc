/*
 * Carries microphone samples from one producer to a sink on a worker thread, without locking or
 * allocating on the normal push path. A fixed set of buffers circulates through two
 * single-producer, single-consumer rings: the producer takes empty ones from the recycle ring,
 * fills them and queues them on the data ring, and the worker forwards and returns them. Both
 * sides share an ingest record that holds the counters, the stop flag and the worker's wake token.
 * The worker forwards nothing until the attach is resolved, and takes the sink just once, so a
 * sink must be attached before that. It finishes on a stop request or when the producer goes, and
 * then reports itself done.
 */
#include "mic/recording_plane.h"

#include <array>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/fatal.h"

namespace vr::mic {

namespace detail {

bool SpscRing::push(PlaneBuffer& value) {
  const size_t tail = tail_.load(std::memory_order_relaxed);
  // The cached head may be stale, but a stale head only makes the ring look fuller than it is. The
  // shared index is therefore reloaded only when the ring seems full.
  if (distance(producer_head_cache_, tail) == cap_) {
    producer_head_cache_ = head_.load(std::memory_order_acquire);
    // The value has not been moved at this point, so the caller still owns the buffer;
    // send_current relies on that.
    if (distance(producer_head_cache_, tail) == cap_) return false;
  }
  slots_[tail % cap_] = std::move(value);
  // The release store publishes the slot just written; the consumer's acquire load of the tail
  // pairs with it.
  tail_.store(next(tail), std::memory_order_release);
  return true;
}

bool SpscRing::pop(PlaneBuffer& out) {
  const size_t head = head_.load(std::memory_order_relaxed);
  // The mirror of push: a stale tail can only make the ring look emptier, so it is reloaded only
  // when nothing seems to be left.
  if (head == consumer_tail_cache_) {
    consumer_tail_cache_ = tail_.load(std::memory_order_acquire);
    if (head == consumer_tail_cache_) return false;
  }
  out = std::move(slots_[head % cap_]);
  // Stored after the move out, because from here on the producer may overwrite the slot.
  head_.store(next(head), std::memory_order_release);
  return true;
}

bool SpscRing::empty_for_consumer() {
  const size_t head = head_.load(std::memory_order_relaxed);
  if (head != consumer_tail_cache_) return false;
  // Updates the consumer's own cache, so only the consumer thread may call this.
  consumer_tail_cache_ = tail_.load(std::memory_order_acquire);
  return head == consumer_tail_cache_;
}

}  // namespace detail

void IngestRecord::record_drop(uint64_t index, uint64_t n, DropReason reason) {
  dropped_samples.fetch_add(n, std::memory_order_relaxed);
  switch (reason) {
    case DropReason::kQueueFull: queue_full_drops.fetch_add(1, std::memory_order_relaxed); break;
    case DropReason::kOverBudget: over_budget_drops.fetch_add(1, std::memory_order_relaxed); break;
    case DropReason::kTooSmall: too_small_drops.fetch_add(1, std::memory_order_relaxed); break;
    case DropReason::kWriterBusy: writer_busy_drops.fetch_add(1, std::memory_order_relaxed); break;
    case DropReason::kSinkClosed: sink_closed_drops.fetch_add(1, std::memory_order_relaxed); break;
    case DropReason::kDeviceGap: device_gap_drops.fetch_add(1, std::memory_order_relaxed); break;
  }
  // The producer and the worker both count drops, and the worker's come from chunks
  // queued earlier: keep the smallest index, not merely the first one counted.
  uint64_t first = first_drop_index.load(std::memory_order_acquire);
  // A failed exchange reloads the current value, and the loop ends once it is no larger than ours.
  // If 4800 is recorded and 960 arrives later, 960 replaces it; in the other order 4800 changes
  // nothing.
  while (index < first && !first_drop_index.compare_exchange_weak(first, index, std::memory_order_acq_rel)) {
  }
}

void IngestRecord::unpark() {
  {
    std::lock_guard<std::mutex> l(park_mu);
    // The token is set under the mutex, so a wake that comes before the worker starts waiting is
    // kept for its next park. Queueing a buffer does not call this; the worker finds new audio by
    // itself within its park time.
    unpark_token = true;
  }
  park_cv.notify_all();
}

// The counters are read one after another, so a snapshot taken while audio flows may mix slightly
// different moments.
IngestSnapshot snapshot_of(const IngestRecord& r) {
  IngestSnapshot s;
  const uint64_t first = r.first_drop_index.load(std::memory_order_acquire);
  if (first != kNoDropIndex) s.first_drop_sample_index = first;
  s.dropped_samples = r.dropped_samples.load();
  s.queue_full_drops = r.queue_full_drops.load();
  s.over_budget_drops = r.over_budget_drops.load();
  s.too_small_drops = r.too_small_drops.load();
  s.writer_busy_drops = r.writer_busy_drops.load();
  s.sink_closed_drops = r.sink_closed_drops.load();
  s.device_gap_drops = r.device_gap_drops.load();
  // Every drop is counted under exactly one reason.
  s.dropped_chunks = s.queue_full_drops + s.over_budget_drops + s.too_small_drops + s.writer_busy_drops +
                     s.sink_closed_drops + s.device_gap_drops;
  s.forwarded_samples = r.forwarded.load();
  s.offered_samples = r.offered.load();
  // Silence and dropped samples are both counted as offered, so that total is also the length of
  // the timeline.
  s.timeline_samples = s.offered_samples;
  s.nonzero_samples = r.nonzero.load();
  s.peak = r.peak.load();
  s.producer_abandoned = r.producer_abandoned.load();
  s.breached = s.dropped_chunks != 0 || s.producer_abandoned;
  return s;
}

// ---- producer ---------------------------------------------------------------------

PlaneProducer::PlaneProducer(std::shared_ptr<detail::SpscRing> data,
                             std::shared_ptr<detail::SpscRing> recycle,
                             std::shared_ptr<IngestRecord> record)
    : data_(std::move(data)), recycle_(std::move(recycle)), record_(std::move(record)) {}

// The order matters: the last partial buffer is queued before the producer is marked gone, so a
// worker that sees the mark also finds that buffer. The wake comes last, when both flags are
// already visible.
PlaneProducer::~PlaneProducer() {
  send_current();
  recycle_->consumer_alive.store(false, std::memory_order_release);
  data_->producer_alive.store(false, std::memory_order_release);
  record_->unpark();
}

void PlaneProducer::push(std::span<const float> block) {
  size_t pos = 0;
  while (pos < block.size()) {
    // Each piece is later accepted or dropped as a whole, so one refusal costs at most one piece,
    // not the whole block.
    const size_t n = std::min(kPlaneChunkSamples, block.size() - pos);
    push_chunk(block.subspan(pos, n));
    pos += n;
  }
}

// Silence travels as a count in a buffer, using neither storage nor in-flight budget. Within a
// buffer it always comes before the samples, which is the order in which the worker sends them.
void PlaneProducer::push_silence(uint64_t samples) {
  if (samples == 0) return;
  IngestRecord& r = *record_;
  const uint64_t index = r.offered.fetch_add(samples, std::memory_order_acq_rel);
  // It goes ahead of samples not yet written: a buffer that holds some is sent first.
  if (current_ && current_->len > 0) send_current();
  if (!current_ && !take_buffer(index, samples)) return;
  // Only the first run sets the start. Runs of 300 and then 200 in one buffer become 500 from the
  // first run's index.
  if (current_->silence == 0) current_->first_index = index;
  current_->silence += samples;
}

bool SampleSink::send_silence(uint64_t count) {
  // Static storage, not a vector: nothing to allocate for the zeros.
  static const std::array<float, kPlaneChunkSamples> zeros{};
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPlaneChunkSamples, count));
    // A refusal ends the run at once, though earlier pieces may already have reached the sink.
    if (!send_span(std::span<const float>(zeros.data(), n))) return false;
    count -= n;
  }
  return true;
}

void PlaneProducer::flush() { send_current(); }

bool PlaneProducer::take_buffer(uint64_t index, uint64_t n) {
  PlaneBuffer buf;
  // Buffers come only from the recycle ring and are never allocated here. An empty ring means the
  // worker has not kept up, so the loss is counted as a full queue.
  if (!recycle_->pop(buf)) {
    record_->record_drop(index, n, IngestRecord::DropReason::kQueueFull);
    return false;
  }
  buf.len = 0;
  buf.silence = 0;
  current_ = std::move(buf);
  return true;
}

void PlaneProducer::send_current() {
  // A buffer without samples or silence stays with the producer, so flushing twice sends nothing
  // extra.
  if (!current_ || (current_->len == 0 && current_->silence == 0)) return;
  if (data_->push(*current_)) {
    current_.reset();
    return;
  }
  IngestRecord& r = *record_;
  // Undoes what push_chunk added. Silence was never in that count, so only the samples are
  // subtracted, whereas the drop below covers both.
  r.in_flight.fetch_sub(current_->len, std::memory_order_acq_rel);
  r.record_drop(current_->first_index, current_->silence + current_->len, IngestRecord::DropReason::kQueueFull);
  // The emptied buffer is kept as the current one; giving it up would shrink the circulating set
  // for good.
  current_->len = 0;
  current_->silence = 0;
}

void PlaneProducer::push_chunk(std::span<const float> chunk) {
  IngestRecord& r = *record_;
  const uint64_t n = chunk.size();
  // Claimed before any decision to drop, so later samples keep their true position even when this
  // chunk is lost.
  const uint64_t index = r.offered.fetch_add(n, std::memory_order_acq_rel);

  uint64_t nonzero = 0;
  float largest = 0.0f;
  for (float s : chunk) {
    if (s != 0.0f) ++nonzero;  // NaN and infinities count
    if (std::isfinite(s)) largest = std::max(largest, std::fabs(s));
  }
  if (nonzero > 0) {
    // Level figures are taken before the drop checks and so describe what was offered, not what
    // was forwarded. The peak needs no exchange loop because only the producer writes it.
    r.nonzero.fetch_add(nonzero, std::memory_order_relaxed);
    if (largest > r.peak.load(std::memory_order_relaxed)) {
      r.peak.store(largest, std::memory_order_relaxed);
    }
  }

  const uint64_t in_flight = r.in_flight.load(std::memory_order_acquire);
  // Saturates instead of wrapping, since a wrapped sum would look small and pass the check. With a
  // budget of 1000 and 900 in flight, a chunk of 100 is accepted and one of 101 is dropped.
  const uint64_t after = in_flight > UINT64_MAX - n ? UINT64_MAX : in_flight + n;
  if (after > r.budget) {
    r.record_drop(index, n, IngestRecord::DropReason::kOverBudget);
    return;
  }

  // A chunk that does not fit in what is left starts a new buffer.
  if (current_ && current_->len > 0 && current_->storage.size() - current_->len < n) send_current();
  if (!current_ && !take_buffer(index, n)) return;
  PlaneBuffer& buf = *current_;
  if (buf.storage.size() - buf.len < n) {  // an empty buffer smaller than the chunk
    r.record_drop(index, n, IngestRecord::DropReason::kTooSmall);
    return;
  }
  // A buffer that already holds silence keeps the silence's start. With 100 silent samples from
  // index 500, the first real sample is 600, which the worker works out again as start plus
  // silence.
  if (buf.len == 0 && buf.silence == 0) buf.first_index = index;
  std::memcpy(buf.storage.data() + buf.len, chunk.data(), n * sizeof(float));
  buf.len += n;
  // Counted before the buffer can be queued, because the worker subtracts the length as soon as it
  // pops; the other order could take the counter below zero.
  r.in_flight.fetch_add(n, std::memory_order_acq_rel);
  // A full buffer goes at once. A partly filled one waits for a later push, a flush or the
  // producer's end.
  if (buf.len == buf.storage.size()) send_current();
}

// ---- sink slot --------------------------------------------------------------------

void SinkSlot::attach(std::unique_ptr<SampleSink> sink) {
  // Receives the previous sink, so that it is destroyed after the lock is released.
  std::unique_ptr<SampleSink> old;
  {
    auto g = sink_.lock();
    if (g.poisoned()) fatal("sink slot lock poisoned");
    old = std::move(*g);
    *g = std::move(sink);
  }
}

std::unique_ptr<SampleSink> SinkSlot::take() {
  auto g = sink_.lock();
  if (g.poisoned()) fatal("sink slot lock poisoned");
  // Leaves the slot empty, so a second take gets null unless another sink was attached.
  return std::move(*g);
}

// ---- worker -----------------------------------------------------------------------

namespace {

// Everything is held by shared pointer, so the rings and the record stay valid for the thread even
// after the producer and the plane are gone.
struct Worker {
  std::shared_ptr<detail::SpscRing> data;     // consumer end
  std::shared_ptr<detail::SpscRing> recycle;  // producer end
  std::shared_ptr<IngestRecord> record;
  std::shared_ptr<SinkSlot> slot;
  std::chrono::milliseconds park_time;

  bool producer_gone() const { return !data->producer_alive.load(std::memory_order_acquire); }

  // Parks for at most the park time unless `skip` says there is something to do.
  template <class Skip>
  void park(Skip skip) {
    std::unique_lock<std::mutex> l(record->park_mu);
    // A pending token or work already visible skips the wait. During the wait only the token or
    // the timeout ends it, so callers loop and check their conditions again.
    if (!record->unpark_token && !skip()) {
      record->park_cv.wait_for(l, park_time, [&] { return record->unpark_token; });
    }
    record->unpark_token = false;
  }

  void recycle_buffer(PlaneBuffer& buf) {
    buf.len = 0;
    buf.silence = 0;
    // With the producer gone nobody would take the buffer back, so it is left to the caller to
    // free.
    if (!recycle->consumer_alive.load(std::memory_order_acquire)) return;  // released
    recycle->push(buf);  // when full the buffer is released with `buf`
  }

  void forward_queued(SampleSink& sink) {
    PlaneBuffer buf;
    while (data->pop(buf)) {
      const uint64_t n = buf.len;
      // Subtracted on popping, before the sink is called, so the budget covers samples still being
      // filled or queued but not those the sink is working on.
      record->in_flight.fetch_sub(n, std::memory_order_acq_rel);
      if (buf.silence > 0) {
        if (sink.send_silence(buf.silence)) {
          record->forwarded.fetch_add(buf.silence, std::memory_order_acq_rel);
        } else {
          record->record_drop(buf.first_index, buf.silence, IngestRecord::DropReason::kSinkClosed);
        }
      }
      if (n > 0) {
        if (sink.send_span(std::span<const float>(buf.storage.data(), static_cast<size_t>(n)))) {
          record->forwarded.fetch_add(n, std::memory_order_acq_rel);
        } else {
          // The encoder has gone: these samples are not in the recording.
          record->record_drop(buf.first_index + buf.silence, n, IngestRecord::DropReason::kSinkClosed);
        }
      }
      recycle_buffer(buf);
      // Lets go of any storage the recycle ring did not take before the next pop.
      buf = PlaneBuffer{};
    }
  }

  void mark_abandoned_unless_orderly() {
    // A producer that ends without this flag set is reported as abandoned, which by itself marks
    // the snapshot as breached.
    if (!record->release_producer_in_order.load(std::memory_order_acquire)) {
      record->producer_abandoned.store(true, std::memory_order_release);
    }
  }

  // Used on the paths that end without a sink. It lowers the in-flight count, but the samples are
  // counted neither as forwarded nor as dropped.
  void drain_out() {
    PlaneBuffer buf;
    while (data->pop(buf)) {
      record->in_flight.fetch_sub(buf.len, std::memory_order_acq_rel);
      buf = PlaneBuffer{};
    }
  }

  void mark_done() {
    recycle->producer_alive.store(false, std::memory_order_release);
    {
      std::lock_guard<std::mutex> l(record->done_mu);
      // Set under the mutex that join_within waits on, so a waiter cannot test the flag and then
      // miss the notification.
      record->done = true;
    }
    record->done_cv.notify_all();
  }

  bool run() {
    const auto stop = [&] { return record->stop_requested.load(std::memory_order_acquire); };
    // 1. Wait for the attach to be decided.
    while (!slot->attach_resolved.load(std::memory_order_acquire)) {
      // Tested ahead of the producer's state, so a stop before the attach is decided does not
      // count as abandonment.
      if (stop()) {
        drain_out();
        mark_done();
        return true;
      }
      if (producer_gone()) {
        mark_abandoned_unless_orderly();
        drain_out();
        mark_done();
        return true;
      }
      park([&] {
        return slot->attach_resolved.load(std::memory_order_acquire) || stop() || producer_gone();
      });
    }
    // 2. Take the sink.
    std::unique_ptr<SampleSink> sink = slot->take();
    // An attach resolved without a sink ends the worker; it does not wait for a later one.
    if (!sink) {
      drain_out();
      mark_done();
      return true;
    }
    // 3. Forward.
    for (;;) {
      forward_queued(*sink);
      if (stop()) {
        // Forwards again what was queued between the first pass and the sight of the stop. If the
        // producer is still adding, the ring is not empty and the loop goes round once more.
        forward_queued(*sink);
        if (data->empty_for_consumer()) break;
      }
      if (producer_gone()) {
        // The producer queues its last buffer before marking itself gone, so this second pass is
        // certain to see it; without it, a buffer sent after the first pass would be lost.
        forward_queued(*sink);
        mark_abandoned_unless_orderly();
        break;
      }
      park([&] { return !data->empty_for_consumer() || stop() || producer_gone(); });
    }
    // 4. Finish.
    sink.reset();
    mark_done();
    return true;
  }
};

}  // namespace

ForwardingPlane::~ForwardingPlane() = default;

void ForwardingPlane::request_stop() {
  // The flag is stored before the wake, so the woken worker finds it set.
  record_->stop_requested.store(true, std::memory_order_release);
  record_->unpark();
}

void ForwardingPlane::resolve_attach() {
  // Call this after attaching the sink, or without one to let the worker end; the worker looks in
  // the slot only once.
  sink_->attach_resolved.store(true, std::memory_order_release);
  record_->unpark();
}

// Only waits and does not ask the worker to stop. A wait of 0 just reports the current state, and
// false means the worker was still running at the deadline.
bool ForwardingPlane::join_within(uint64_t ms) {
  std::unique_lock<std::mutex> l(record_->done_mu);
  if (record_->done) return true;
  const auto now = std::chrono::steady_clock::now();
  // Saturating: a wait beyond the clock's range waits until the worker is done.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  // Adding a huge wait to the present time would overflow the clock, so such a value becomes a
  // wait without a deadline.
  if (ms >= static_cast<uint64_t>(room.count())) {
    record_->done_cv.wait(l, [&] { return record_->done; });
    return true;
  }
  const auto deadline = now + std::chrono::milliseconds(static_cast<int64_t>(ms));
  record_->done_cv.wait_until(l, deadline, [&] { return record_->done; });
  return record_->done;
}

IngestSnapshot ForwardingPlane::take_ingest_snapshot() { return snapshot_of(*record_); }

Result<std::pair<std::unique_ptr<PlaneProducer>, std::shared_ptr<ForwardingPlane>>>
create_recording_plane(ThreadSpawner& spawner, const PlaneSettings& settings) {
  // Zero slots or zero capacity is raised to one, since the ring divides by its capacity and a
  // buffer without room could take no samples.
  const size_t slots = settings.slots == 0 ? 1 : settings.slots;
  const size_t capacity = settings.buffer_capacity == 0 ? 1 : settings.buffer_capacity;
  auto data = std::make_shared<detail::SpscRing>(slots);
  auto recycle = std::make_shared<detail::SpscRing>(slots);
  for (size_t i = 0; i < slots; ++i) {
    PlaneBuffer b;
    b.storage.assign(capacity, 0.0f);
    // The recycle ring starts full and the data ring empty. With 8 slots, 8 buffers circulate, so
    // neither ring is asked to hold more than it has room for.
    recycle->push(b);
  }
  auto record = std::make_shared<IngestRecord>();
  record->budget = settings.in_flight_budget;
  auto slot = std::make_shared<SinkSlot>();

  Worker worker{data, recycle, record, slot, std::chrono::milliseconds(settings.park_ms)};
  // The thread starts at once but parks until the attach is resolved; audio pushed meanwhile waits
  // in the data ring.
  auto handle = spawn_thread<bool>(spawner, "mic-fwd", [worker]() mutable { return worker.run(); });
  // No producer exists yet at this point, so a failed spawn leaves only shared pointers, which
  // free the rings on return.
  if (!handle) return err("failed to spawn forwarding worker: " + handle.error());

  auto plane = std::shared_ptr<ForwardingPlane>(new ForwardingPlane());
  plane->record_ = record;
  plane->sink_ = slot;
  plane->worker_ = std::move(*handle);
  auto producer = std::make_unique<PlaneProducer>(data, recycle, record);
  return std::make_pair(std::move(producer), std::move(plane));
}

}  // namespace vr::mic
