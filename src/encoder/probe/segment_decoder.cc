/*
 * Splits a stream of Opus packets into segments and decodes them on worker threads, adding up the
 * samples and keeping the failure with the lowest packet index. start() must succeed first; one
 * thread then calls add() for each packet and finish() at the end. Filled buffers pass through
 * ready_ to a worker, which merges its result under mu_ and puts the buffer back in free_, so
 * add() waits when decoding lags behind. Both totals are final only once finish() has returned
 * true.
 */
#include "encoder/probe/segment_decoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "encoder/opus_encoder.h"
#include "encoder/probe/probe.h"

namespace vr::encoder::probe_detail {

namespace {

using Kind = messages::ProbeResult::Kind;

// A segment closes once it holds this many bytes or packets.
constexpr size_t kSegmentBytes = 64 * 1024;
constexpr size_t kSegmentPackets = 1024;
// The decoder's pre-roll: 80 ms of the packets before a segment, at most this many.
constexpr uint64_t kPreRollSamples = 3840;
// The shortest Opus packet lasts 2.5 ms, or 120 samples at 48 kHz, and 32 x 120 = 3840, so this
// cap still leaves room for the full pre-roll.
constexpr size_t kMaxPreRollPackets = 32;
// How often a waiting reader looks at the clock.
constexpr auto kDeadlinePoll = std::chrono::milliseconds(2);

struct DecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

}  // namespace

// `pcm` must hold at least kProbeMaxPacketSamples floats per decoder channel, since that is the
// room the decoder is told it has. A failed packet leaves `samples` unchanged.
std::optional<std::pair<Kind, std::string>> decode_counted_packet(OpusDecoder* decoder,
                                                                  std::span<const uint8_t> packet,
                                                                  std::vector<float>& pcm,
                                                                  uint64_t& samples) {
  const int n = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                                  kProbeMaxPacketSamples, 0);
  if (n < 0) {
    return std::make_pair(Kind::kMalformed, "Opus decode failed: " + opus_codec_error("opus_decode_float", n));
  }
  if (n == 0 || n > kProbeMaxPacketSamples) {
    return std::make_pair(Kind::kMalformed, std::string("Opus decoder returned no samples"));
  }
  const auto add = static_cast<uint64_t>(n);
  // Compares with the room left before adding, so the total stops at the maximum instead of
  // wrapping round to a small count.
  samples = samples > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max()
                                                                 : samples + add;
  return std::nullopt;
}

// Packets lie back to back in `bytes`, and `sizes` holds their only boundaries, so both must grow
// together and in the same order.
struct SegmentDecoder::Segment {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> sizes;
  size_t preroll = 0;        // leading packets decoded only to settle the decoder
  uint64_t first_index = 0;  // the track index of the first counted packet

  Segment() {
    // Room for typical packets; a segment of very large ones grows up to
    // kSegmentBytes + (kMaxPreRollPackets + 1) x kProbeMaxPacketBytes.
    bytes.reserve(2 * kSegmentBytes);
    sizes.reserve(kSegmentPackets + kMaxPreRollPackets + 1);
  }
  void clear() {
    bytes.clear();
    sizes.clear();
    preroll = 0;
    first_index = 0;
  }
  size_t counted() const { return sizes.size() - preroll; }
  // The packet limit leaves out the pre-roll, while the byte limit includes it: with 4 pre-roll
  // packets a segment closes at 1028 entries, 1024 of them counted.
  bool full() const { return bytes.size() >= kSegmentBytes || sizes.size() >= kSegmentPackets + preroll; }
};

SegmentDecoder::SegmentDecoder(unsigned workers, DeadlinePassed deadline_passed)
    : workers_(workers == 0 ? 1 : workers), deadline_passed_(std::move(deadline_passed)) {}

SegmentDecoder::~SegmentDecoder() { stop_workers(); }

