#include "encoder/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <thread>
#include <utility>

#include "encoder/webm_writer.h"
#include "platform/utf8.h"

namespace vr::encoder {
namespace {

struct WorkerArgs {
  Receiver<EncoderMessage> rx;
  EncoderConfig config;
  std::filesystem::path path;
  UniqueFd fd;
  EncoderTestHooks hooks;
  std::shared_ptr<SampleBlockPool> pool;
};

// Messages the channel holds without allocating: every pool buffer plus control
// messages.
constexpr size_t kChannelReserve = 2 * kPoolBlocks;
// How long the encoder takes in the recording's audio each time a waiting prefix pauses.
constexpr std::chrono::milliseconds kPrefixPause{5};

// The running state of one recording on its encoder thread.
class EncoderWorker {
 public:
  EncoderWorker(const EncoderConfig& config, OpusFrameEncoder encoder, WebmArtifactWriter writer,
                uint16_t pre_skip, uint64_t budget, uint64_t warning_bytes)
      : config_(config),
        pre_skip_(pre_skip),
        encoder_(std::move(encoder)),
        writer_(std::move(writer)),
        budget_(budget),
        warning_bytes_(warning_bytes),
        zeros_(static_cast<size_t>(config.frame_size), 0.0f) {}

  void on_samples(std::span<const float> block) {
    if (lead_to_drop_ > 0) {
      // Digital silence only: a sound is never dropped, at most left late.
      size_t n = 0;
      while (n < block.size() && n < lead_to_drop_ && block[n] == 0.0f) ++n;
      lead_to_drop_ = n < block.size() ? 0 : lead_to_drop_ - n;
      block = block.subspan(n);
    }
    const uint64_t remaining = budget_ - timeline_;
    const uint64_t k = std::min<uint64_t>(block.size(), remaining);
    if (block.size() > remaining) truncated_ = true;
    if (k == 0) return;
    // Branch-free, so the compiler can vectorize it.
    uint64_t nonzero = 0;
    float peak = peak_;
    for (uint64_t i = 0; i < k; ++i) {
      const float v = block[i];
      nonzero += v != 0.0f;  // NaN counts, -0.0 does not
      const float a = std::fabs(v);
      peak = a <= std::numeric_limits<float>::max() && a > peak ? a : peak;  // finite values only
    }
    nonzero_ += nonzero;
    peak_ = peak;
    mux(block.first(k));
    signal_samples_ += k;
    timeline_ += k;
  }

  void on_silence(uint64_t count) {
    const uint64_t dropped = std::min(count, lead_to_drop_);
    lead_to_drop_ -= dropped;
    count -= dropped;
    const uint64_t remaining = budget_ - timeline_;
    const uint64_t k = std::min(count, remaining);
    if (count > remaining) truncated_ = true;
    for (uint64_t left = k; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, zeros_.size());
      mux(std::span<const float>(zeros_.data(), n));
      left -= n;
    }
    timeline_ += k;
  }

