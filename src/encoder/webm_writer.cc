#include "encoder/webm_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mkvmuxer/mkvmuxer.h"
#include "mkvmuxer/mkvmuxertypes.h"

namespace vr::encoder {
namespace {

constexpr uint64_t kMkvDurationId = 0x4489;
// Opus needs 80 ms of decoded audio before a seek target to converge (RFC 7845).
constexpr uint64_t kSeekPreRollNs = 80'000'000;
// What the muxer may write with a frame besides its bytes: the block's own header (a
// block group with its DiscardPadding), a new cluster's header and an index entry.
constexpr uint64_t kFrameOverheadBytes = 128;

}  // namespace

// mkvmuxer's output over the recording's descriptor. The muxer writes one frame as
// several small elements; they are gathered in memory while contiguous and written
// with one system call when the writer says a frame is complete (`flush`), before
// any seek, and at the end. A killed process thus loses at most the frame in
// progress. The gathering buffer is made once, so writing a frame never allocates.
class FdMkvWriter final : public mkvmuxer::IMkvWriter {
 public:
  static constexpr size_t kGatherBytes = 64 * 1024;

  // Disk space kept allocated past the end of what was written, so that the closing
  // index and the headers rewritten in place still fit when the disk fills during a
  // recording: a frame is taken only while this much stays reserved behind it. The
  // index of a three-hour track takes about 10 KB.
  static constexpr uint64_t kReserveBytes = 128 * 1024;
  // How far past the reserve an allocation reaches, so that it is made every half
  // minute of audio rather than at every frame.
  static constexpr uint64_t kReserveStep = 256 * 1024;

  explicit FdMkvWriter(UniqueFd fd) : fd_(std::move(fd)) { pending_.reserve(kGatherBytes); }
  ~FdMkvWriter() { release_reserve(); }
  FdMkvWriter(const FdMkvWriter&) = delete;
  FdMkvWriter& operator=(const FdMkvWriter&) = delete;

  // Whether `bytes` more can go at the end of the file with the reserve still behind
  // them, allocating further when needed. False when the disk (or the user's quota) has
  // no more room: nothing was written then. Once the disk had no room the track ends
  // there, for good: a frame taken again later would leave a hole that players close
  // up, moving everything after it early.
  bool make_room(uint64_t bytes) {
    if (out_of_room_) return false;
    if (!reserving_ || !fd_.valid()) return true;
    const uint64_t end = position_ + bytes + kReserveBytes;
    if (end <= reserved_end_) return true;
    // A step ahead where the disk has it, else what this frame needs: the last of the
    // disk's room goes to audio too.
    for (const uint64_t target : {end + kReserveStep, end}) {
      for (;;) {
        if (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_end_),
                        static_cast<off_t>(target - reserved_end_)) == 0) {
          reserved_end_ = target;
          return true;
        }
        if (errno != EINTR) break;
      }
      if (errno != ENOSPC && errno != EDQUOT) {
        // Anything else (a file system that cannot allocate ahead, or this file not one
        // that can be): write as the audio comes, without a reserve.
        reserving_ = false;
        return true;
      }
    }
    out_of_room_ = true;
    return false;
  }

  // Gives back what was allocated past the file's end (its length stays).
  void release_reserve() {
    if (reserved_end_ == 0 || !fd_.valid()) return;
    (void)flush();
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) (void)::ftruncate(fd_.get(), st.st_size);
    reserved_end_ = 0;
  }

  mkvmuxer::int32 Write(const void* buf, mkvmuxer::uint32 len) override {
    if (!fd_.valid()) return -1;
    const auto* p = static_cast<const uint8_t*>(buf);
    if (pending_.size() + len > pending_.capacity() && !flush()) return -1;
    if (len >= pending_.capacity()) {
      // Larger than the whole buffer: straight to the file.
      if (!write_at(p, len, position_)) return -1;
      position_ += len;
      return 0;
    }
    pending_.insert(pending_.end(), p, p + len);
    position_ += len;
    return 0;
  }

  mkvmuxer::int64 Position() const override { return static_cast<mkvmuxer::int64>(position_); }

  mkvmuxer::int32 Position(mkvmuxer::int64 position) override {
    if (position < 0 || !fd_.valid()) return -1;
    if (!flush()) return -1;
    position_ = static_cast<uint64_t>(position);
    return 0;
  }

  bool Seekable() const override { return true; }

  void ElementStartNotify(mkvmuxer::uint64 element_id, mkvmuxer::int64 position) override {
    if (element_id == kMkvDurationId) duration_position_ = position;
  }

  // Writes what was gathered at the place it belongs; false when the file refused it
  // (the bytes are then dropped, and the muxer's next write fails too).
  bool flush() {
    if (pending_.empty()) return true;
    const uint64_t at = position_ - pending_.size();
    const bool ok = write_at(pending_.data(), pending_.size(), at);
    pending_.clear();
    if (!ok) failed_ = true;
    return ok;
  }

  bool failed() const { return failed_; }
  bool out_of_room() const { return out_of_room_; }

  // Where the segment's Duration element was written, or -1.
  int64_t duration_position() const { return duration_position_; }

 private:
  bool write_at(const uint8_t* p, size_t left, uint64_t at) {
    if (failed_) return false;
    while (left > 0) {
      const ssize_t n = ::pwrite(fd_.get(), p, left, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return false;
      }
      if (n == 0) {
        failed_ = true;
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
      at += static_cast<uint64_t>(n);
    }
    return true;
  }

  UniqueFd fd_;
  uint64_t position_ = 0;
  std::vector<uint8_t> pending_;
  int64_t duration_position_ = -1;
  bool failed_ = false;
  bool reserving_ = true;
  bool out_of_room_ = false;
  uint64_t reserved_end_ = 0;
};