bool SegmentDecoder::start() {
  // Two buffers per worker: one being decoded while the next is filled.
  for (unsigned i = 0; i < 2 * workers_; ++i) {
    storage_.push_back(std::make_unique<Segment>());
    free_.push_back(storage_.back().get());
  }
  try {
    for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { worker_loop(); });
  } catch (const std::system_error&) {
    stop_workers();
    return false;
  }
  return true;
}

// Workers leave only once ready_ is empty, so joining them also waits for queued segments. A
// second call, as from the destructor after finish(), finds no threads left and does nothing
// harmful.
void SegmentDecoder::stop_workers() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

bool SegmentDecoder::wait_until(const std::function<bool()>& done) {
  // `done` is called under the lock, and only until it first says true.
  std::unique_lock<std::mutex> l(mu_);
  if (done()) return true;
  for (;;) {
    l.unlock();
    // The deadline test runs without mu_, so workers can take and return segments meanwhile.
    const bool passed = deadline_passed_();
    l.lock();
    if (passed) {
      deadline_hit_ = true;
      cancel_ = true;
      return false;
    }
    if (done_cv_.wait_for(l, kDeadlinePoll, done)) return true;
  }
}

SegmentDecoder::Segment* SegmentDecoder::take_free() {
  Segment* s = nullptr;
  // This condition takes the buffer as a side effect, which works because wait_until stops calling
  // it after the first true; a further call would lose a buffer.
  const bool got = wait_until([&] {
    if (fail_floor_.load() != std::numeric_limits<uint64_t>::max()) return true;
    if (free_.empty()) return false;
    s = free_.back();
    free_.pop_back();
    return true;
  });
  if (!got) return nullptr;
  if (s == nullptr) return nullptr;  // a packet failed: nothing more to decode
  s->clear();
  return s;
}

void SegmentDecoder::submit(Segment* s) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ready_.push_back(s);
    // Raised under the same lock as the push, so finish() cannot see zero while a segment is still
    // queued.
    ++in_flight_;
  }
  work_cv_.notify_one();
}

bool SegmentDecoder::add(std::span<const uint8_t> packet) {
  if (fail_floor_.load() != std::numeric_limits<uint64_t>::max()) return false;
  if (current_ == nullptr) {
    current_ = take_free();
    if (current_ == nullptr) return false;
    current_->first_index = next_index_;
  }
  current_->bytes.insert(current_->bytes.end(), packet.begin(), packet.end());
  current_->sizes.push_back(static_cast<uint32_t>(packet.size()));
  ++next_index_;
  if (!current_->full()) return true;

  // The next segment starts with the last ~80 ms of this one.
  Segment* next = take_free();
  // Either the deadline set cancel_ or an earlier segment failed, so the worker skips this
  // segment's counted packets and just hands the buffer back.
  if (next == nullptr) {
    submit(current_);
    current_ = nullptr;
    return false;
  }
  size_t keep = 0;
  uint64_t covered = 0;
  size_t keep_bytes = 0;
  // Walks back from the newest packet. With 20 ms packets (960 samples each) it stops after 4, as
  // 4 x 960 = 3840; a packet whose length cannot be read adds nothing to `covered`.
  while (keep < kMaxPreRollPackets && keep < current_->counted() && covered < kPreRollSamples) {
    const uint32_t size = current_->sizes[current_->sizes.size() - 1 - keep];
    const uint8_t* data = current_->bytes.data() + current_->bytes.size() - keep_bytes - size;
    const int n = opus_packet_get_nb_samples(data, static_cast<opus_int32>(size), kProbeSampleRate);
    covered += n > 0 ? static_cast<uint64_t>(n) : 0;
    keep_bytes += size;
    ++keep;
  }
  next->bytes.insert(next->bytes.end(), current_->bytes.end() - static_cast<ptrdiff_t>(keep_bytes),
                     current_->bytes.end());
  next->sizes.insert(next->sizes.end(), current_->sizes.end() - static_cast<ptrdiff_t>(keep),
                     current_->sizes.end());
  next->preroll = keep;
  next->first_index = next_index_;
  submit(current_);
  current_ = next;
  return true;
}

