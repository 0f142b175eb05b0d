#pragma once
// The encoder pipeline: one "mic-encoder" thread per recording owns the Opus encoder
// and the WebM writer and reads EncoderMessage values from an unbounded channel until
// it is told to finish or abort. Capture code only sends normalized 48 kHz mono
// samples; sending never waits.
//
// Sample buffers come from the pipeline's block pool, made when the pipeline starts:
// a producer takes a buffer, fills it and sends it; the encoder thread gives it back
// once encoded. A recording that runs therefore allocates nothing per block, and a
// producer that waits for a free buffer is held to the encoder's pace.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "encoder/identity.h"
#include "encoder/opus_encoder.h"
#include "encoder/prefix.h"
#include "messages/signal.h"
#include "platform/channel.h"
#include "platform/fd.h"
#include "platform/poison_mutex.h"
#include "platform/result.h"
#include "platform/threads.h"

namespace vr::encoder {

inline constexpr char kEncoderThreadName[] = "mic-encoder";
// The longest recording, in seconds; later samples are dropped.
inline constexpr uint64_t kMaxRecordingSeconds = 10'800;
inline constexpr uint64_t kOutputWarningBytes = 500'000'000;

struct EncoderMessage {
  struct Samples {
    std::vector<float> block;  // 48 kHz mono, normalized
  };
  struct Silence {
    uint64_t count = 0;  // samples to encode as zeros
  };
  struct Finish {};
  struct Abort {};
  // What opens the file before the recording's own audio (taken only as the first
  // message; see prefix.h).
  struct Prefix {
    TrackPrefixSource source;
  };
  using Body = std::variant<Samples, Silence, Finish, Abort, Prefix>;

  Body body;

  static EncoderMessage samples(std::vector<float> block) { return {Samples{std::move(block)}}; }
  static EncoderMessage silence(uint64_t count) { return {Silence{count}}; }
  static EncoderMessage finish() { return {Finish{}}; }
  static EncoderMessage abort() { return {Abort{}}; }
  static EncoderMessage prefix(TrackPrefixSource source) { return {Prefix{std::move(source)}}; }
};

using EncoderSender = Sender<EncoderMessage>;

inline constexpr size_t kPoolBlocks = 64;
inline constexpr size_t kPoolBlockSamples = 4800;  // 100 ms at 48 kHz

// A fixed set of sample buffers, each with room for `block_samples()` samples.
class SampleBlockPool {
 public:
  SampleBlockPool(size_t blocks, size_t block_samples);

  // An empty buffer; waits while every buffer is in use. Nothing once the pool is
  // closed (the encoder thread has ended).
  std::optional<std::vector<float>> acquire();
  // Never waits: nothing when every buffer is in use or the pool is closed.
  std::optional<std::vector<float>> try_acquire();
  // Takes a buffer back. One that did not come from the pool, or that finds the pool
  // full or closed, is released.
  void give_back(std::vector<float> block);
  // Wakes every waiter; later acquires return nothing.
  void close();

  size_t block_samples() const { return block_samples_; }
  size_t blocks() const { return blocks_; }

 private:
  const size_t blocks_;
  const size_t block_samples_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::vector<float>> free_;  // under mu_
  bool closed_ = false;                   // under mu_
  size_t waiting_ = 0;                    // producers waiting; under mu_
};

// Copies `samples` into pool buffers and sends them, one message per buffer, waiting
// for free buffers; false once the encoder thread has ended.
bool send_pooled(EncoderSender& sender, SampleBlockPool& pool, std::span<const float> samples);

struct PipelineResult {
  std::optional<messages::SignalSummary> signal;  // present once the thread reached finalization
  std::optional<std::string> path;                // lossy UTF-8
  std::optional<std::string> error;
  double duration_secs = 0.0;
  uint64_t timeline_samples = 0;
  // The part of the timeline that opened the file before the recording's own audio:
  // an earlier recording's track and the silence up to this one's start.
  uint64_t prefix_samples = 0;
  uint64_t bytes_written = 0;
  bool truncated = false;

  static PipelineResult failure(std::string error) {
    PipelineResult r;
    r.error = std::move(error);
    return r;
  }
  bool operator==(const PipelineResult&) const = default;
};

// A shared duplicate of the recording file's descriptor that pins the file being
// written; the lock guards only the optional descriptor. The last share closes it.
class RetainedArtifactHandle {
 public:
  using Slot = PoisonMutex<std::optional<UniqueFd>>;

  RetainedArtifactHandle() = default;
  explicit RetainedArtifactHandle(UniqueFd fd)
      : slot_(std::make_shared<Slot>(std::optional<UniqueFd>(std::move(fd)))) {}