  // Opens the file with what comes before the recording's own audio: the earlier
  // recording's packets as they are (each with its DiscardPadding, so that the padding
  // of its last frame is trimmed here too and takes no time), then silence up to this
  // recording's start. The encoder's own output sample k decodes at `opened_samples_`
  // + k, its priming covered by the file's pre-skip when nothing was copied and by the
  // copied track's end otherwise, so its input sample i lands at `opened_samples_` + i.
  void on_prefix(const TrackPrefix& prefix) {
    if (prefix.earlier) {
      Status s = for_each_opus_packet(
          *prefix.earlier, [&](std::span<const uint8_t> packet, uint32_t n, uint32_t discard) -> Status {
            if (opened_samples_ + n > budget_) return err("it is longer than a recording may be");
            const int64_t discard_ns = discard > 0 ? samples_ns(discard) : 0;
            if (Status w = writer_.write_frame(packet, ns_at(opened_samples_), discard_ns); !w) return w;
            account(packet.size());
            opened_samples_ += n - discard;
            held_opening_ = opened_samples_;
            return {};
          });
      if (!s) std::fprintf(stderr, "Earlier recording joined in part: %s\n", s.error().c_str());
      // The decoder reaches this encoder's first frames in the state the copied
      // packets left, not in the fresh one the encoder assumes: those frames are coded
      // to stand alone, until the two agree again.
      if (opened_samples_ > 0) independent_ = encoder_.set_independent_frames(true).ok();
      if (opened_samples_ > 0 && prefix.earlier_signal) {
        signal_samples_ += prefix.earlier_signal->samples;
        nonzero_ += prefix.earlier_signal->nonzero_samples;
        peak_ = std::max(peak_, prefix.earlier_signal->peak);
      }
    }
    uint64_t gap = prefix.start_samples > opened_samples_ ? prefix.start_samples - opened_samples_ : 0;
    gap = std::min(gap, budget_ - opened_samples_);
    // Whole frames of silence are one silent packet repeated, not encoded one by one;
    // the rest, a frame or more, goes through the encoder so that its own audio
    // starts on the sample.
    const uint64_t frame = config_.frame_size;
    if (gap >= 2 * frame) {
      if (auto silent = silent_packet(config_)) {
        const uint64_t repeats = gap / frame - 1;
        for (uint64_t i = 0; i < repeats; ++i) {
          const Status w = writer_.write_frame(*silent, ns_at(opened_samples_));
          if (!w) std::fprintf(stderr, "WebM add_frame (silence) error: %s\n", w.error().c_str());
          account(silent->size());
          opened_samples_ += frame;
          if (w) held_opening_ = opened_samples_;
        }
        gap -= repeats * frame;
      }
    }
    budget_ -= opened_samples_;
    on_silence(gap);
    prefix_silence_ = timeline_;
    // The copied packets decode past the earlier recording's end; where they also run
    // past this one's start, that much of the silence leading its own audio (from its
    // start until the device's first sound) is left out.
    if (prefix.earlier_samples && opened_samples_ > 0) {
      const uint64_t covered = std::max(prefix.start_samples, *prefix.earlier_samples);
      if (opened_samples_ > covered) lead_to_drop_ = opened_samples_ - covered;
    }
  }