bool SegmentDecoder::finish() {
  if (current_ != nullptr) {
    if (current_->counted() > 0) {
      submit(current_);
    } else {
      // Only pre-roll copies are left here, when the last packet exactly filled the segment
      // before; that segment already counts them.
      std::lock_guard<std::mutex> l(mu_);
      free_.push_back(current_);
    }
    current_ = nullptr;
  }
  const bool done = wait_until([&] { return in_flight_ == 0; });
  if (!done) {
    // The deadline passed: the workers give up their segments at the next packet.
    cancel_ = true;
  }
  stop_workers();
  return done;
}

uint64_t SegmentDecoder::samples() const {
  std::lock_guard<std::mutex> l(mu_);
  return samples_;
}

std::optional<DecodeFailure> SegmentDecoder::failure() const {
  std::lock_guard<std::mutex> l(mu_);
  return failure_;
}

void SegmentDecoder::worker_loop() {
  int error = OPUS_OK;
  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder(
      opus_decoder_create(static_cast<opus_int32>(kProbeSampleRate), 1, &error));
  std::vector<float> pcm(kProbeMaxPacketSamples);
  for (;;) {
    Segment* s = nullptr;
    {
      std::unique_lock<std::mutex> l(mu_);
      work_cv_.wait(l, [&] { return closing_ || !ready_.empty(); });
      if (ready_.empty()) return;
      s = ready_.front();
      ready_.pop_front();
    }
    uint64_t samples = 0;
    std::optional<DecodeFailure> failed;
    // Without a decoder the worker still takes segments and reports each as failed, so in_flight_
    // reaches zero and finish() does not wait for the deadline.
    if (!decoder || error != OPUS_OK) {
      failed = DecodeFailure{s->first_index, Kind::kMalformed,
                             "Opus decoder: " + opus_codec_error("opus_decoder_create", error)};
    } else {
      // A worker's segments need not be neighbours, so state left from the last one must not leak
      // into this one.
      opus_decoder_ctl(decoder.get(), OPUS_RESET_STATE);
      size_t offset = 0;
      for (size_t i = 0; i < s->sizes.size(); ++i) {
        const std::span<const uint8_t> packet(s->bytes.data() + offset, s->sizes[i]);
        offset += s->sizes[i];
        if (i < s->preroll) {
          // Settles the decoder; this packet is counted in the segment before.
          const int settled = opus_decode_float(decoder.get(), packet.data(),
                                                static_cast<opus_int32>(packet.size()), pcm.data(),
                                                kProbeMaxPacketSamples, 0);
          (void)settled;
          // An error in the pre-roll is ignored, because the segment that counts the packet
          // reports it.
          continue;
        }
        // With first_index 1024 and 4 pre-roll packets, i = 4 gives 1024 and i = 5 gives 1025.
        const uint64_t index = s->first_index + (i - s->preroll);
        // Packets before the known failure are still decoded, since one of them may fail too and
        // must then win. A stale relaxed read costs only extra decoding.
        if (cancel_.load(std::memory_order_relaxed) || index > fail_floor_.load(std::memory_order_relaxed)) break;
        if (auto f = decode_counted_packet(decoder.get(), packet, pcm, samples)) {
          failed = DecodeFailure{index, f->first, std::move(f->second)};
          break;
        }
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      samples_ += samples;
      // Segments can finish out of order: a failure at 1500 replaces one at 2000 reported sooner.
      if (failed && (!failure_ || failed->index < failure_->index)) {
        uint64_t floor = fail_floor_.load();
        while (failed->index < floor && !fail_floor_.compare_exchange_weak(floor, failed->index)) {
        }
        failure_ = std::move(failed);
      }
      // From here the adding thread may clear and refill the buffer, so the worker must not touch
      // `s` again.
      free_.push_back(s);
      --in_flight_;
    }
    done_cv_.notify_all();
  }
}

}  // namespace vr::encoder::probe_detail
