#pragma once
// The probe's decoding threads: packets are gathered in runs of consecutive packets
// (segments), each decoded by one worker with its own Opus decoder. A segment starts
// with a copy of the last packets of the one before it (about 80 ms, the codec's
// pre-roll), decoded only to settle the decoder, so every counted packet is decoded
// once with a settled state. Segments come from a fixed set of buffers made at the
// start, so memory does not grow with the file.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "messages/signal.h"

struct OpusDecoder;

namespace vr::encoder::probe_detail {

// The first packet that failed, by its place in the track.
struct DecodeFailure {
  uint64_t index = 0;
  messages::ProbeResult::Kind kind = messages::ProbeResult::Kind::kMalformed;
  std::string detail;
};

// The decode of one packet; nothing when it decoded, else the failure's kind and text.
// Adds the decoded sample count to `samples`.
std::optional<std::pair<messages::ProbeResult::Kind, std::string>> decode_counted_packet(
    ::OpusDecoder* decoder, std::span<const uint8_t> packet, std::vector<float>& pcm,
    uint64_t& samples);

class SegmentDecoder {
 public:
  // Tests whether the deadline has passed; called only on the thread that adds.
  using DeadlinePassed = std::function<bool()>;

  SegmentDecoder(unsigned workers, DeadlinePassed deadline_passed);
  ~SegmentDecoder();
  SegmentDecoder(const SegmentDecoder&) = delete;
  SegmentDecoder& operator=(const SegmentDecoder&) = delete;

  // False when the threads could not be started (nothing was started then).
  bool start();

  // Adds the next packet. False when adding should stop: a packet already failed to
  // decode, or the deadline passed while waiting for a free buffer (deadline_hit()).
  bool add(std::span<const uint8_t> packet);

  // Decodes what remains and waits for every worker. False when the deadline passed
  // first (deadline_hit()).
  bool finish();

  bool deadline_hit() const { return deadline_hit_; }
  uint64_t samples() const;
  std::optional<DecodeFailure> failure() const;

 private:
  struct Segment;
  Segment* take_free();  // waits; nullptr on deadline or a known failure
  void submit(Segment* s);
  void worker_loop();
  bool wait_until(const std::function<bool()>& done);  // false on deadline
  void stop_workers();

  const unsigned workers_;
  DeadlinePassed deadline_passed_;
  std::vector<std::unique_ptr<Segment>> storage_;
  std::vector<std::thread> threads_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::vector<Segment*> free_;    // under mu_
  std::deque<Segment*> ready_;    // under mu_
  size_t in_flight_ = 0;          // submitted and not yet given back; under mu_
  bool closing_ = false;          // under mu_
  uint64_t samples_ = 0;          // under mu_
  std::optional<DecodeFailure> failure_;  // the earliest; under mu_

  // Packets past this index need not be decoded: one before them failed.
  std::atomic<uint64_t> fail_floor_{std::numeric_limits<uint64_t>::max()};
  std::atomic<bool> cancel_{false};  // the deadline passed: stop everything

  Segment* current_ = nullptr;  // being filled by the adding thread
  uint64_t next_index_ = 0;
  bool deadline_hit_ = false;
};

}  // namespace vr::encoder::probe_detail