  explicit operator bool() const { return slot_ != nullptr; }
  // Holds the lock for as long as the guard lives. Requires a non-empty share.
  Slot::Guard lock() const { return slot_->lock(); }
  long share_count() const { return slot_.use_count(); }
  void reset() { slot_.reset(); }

 private:
  std::shared_ptr<Slot> slot_;
};

// Tests only: faults injected into the encoder thread.
struct EncoderTestHooks {
  // Called with each frame's index before it is encoded; true makes that frame fail
  // to encode. May throw to end the thread as by a fatal error.
  std::function<bool(uint64_t)> fail_frame;
  // Replaces the sample budget (sample_rate × 10,800) to reach it quickly.
  std::optional<uint64_t> budget_samples;
  // Replaces the 500,000,000-byte output warning threshold.
  std::optional<uint64_t> warning_bytes;
};

// The capture side's handle to the encoder thread. Releasing it without stopping it
// releases its sender, detaches the thread and releases its share of the retained
// handle; once no other sender remains, the thread finalizes the file on its own.
class EncoderPipeline {
 public:
  EncoderPipeline(EncoderPipeline&&) noexcept = default;
  EncoderPipeline& operator=(EncoderPipeline&&) noexcept = default;
  ~EncoderPipeline() = default;

  // False when the pipeline was stopped or the thread has already ended.
  bool send(EncoderMessage message);
  // Copies the samples into pool buffers and sends them (see send_pooled).
  bool send_samples(std::span<const float> samples);
  const RetainedArtifactHandle& retained_handle() const { return retained_; }
  // The pipeline's block pool; shared with the encoder thread.
  const std::shared_ptr<SampleBlockPool>& block_pool() const { return pool_; }

 private:
  friend Result<EncoderPipeline> spawn_encoder_pipeline(const EncoderConfig&, UniqueFd,
                                                        std::filesystem::path, ThreadSpawner&,
                                                        EncoderTestHooks);
  friend std::optional<EncoderSender> clone_encoder_sender(const EncoderPipeline&);
  friend PipelineResult stop_encoder_pipeline(EncoderPipeline&);
  EncoderPipeline() = default;

  std::optional<EncoderSender> sender_;
  std::optional<JoinHandle<PipelineResult>> thread_;
  RetainedArtifactHandle retained_;
  std::shared_ptr<SampleBlockPool> pool_;
};

// Takes the descriptor and the path in every outcome.
Result<EncoderPipeline> spawn_encoder_pipeline(const EncoderConfig& config, UniqueFd fd,
                                               std::filesystem::path path,
                                               ThreadSpawner& spawner = default_spawner(),
                                               EncoderTestHooks hooks = {});

// Another sender on the pipeline's channel, or nothing once the pipeline was stopped.
std::optional<EncoderSender> clone_encoder_sender(const EncoderPipeline& pipeline);

// Releases the pipeline's sender and waits for the thread. "Pipeline already stopped"
// the second time; "Encoder thread panicked" when the thread ended by a fatal error.
PipelineResult stop_encoder_pipeline(EncoderPipeline& pipeline);

// Releases a pipeline without stopping it (see EncoderPipeline).
inline void drop_encoder_pipeline(EncoderPipeline pipeline) { (void)pipeline; }

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// The microphone's handle to its recording. Each operation may be called more than
// once; the pipeline inside is taken by the first `finish` or `abort`.
class RecordingSink {
 public:
  virtual ~RecordingSink() = default;
  // Sends Finish, stops the pipeline and returns its result; "pipeline already
  // consumed" when it was taken before.
  virtual PipelineResult finish() = 0;
  // Sends Abort, stops the pipeline, drops its result and returns the identity so
  // that the caller can delete the file. Neither finalizes nor deletes.
  virtual std::optional<ArtifactIdentity> abort() = 0;
  virtual std::optional<std::string> copy_artifact_path() const = 0;
  virtual std::optional<ArtifactIdentity> copy_artifact_identity() const = 0;
};

class PipelineRecordingSink final : public RecordingSink {
 public:
  PipelineRecordingSink(EncoderPipeline pipeline, std::optional<ArtifactIdentity> identity)
      : pipeline_(std::move(pipeline)), identity_(std::move(identity)) {}

  PipelineResult finish() override;
  std::optional<ArtifactIdentity> abort() override;
  std::optional<std::string> copy_artifact_path() const override;
  std::optional<ArtifactIdentity> copy_artifact_identity() const override;

 private:
  std::optional<EncoderPipeline> pipeline_;
  std::optional<ArtifactIdentity> identity_;
};

inline std::unique_ptr<RecordingSink> make_recording_sink(EncoderPipeline pipeline,
                                                          std::optional<ArtifactIdentity> identity) {
  return std::make_unique<PipelineRecordingSink>(std::move(pipeline), std::move(identity));
}

}  // namespace vr::encoder
