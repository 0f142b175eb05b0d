#include "mic/capture_feed.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "platform/fatal.h"

namespace vr::mic {

namespace {
constexpr uint64_t kLeadRate = 48'000;  // the plane's samples per second
}  // namespace

bool MicCaptureFeed::has_producer() {
  auto g = writer_.lock();
  return g->producer != nullptr;
}

uint64_t MicCaptureFeed::begin_read() {
  // Sequentially consistent: the increment here and the re-read of the word must not be
  // reordered against the control side's word change and its read of the counter, or
  // both could miss each other and a block would use the old state after the change
  // was acknowledged.
  uint64_t w = mute_word_.load(std::memory_order_seq_cst);
  readers_[(w >> 1) & 1].fetch_add(1, std::memory_order_seq_cst);
  for (uint64_t again = mute_word_.load(std::memory_order_seq_cst); again != w;
       again = mute_word_.load(std::memory_order_seq_cst)) {
    readers_[(w >> 1) & 1].fetch_sub(1, std::memory_order_seq_cst);
    w = again;
    readers_[(w >> 1) & 1].fetch_add(1, std::memory_order_seq_cst);
  }
  return w;
}

void MicCaptureFeed::end_read(uint64_t word) {
  readers_[(word >> 1) & 1].fetch_sub(1, std::memory_order_acq_rel);
}

std::unique_ptr<PlaneProducer> MicCaptureFeed::take_producer() {
  std::unique_ptr<PlaneProducer> out;
  auto g = writer_.lock();
  installed_record_.store(nullptr, std::memory_order_release);
  out = std::move(g->producer);
  return out;
}

void MicCaptureFeed::with_writer_held_for_test(const std::function<void()>& body) {
  auto g = writer_.lock();
  body();
}

uint64_t samples_in(std::chrono::nanoseconds span) {
  if (span.count() <= 0) return 0;
  const unsigned __int128 ns = static_cast<unsigned __int128>(span.count());
  return static_cast<uint64_t>((ns * kLeadRate + 500'000'000) / 1'000'000'000);
}

namespace {

// The longest lead: as long as a hole may be. It goes into the plane as a count, not
// as samples, so however long it is it takes none of the room captured audio needs.
constexpr uint64_t kLeadCap = uint64_t{10} * kLeadRate;

}  // namespace

void write_capture_block(MicCaptureFeed& feed, std::span<const float> block, MonoInstant first_at) {
  auto g = feed.writer_.try_lock();
  if (!g) {
    // The control side holds the lock. While a producer is installed the block belongs
    // to the recording, so its loss is counted (an orderly teardown in progress is
    // not a loss, and neither is an empty block).
    IngestRecord* r = feed.installed_record_.load(std::memory_order_acquire);
    if (r != nullptr && !block.empty() && !r->release_producer_in_order.load(std::memory_order_acquire)) {
      const uint64_t n = block.size();
      const uint64_t index = r->offered.fetch_add(n, std::memory_order_acq_rel);
      r->record_drop(index, n, IngestRecord::DropReason::kWriterBusy);
    }
    return;
  }
  if (g->poisoned()) return;
  if (!(*g)->producer) return;
  uint8_t pending = static_cast<uint8_t>(CaptureHandshakeState::kPending);
  feed.handshake_.compare_exchange_strong(pending, static_cast<uint8_t>(CaptureHandshakeState::kLive),
                                          std::memory_order_acq_rel);
  PlaneProducer& producer = *(*g)->producer;
  if ((*g)->lead && !block.empty()) {
    // The track's first samples: silence for the span from its start until they were
    // captured, or, when they were captured before it, they are left out up to it.
    const CaptureLead lead = *std::exchange((*g)->lead, std::nullopt);
    if (first_at == MonoInstant{}) {
      producer.push_silence(std::min(lead.fallback_samples, kLeadCap));
    } else if (first_at >= lead.start) {
      producer.push_silence(std::min(samples_in(first_at - lead.start), kLeadCap));
    } else {
      (*g)->skip = std::min(samples_in(lead.start - first_at), kLeadCap);
    }
  }
  if ((*g)->skip > 0) {
    const uint64_t n = std::min<uint64_t>((*g)->skip, block.size());
    (*g)->skip -= n;
    block = block.subspan(n);
  }
  if (!block.empty()) producer.push(block);
}

void flush_capture_feed(MicCaptureFeed& feed) {
  auto g = feed.writer_.lock();
  if (g.poisoned()) return;
  if (g->producer) g->producer->flush();
}

void note_capture_gap(MicCaptureFeed& feed, uint64_t samples) {
  if (samples == 0) return;
  IngestRecord* r = feed.installed_record_.load(std::memory_order_acquire);
  if (r == nullptr || r->release_producer_in_order.load(std::memory_order_acquire)) return;
  const uint64_t offered = r->offered.load(std::memory_order_acquire);
  r->record_drop(offered > samples ? offered - samples : 0, samples, IngestRecord::DropReason::kDeviceGap);
}

uint64_t capture_room(const MicCaptureFeed& feed) {
  const IngestRecord* r = feed.installed_record_.load(std::memory_order_acquire);
  if (r == nullptr || r->release_producer_in_order.load(std::memory_order_acquire)) {
    return std::numeric_limits<uint64_t>::max();
  }
  const uint64_t in_flight = r->in_flight.load(std::memory_order_acquire);
  return r->budget > in_flight ? r->budget - in_flight : 0;
}

void install_capture_producer(MicCaptureFeed& feed, std::unique_ptr<PlaneProducer> producer,
                              std::optional<CaptureLead> lead) {
  std::unique_ptr<PlaneProducer> released;
  {
    auto g = feed.writer_.lock();
    if (feed.handshake() == CaptureHandshakeState::kFailed) {
      released = std::move(producer);
    } else {
      released = std::move(g->producer);
      g->records.push_back(producer->record());
      feed.installed_record_.store(producer->record().get(), std::memory_order_release);
      g->producer = std::move(producer);
      g->lead = lead;
      g->skip = 0;
    }
  }
  // `released` goes here, outside the lock.
}

bool fail_capture_feed(MicCaptureFeed& feed) {
  const uint8_t before =
      feed.handshake_.exchange(static_cast<uint8_t>(CaptureHandshakeState::kFailed), std::memory_order_acq_rel);
  std::unique_ptr<PlaneProducer> released;
  {
    auto g = feed.writer_.lock();
    feed.installed_record_.store(nullptr, std::memory_order_release);
    released = std::move(g->producer);
  }
  released.reset();
  return before != static_cast<uint8_t>(CaptureHandshakeState::kFailed);
}

namespace {
Status wait_reader_drain(MicCaptureFeed& feed, int index, const MonotonicClock& clock, MonoInstant deadline,
                         const std::function<void()>& pause) {
  if (index != 0 && index != 1) fatal("reader counter index out of range");
  while (feed.readers(index) != 0) {
    if (clock.now() >= deadline) return err(kMuteDrainTimeout);
    pause();
  }
  return {};
}
}  // namespace

Status apply_mute_change(MicCaptureFeed& feed, bool muted, const MonotonicClock& clock,
                         const std::function<void()>& pause, std::chrono::milliseconds deadline_after) {
  auto g = feed.mute_control_.lock();
  if (g.poisoned()) fatal("mute control lock poisoned");
  const MonoInstant deadline = clock.now() + deadline_after;
  if (g->pending) {
    if (auto s = wait_reader_drain(feed, g->index, clock, deadline, pause); !s) return s;
    g->pending = false;
  }
  uint64_t old = feed.mute_word_.load(std::memory_order_acquire);
  uint64_t next;
  do {
    next = (old & ~uint64_t{1}) + (muted ? 1 : 0) + 2;
  } while (!feed.mute_word_.compare_exchange_weak(old, next, std::memory_order_seq_cst));
  const int old_index = static_cast<int>((old >> 1) & 1);
  if (auto s = wait_reader_drain(feed, old_index, clock, deadline, pause); !s) {
    g->pending = true;
    g->index = old_index;
    return s;
  }
  return {};
}

Status apply_mute_change(MicCaptureFeed& feed, bool muted) {
  return apply_mute_change(
      feed, muted, system_monotonic_clock(),
      [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); }, kMuteDrainDeadline);
}

}  // namespace vr::mic