  PipelineResult finish(const std::string& path_text) && {
    // The last samples and the encoder's lookahead behind them; the last packet
    // states how much of its decoded end lies beyond the recording, so a decoder
    // returns exactly the samples recorded.
    OpusFrameEncoder::StreamEnd end = encoder_.finish_stream(pre_skip_);
    for (const EncodedFrame& frame : end.frames) {
      const int64_t discard_ns = frame.index == end.last_index ? samples_ns(end.trailing) : 0;
      if (auto s = writer_.write_frame(frame.packet, timestamp_ns(frame.index), discard_ns); !s) {
        std::fprintf(stderr, "WebM add_frame (flush) error: %s\n", s.error().c_str());
      } else {
        written_end_ = frame.index + 1;
      }
      handed_end_ = frame.index + 1;
      account(frame.packet.size());
    }
    // Failed frames keep their place in the timeline. Without any packet the muxer
    // has written nothing yet, so the file is finalized as one without frames; with
    // packets its duration is the recorded length, what was copied in included.
    // A file that ends with the copied track (nothing of this encoder's own followed
    // it) decodes to that track less the file's pre-skip: the encoder's priming that
    // the pre-skip stands for never came.
    uint64_t recorded = timeline_ == 0 && opened_samples_ > 0
                            ? opened_samples_ - std::min<uint64_t>(opened_samples_, pre_skip_)
                            : opened_samples_ + timeline_;
    // Frames refused up to the end after some were taken (a disk that filled and
    // stayed full) are not a gap in the file but its end: the track is as long as the
    // audio it holds, the file states that length, and the read-back measures the
    // same. The last frame, when it was among them, took its trimmed padding with it.
    if (written_end_ > 0 && handed_end_ > written_end_) {
      const bool last_refused = !end.frames.empty() && handed_end_ == end.last_index + 1;
      const uint64_t refused = (handed_end_ - written_end_) * config_.frame_size - (last_refused ? end.trailing : 0);
      recorded -= std::min(recorded, refused);
    }
    // The disk filled before any frame of the encoder's own got in: the file ends with
    // what of the earlier track and the silence after it did, and decodes to that less
    // the pre-skip, as a file that ends with the copied track does.
    if (written_end_ == 0 && writer_.out_of_room()) {
      recorded = held_opening_ - std::min<uint64_t>(held_opening_, pre_skip_);
    }
    const uint64_t opened_frames = (opened_samples_ + config_.frame_size - 1) / config_.frame_size;
    const uint64_t frames = packets_ == 0 ? 0 : opened_frames + encoder_.frames_consumed();
    auto len = finalize_webm(std::move(writer_), frames, config_.frame_size, config_.sample_rate, recorded);
    PipelineResult r;
    r.signal = messages::SignalSummary{signal_samples_, nonzero_, peak_};
    r.path = path_text;
    r.duration_secs = static_cast<double>(recorded) / static_cast<double>(config_.sample_rate);
    r.timeline_samples = recorded;
    r.prefix_samples = std::min(opened_samples_ + prefix_silence_, recorded);
    r.truncated = truncated_;
    if (len) {
      r.bytes_written = *len;
    } else {
      r.bytes_written = packet_bytes_;
      r.error = "WebM finalize: " + len.error();
    }
    return r;
  }

 private:
  // A packet's time is that of its frame in the stream, so a frame that failed to
  // encode leaves a gap rather than moving the packets after it.
  uint64_t timestamp_ns(uint64_t frame_index) const {
    return ns_at(opened_samples_ + frame_index * config_.frame_size);
  }
  uint64_t ns_at(uint64_t sample) const {
    const unsigned __int128 ns = static_cast<unsigned __int128>(sample) * 1'000'000'000ull / config_.sample_rate;
    return static_cast<uint64_t>(ns);
  }

