#pragma once
// The shared state between a capture stream's callbacks and the control side: the
// mute word with its two reader counters, the capture handshake, and the installed
// plane producer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mic/recording_plane.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"
#include "platform/result.h"

namespace vr::mic {

enum class CaptureHandshakeState : uint8_t { kPending = 0, kLive = 1, kFailed = 2 };

// Where a capture's track begins, and so what leads its first block there: silence
// for the span from `start` until that block was captured, or, for audio captured
// before `start`, nothing of it.
struct CaptureLead {
  MonoInstant start{};
  // The lead when the device cannot tell when its blocks were captured.
  uint64_t fallback_samples = 0;
};

// 48 kHz samples in a span of time, to the nearest.
uint64_t samples_in(std::chrono::nanoseconds span);

inline constexpr std::chrono::milliseconds kMuteDrainDeadline{500};
inline constexpr char kMuteDrainTimeout[] = "microphone callback did not drain for the mute change";

class MicCaptureFeed {
 public:
  explicit MicCaptureFeed(bool initially_muted) : mute_word_(initially_muted ? 1 : 0) {}
  MicCaptureFeed(const MicCaptureFeed&) = delete;
  MicCaptureFeed& operator=(const MicCaptureFeed&) = delete;

  CaptureHandshakeState handshake() const {
    return static_cast<CaptureHandshakeState>(handshake_.load(std::memory_order_acquire));
  }
  uint64_t mute_word() const { return mute_word_.load(std::memory_order_acquire); }
  uint64_t readers(int index) const { return readers_[index].load(std::memory_order_seq_cst); }
  bool has_producer();

  // Registers the calling callback as a reader and returns the stable mute word; the
  // caller must call end_read with the same word.
  uint64_t begin_read();
  void end_read(uint64_t word);

  // Lets the lifecycle take its producer back (orderly teardown).
  std::unique_ptr<PlaneProducer> take_producer();

  // For tests: poisons the writer lock.
  void poison_writer_for_test() { writer_.poison(); }
  // For tests: holds the writer lock while `body` runs.
  void with_writer_held_for_test(const std::function<void()>& body);

 private:
  friend void write_capture_block(MicCaptureFeed&, std::span<const float>, MonoInstant);
  friend void flush_capture_feed(MicCaptureFeed&);
  friend void note_capture_gap(MicCaptureFeed&, uint64_t);
  friend uint64_t capture_room(const MicCaptureFeed&);
  friend void install_capture_producer(MicCaptureFeed&, std::unique_ptr<PlaneProducer>, std::optional<CaptureLead>);
  friend bool fail_capture_feed(MicCaptureFeed&);
  friend Status apply_mute_change(MicCaptureFeed&, bool, const MonotonicClock&,
                                  const std::function<void()>&, std::chrono::milliseconds);

  struct PendingDrain {
    bool pending = false;
    int index = 0;
  };
  struct Writer {
    std::unique_ptr<PlaneProducer> producer;
    // The installed producer's lead, until its first samples arrive.
    std::optional<CaptureLead> lead;
    // Samples still to leave out: captured before the track's start.
    uint64_t skip = 0;
    // Records of every producer ever installed, kept alive with the feed so that a
    // callback that finds the writer lock busy can still count its lost block.
    std::vector<std::shared_ptr<IngestRecord>> records;
  };

  std::atomic<uint64_t> readers_[2] = {0, 0};
  std::atomic<uint64_t> mute_word_;
  PoisonMutex<PendingDrain> mute_control_;
  PoisonMutex<Writer> writer_;
  std::atomic<uint8_t> handshake_{static_cast<uint8_t>(CaptureHandshakeState::kPending)};
  // The record of the producer installed now (null when none): lets a callback that
  // finds the writer lock busy count its block as dropped.
  std::atomic<IngestRecord*> installed_record_{nullptr};
};

// The callback's write of one 48 kHz mono block into the plane. `first_at` is when the
// block's first sample was captured (the epoch: not known). The first samples after a
// producer was installed come after its lead. Never waits.
void write_capture_block(MicCaptureFeed& feed, std::span<const float> block, MonoInstant first_at = {});
// Sends the producer's partly filled buffer on (the stream has stopped).
void flush_capture_feed(MicCaptureFeed& feed);
// Counts the `samples` just written as silence for a span the device did not deliver
// (the recording's integrity then reads breached). Never waits.
void note_capture_gap(MicCaptureFeed& feed, uint64_t samples);
// How many 48 kHz samples the installed producer's plane can take now without going
// over its in-flight budget (the track's lead takes none of it); unbounded when
// nothing would keep the samples (no producer, or it is being released in order).
// Never waits.
uint64_t capture_room(const MicCaptureFeed& feed);
// Installs the plane producer unless the feed has failed (then it is released at once).
// With a lead, the track begins at its start (see CaptureLead).
void install_capture_producer(MicCaptureFeed& feed, std::unique_ptr<PlaneProducer> producer,
                              std::optional<CaptureLead> lead = std::nullopt);
// Moves the handshake to Failed and releases the producer. True when this call failed it.
bool fail_capture_feed(MicCaptureFeed& feed);

// Applies a mute change and waits (polling) until every callback that read the old
// state has finished, within 500 ms of the clock. `pause` runs between polls.
Status apply_mute_change(MicCaptureFeed& feed, bool muted, const MonotonicClock& clock,
                         const std::function<void()>& pause, std::chrono::milliseconds deadline);
Status apply_mute_change(MicCaptureFeed& feed, bool muted);

}  // namespace vr::mic