std::array<uint8_t, kOpusHeadSize> build_opus_head(uint8_t channels, uint16_t pre_skip,
                                                   uint32_t input_rate) {
  std::array<uint8_t, kOpusHeadSize> h{};
  std::memcpy(h.data(), "OpusHead", 8);
  h[8] = 1;
  h[9] = channels;
  h[10] = static_cast<uint8_t>(pre_skip & 0xff);
  h[11] = static_cast<uint8_t>(pre_skip >> 8);
  for (int i = 0; i < 4; ++i) h[12 + i] = static_cast<uint8_t>(input_rate >> (8 * i));
  h[16] = 0;
  h[17] = 0;
  h[18] = 0;
  return h;
}

WebmArtifactWriter::WebmArtifactWriter() = default;
WebmArtifactWriter::WebmArtifactWriter(WebmArtifactWriter&&) noexcept = default;
WebmArtifactWriter& WebmArtifactWriter::operator=(WebmArtifactWriter&&) noexcept = default;

WebmArtifactWriter::~WebmArtifactWriter() {
  // The segment refers to the output: release it first.
  segment_.reset();
  if (output_) (void)output_->flush();
  output_.reset();
}

Status WebmArtifactWriter::write_frame(std::span<const uint8_t> packet, uint64_t timestamp_ns,
                                       int64_t discard_padding_ns) {
  if (!segment_ || packet.empty()) return err("WebM add_frame: BadParam");
  // A frame the disk has no room for (with the reserve behind it) is refused before the
  // muxer takes it, and so is every later one: the file stays well formed, keeps
  // everything recorded before, and can still be closed.
  if (!output_->make_room(packet.size() + kFrameOverheadBytes)) return err("WebM add_frame: Unknown");
  // A block with DiscardPadding is written as a BlockGroup; every other as a SimpleBlock.
  const bool added =
      discard_padding_ns == 0
          ? segment_->AddFrame(packet.data(), packet.size(), track_number_, timestamp_ns, true)
          : segment_->AddFrameWithDiscardPadding(packet.data(), packet.size(), discard_padding_ns,
                                                 track_number_, timestamp_ns, true);
  // The frame is complete: it reaches the file now, in one write.
  const bool flushed = output_->flush();
  if (!added || !flushed) return err("WebM add_frame: Unknown");
  return {};
}

bool WebmArtifactWriter::out_of_room() const { return output_ && output_->out_of_room(); }