  // A count of samples as nanoseconds, rounded to the nearest.
  int64_t samples_ns(uint64_t samples) const {
    const unsigned __int128 ns =
        (static_cast<unsigned __int128>(samples) * 1'000'000'000ull + config_.sample_rate / 2) / config_.sample_rate;
    return static_cast<int64_t>(ns);
  }

  // One frame of digital silence as a settled encoder codes it.
  static std::optional<OpusPacket> silent_packet(const EncoderConfig& config) {
    auto encoder = create_opus_encoder(config);
    if (!encoder) return std::nullopt;
    const std::vector<float> zeros(static_cast<size_t>(config.frame_size), 0.0f);
    std::optional<OpusPacket> last;
    for (int i = 0; i < 10; ++i) {
      auto p = encoder->encode_frame(zeros);
      if (!p) return std::nullopt;
      last = std::move(*p);
    }
    return last;
  }

  void mux(std::span<const float> samples) {
    encoder_.push_samples_to(samples, [this](uint64_t index, std::span<const uint8_t> packet) {
      if (std::exchange(independent_, false)) (void)encoder_.set_independent_frames(false);
      if (auto s = writer_.write_frame(packet, timestamp_ns(index)); !s) {
        std::fprintf(stderr, "WebM add_frame error: %s\n", s.error().c_str());
      } else {
        written_end_ = index + 1;
      }
      handed_end_ = index + 1;
      account(packet.size());
    });
  }

  void account(size_t packet_bytes) {
    ++packets_;
    packet_bytes_ += packet_bytes;
    if (!warned_ && packet_bytes_ > warning_bytes_) {
      std::fprintf(stderr, "Warning: encoder output exceeds 500MB (%llu bytes)\n",
                   static_cast<unsigned long long>(packet_bytes_));
      warned_ = true;
    }
  }

  EncoderConfig config_;
  uint16_t pre_skip_;  // the encoder's lookahead, as the file's header states it
  OpusFrameEncoder encoder_;
  WebmArtifactWriter writer_;
  uint64_t budget_;
  uint64_t warning_bytes_;
  uint64_t timeline_ = 0;
  uint64_t signal_samples_ = 0;
  uint64_t nonzero_ = 0;
  float peak_ = 0.0f;
  uint64_t packet_bytes_ = 0;
  uint64_t packets_ = 0;  // handed to the muxer, refused ones included
  // One past the index of the encoder's last frame handed to the muxer, and of its last
  // frame the muxer took.
  uint64_t handed_end_ = 0;
  uint64_t written_end_ = 0;
  // Where the last packet of the file's opening (the earlier track, the silence after
  // it) that the muxer took ends, in samples.
  uint64_t held_opening_ = 0;
  bool warned_ = false;
  bool truncated_ = false;
  uint64_t opened_samples_ = 0;  // samples of the packets written before the encoder's own
  uint64_t prefix_silence_ = 0;  // the encoder's own samples that were the prefix's silence
  // Leading digital silence of the recording's own audio still to leave out, where the
  // copied track runs past its start.
  uint64_t lead_to_drop_ = 0;
  std::vector<float> zeros_;  // one frame of silence
  // The first frame after a copied track is coded to stand alone; the ones after it
  // as usual again.
  bool independent_ = false;
};

// Closes the pool when the encoder thread ends, whichever way, so that no producer
// waits for a buffer that will never come back.
struct PoolCloser {
  SampleBlockPool* pool;
  ~PoolCloser() {
    if (pool) pool->close();
  }
};

PipelineResult run_encoder_worker(WorkerArgs& args) {
  const PoolCloser closer{args.pool.get()};
  auto encoder = create_opus_encoder(args.config);
  if (!encoder) {
    args.fd.reset();
    return PipelineResult::failure("Opus encoder setup: " + encoder.error());
  }
  if (args.hooks.fail_frame) encoder->set_failure_hook(args.hooks.fail_frame);
  uint16_t pre_skip = kDefaultPreSkip;
  if (auto la = encoder->lookahead(); la.ok() && *la >= 0 && *la <= 0xffff) {
    pre_skip = static_cast<uint16_t>(*la);
  }
  auto writer = open_webm_writer(std::move(args.fd), args.path, args.config, pre_skip);
  if (!writer) return PipelineResult::failure("WebM writer setup: " + writer.error());

  const std::string path_text = path_text_lossy(args.path);
  const uint64_t budget = args.hooks.budget_samples.value_or(
      static_cast<uint64_t>(args.config.sample_rate) * kMaxRecordingSeconds);
  EncoderWorker worker(args.config, std::move(*encoder), std::move(*writer), pre_skip, budget,
                       args.hooks.warning_bytes.value_or(kOutputWarningBytes));
  // While the prefix waits (for an earlier recording still being finished), what
  // comes meanwhile waits here, its samples copied out of the pool so that the
  // recording's producer never runs out of buffers; it is taken in order afterwards.
  std::deque<EncoderMessage> held;
  bool senders_gone = false;
  bool aborted = false;
  const PrefixPause pause = [&] {
    if (aborted) return false;
    if (senders_gone) {
      std::this_thread::sleep_for(kPrefixPause);
      return true;
    }
    std::optional<EncoderMessage> m;
    const RecvStatus got = args.rx.recv_until(std::chrono::steady_clock::now() + kPrefixPause, m);
    if (got == RecvStatus::kDisconnected) senders_gone = true;
    if (!m) return true;
    if (auto* s = std::get_if<EncoderMessage::Samples>(&m->body); s && args.pool) {
      std::vector<float> copy(s->block.begin(), s->block.end());
      args.pool->give_back(std::move(s->block));
      held.push_back(EncoderMessage::samples(std::move(copy)));
      return true;
    }
    aborted = std::holds_alternative<EncoderMessage::Abort>(m->body);
    held.push_back(std::move(*m));
    return !aborted;
  };
  enum class Next { kGo, kFinish, kAbort };
  bool first = true;
  const auto take = [&](EncoderMessage& msg, bool pooled) {
    const bool was_first = std::exchange(first, false);
    if (auto* p = std::get_if<EncoderMessage::Prefix>(&msg.body)) {
      if (was_first && p->source) worker.on_prefix(p->source(pause));
    } else if (auto* s = std::get_if<EncoderMessage::Samples>(&msg.body)) {
      worker.on_samples(s->block);
      if (pooled && args.pool) args.pool->give_back(std::move(s->block));
    } else if (auto* z = std::get_if<EncoderMessage::Silence>(&msg.body)) {
      worker.on_silence(z->count);
    } else if (std::holds_alternative<EncoderMessage::Finish>(msg.body)) {
      return Next::kFinish;
    } else {
      return Next::kAbort;
    }
    return Next::kGo;
  };
  Next next = Next::kGo;
  while (next == Next::kGo) {
    if (!held.empty()) {
      EncoderMessage msg = std::move(held.front());
      held.pop_front();
      next = take(msg, false);
      continue;
    }
    std::optional<EncoderMessage> msg = args.rx.recv();
    if (!msg) break;  // every sender is gone: finish
    next = take(*msg, true);
  }
  if (next == Next::kAbort) {
    // The writer is released unfinalized and the queue dropped.
    args.rx.close();
    PipelineResult r;
    r.path = path_text;
    return r;
  }
  PipelineResult result = std::move(worker).finish(path_text);
  args.rx.close();
  return result;
}

}  // namespace

SampleBlockPool::SampleBlockPool(size_t blocks, size_t block_samples)
    : blocks_(blocks), block_samples_(block_samples == 0 ? 1 : block_samples) {
  free_.reserve(blocks_);
  for (size_t i = 0; i < blocks_; ++i) {
    std::vector<float> b;
    b.reserve(block_samples_);
    free_.push_back(std::move(b));
  }
}

std::optional<std::vector<float>> SampleBlockPool::acquire() {
  std::unique_lock<std::mutex> l(mu_);
  if (!closed_ && free_.empty()) {
    ++waiting_;
    freed_.wait(l, [&] { return closed_ || !free_.empty(); });
    --waiting_;
  }
  if (closed_) return std::nullopt;
  std::vector<float> b = std::move(free_.back());
  free_.pop_back();
  return b;
}

std::optional<std::vector<float>> SampleBlockPool::try_acquire() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_ || free_.empty()) return std::nullopt;
  std::vector<float> b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void SampleBlockPool::give_back(std::vector<float> block) {
  if (block.capacity() < block_samples_) return;
  block.clear();
  bool wake = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || free_.size() >= blocks_) return;
    free_.push_back(std::move(block));
    // A producer that ran out waits until half the pool is free again, so that a
    // producer ahead of the encoder is woken once per many buffers, not for each.
    wake = waiting_ > 0 && free_.size() >= std::max<size_t>(1, blocks_ / 2);
  }
  if (wake) freed_.notify_all();
}