Result<WebmArtifactWriter> open_webm_writer(UniqueFd fd, std::filesystem::path path,
                                            const EncoderConfig& config, uint16_t pre_skip) {
  auto retained = fd.duplicate();
  if (!retained) return err("retain exact artifact identity: " + retained.error());

  WebmArtifactWriter w;
  w.retained_ = std::move(*retained);
  w.path_ = std::move(path);
  w.output_ = std::make_unique<FdMkvWriter>(std::move(fd));
  w.segment_ = std::make_unique<mkvmuxer::Segment>();
  // On any failure below, `w` releases the segment, the output and both descriptors.
  if (!w.segment_->Init(w.output_.get())) return err("SegmentBuilder: Unknown");
  // Init installs libwebm's defaults, so the writing application goes after it.
  w.segment_->GetSegmentInfo()->set_writing_app(kWritingApp);
  w.segment_->set_mode(mkvmuxer::Segment::kFile);

  if (config.sample_rate == 0 || config.channels == 0) return err("add_audio_track: BadParam");
  const uint64_t track = w.segment_->AddAudioTrack(static_cast<int32_t>(config.sample_rate),
                                                   config.channels, 0);
  auto* audio = track == 0 ? nullptr
                           : static_cast<mkvmuxer::AudioTrack*>(w.segment_->GetTrackByNumber(track));
  if (audio == nullptr) return err("add_audio_track: Unknown");
  audio->set_codec_id(mkvmuxer::Tracks::kOpusCodecId);
  // The container's own statement of the encoder delay and the seek pre-roll.
  audio->set_codec_delay(static_cast<uint64_t>(pre_skip) * 1'000'000'000ull / 48000);
  audio->set_seek_pre_roll(kSeekPreRollNs);
  w.track_number_ = track;

  const auto head = build_opus_head(config.channels, pre_skip, config.sample_rate);
  if (!audio->SetCodecPrivate(head.data(), head.size())) return err("set_codec_private: Unknown");
  return w;
}

Result<uint64_t> finalize_webm(WebmArtifactWriter&& writer, uint64_t frame_count,
                               uint64_t frame_size, uint32_t sample_rate,
                               std::optional<uint64_t> recorded_samples) {
  WebmArtifactWriter w = std::move(writer);
  const bool has_frames = frame_count > 0;
  bool ok = w.segment_ != nullptr;
  if (ok && has_frames) {
    if (sample_rate == 0) {
      ok = false;
    } else {
      const unsigned __int128 samples = recorded_samples
                                            ? static_cast<unsigned __int128>(*recorded_samples)
                                            : static_cast<unsigned __int128>(frame_count) * frame_size;
      const unsigned __int128 ms = samples * 1000 / sample_rate;
      w.segment_->set_duration(static_cast<double>(static_cast<uint64_t>(ms)));
    }
  }
  if (ok && !has_frames) {
    // mkvmuxer writes its headers with the first frame. A recording without frames
    // still gets them: a frame for a track that does not exist makes the muxer write
    // the headers and then refuse the frame.
    static const uint8_t kNothing = 0;
    mkvmuxer::Frame probe;
    if (probe.Init(&kNothing, 1)) {
      probe.set_track_number(w.track_number_ + 1);
      probe.set_timestamp(0);
      (void)w.segment_->AddGenericFrame(&probe);
    }
  }
  if (ok) ok = w.segment_->Finalize();
  w.segment_.reset();
  if (ok && !has_frames) {
    // The header carries a placeholder Duration that only a frame would correct: turn
    // it into a Void element of the same size, so the file states no duration.
    const int64_t at = w.output_->duration_position();
    static const uint8_t kVoid[7] = {0xEC, 0x85, 0, 0, 0, 0, 0};
    ok = at >= 0 && w.output_->Position(at) == 0 && w.output_->Write(kVoid, sizeof kVoid) == 0;
  }
  if (!w.output_->flush()) ok = false;
  w.output_->release_reserve();
  if (!ok) {
    // The unfinished file stays on disk; both descriptors close with `w`.
    return err(has_frames ? "WebM finalize failed" : "WebM finalize failed (zero-frame)");
  }
  // Closes the writing descriptor before the length is read through the retained one.
  w.output_.reset();
  return read_artifact_file_len(&w.retained_, w.path_);
}

Result<uint64_t> read_artifact_file_len(const UniqueFd* retained, const std::filesystem::path& path) {
  struct stat st {};
  if (retained != nullptr && retained->valid() && ::fstat(retained->get(), &st) == 0) {
    return static_cast<uint64_t>(st.st_size);
  }
  if (::stat(path.c_str(), &st) == 0) return static_cast<uint64_t>(st.st_size);
  return err("File metadata: " + UniqueFd::os_error_text(errno));
}

}  // namespace vr::encoder