void SampleBlockPool::close() {
  std::vector<std::vector<float>> dropped;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    dropped.swap(free_);
  }
  freed_.notify_all();
}

bool send_pooled(EncoderSender& tx, SampleBlockPool& pool, std::span<const float> samples) {
  while (!samples.empty()) {
    std::optional<std::vector<float>> block = pool.acquire();
    if (!block) return false;
    const size_t n = std::min(samples.size(), pool.block_samples());
    block->assign(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(n));
    if (!tx.send(EncoderMessage::samples(std::move(*block)))) return false;
    samples = samples.subspan(n);
  }
  return true;
}

std::string path_text_lossy(const std::filesystem::path& path) {
  const std::string& in = path.native();
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const size_t len = utf8_sequence_length(in, i);
    if (len > 0) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool EncoderPipeline::send(EncoderMessage message) {
  return sender_ && sender_->send(std::move(message));
}

bool EncoderPipeline::send_samples(std::span<const float> samples) {
  return sender_ && pool_ && send_pooled(*sender_, *pool_, samples);
}

Result<EncoderPipeline> spawn_encoder_pipeline(const EncoderConfig& config, UniqueFd fd,
                                               std::filesystem::path path, ThreadSpawner& spawner,
                                               EncoderTestHooks hooks) {
  if (auto s = validate_encoder_config(config); !s) return err(s.error());
  auto retained = fd.duplicate();
  if (!retained) return err("failed to retain artifact identity: " + retained.error());

  auto [tx, rx] = channel<EncoderMessage>(kChannelReserve);
  auto pool = std::make_shared<SampleBlockPool>(kPoolBlocks, kPoolBlockSamples);
  auto args = std::make_shared<WorkerArgs>(
      WorkerArgs{std::move(rx), config, path, std::move(fd), std::move(hooks), pool});
  auto handle = spawn_thread<PipelineResult>(
      spawner, kEncoderThreadName, [args]() mutable { return run_encoder_worker(*args); });
  if (!handle) {
    // The thread's arguments go first, so the descriptor is closed before the file
    // is removed.
    args->fd.reset();
    args->rx.close();
    args.reset();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return err("failed to spawn encoder worker thread: " + handle.error());
  }
  args.reset();
  EncoderPipeline p;
  p.sender_ = std::move(tx);
  p.thread_ = std::move(*handle);
  p.retained_ = RetainedArtifactHandle(std::move(*retained));
  p.pool_ = std::move(pool);
  return p;
}

std::optional<EncoderSender> clone_encoder_sender(const EncoderPipeline& pipeline) {
  if (!pipeline.sender_) return std::nullopt;
  return *pipeline.sender_;
}

PipelineResult stop_encoder_pipeline(EncoderPipeline& pipeline) {
  pipeline.sender_.reset();
  if (!pipeline.thread_) return PipelineResult::failure("Pipeline already stopped");
  JoinHandle<PipelineResult> thread = std::move(*pipeline.thread_);
  pipeline.thread_.reset();
  std::optional<PipelineResult> r = thread.join();
  if (!r) return PipelineResult::failure("Encoder thread panicked");
  return std::move(*r);
}

PipelineResult PipelineRecordingSink::finish() {
  std::optional<ArtifactIdentity> identity = std::move(identity_);
  identity_.reset();
  if (!pipeline_) {
    PipelineResult r = PipelineResult::failure("pipeline already consumed");
    if (identity) r.path = path_text_lossy(identity->path);
    return r;
  }
  EncoderPipeline pipeline = std::move(*pipeline_);
  pipeline_.reset();
  pipeline.send(EncoderMessage::finish());
  return stop_encoder_pipeline(pipeline);
}

std::optional<ArtifactIdentity> PipelineRecordingSink::abort() {
  if (pipeline_) {
    EncoderPipeline pipeline = std::move(*pipeline_);
    pipeline_.reset();
    pipeline.send(EncoderMessage::abort());
    (void)stop_encoder_pipeline(pipeline);
  }
  return identity_;
}

std::optional<std::string> PipelineRecordingSink::copy_artifact_path() const {
  if (!identity_) return std::nullopt;
  return path_text_lossy(identity_->path);
}

std::optional<ArtifactIdentity> PipelineRecordingSink::copy_artifact_identity() const {
  return identity_;
}

}  // namespace vr::encoder
