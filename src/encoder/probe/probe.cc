#include "encoder/probe/probe.h"

#include <opus/opus.h>
#include <sys/stat.h>
#include <webm/callback.h>
#include <webm/webm_parser.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoder/opus_encoder.h"
#include "encoder/probe/checked_reader.h"

namespace vr::encoder {

namespace {

using messages::ProbeResult;
using Kind = ProbeResult::Kind;

// Returned by the callbacks to stop the parser once a verdict is known.
constexpr int32_t kVerdictReached = 2;

// A 64 KiB read buffer in front of the checked reader: the parser asks for a few
// bytes at a time.
class BufferedSource final : public webm::Reader {
 public:
  explicit BufferedSource(CheckedArtifactReader& inner) : inner_(inner), buf_(kProbeReadBufferBytes) {}

  webm::Status Read(std::size_t num_to_read, std::uint8_t* buffer,
                    std::uint64_t* num_actually_read) override {
    *num_actually_read = 0;
    if (begin_ == end_) {
      if (num_to_read >= buf_.size()) return inner_.Read(num_to_read, buffer, num_actually_read);
      std::uint64_t got = 0;
      webm::Status s = inner_.Read(buf_.size(), buf_.data(), &got);
      if (got == 0) return s;
      begin_ = 0;
      end_ = static_cast<size_t>(got);
    }
    size_t n = std::min(num_to_read, end_ - begin_);
    std::memcpy(buffer, buf_.data() + begin_, n);
    begin_ += n;
    *num_actually_read = n;
    return webm::Status(n == num_to_read ? webm::Status::kOkCompleted : webm::Status::kOkPartial);
  }

  webm::Status Skip(std::uint64_t num_to_skip, std::uint64_t* num_actually_skipped) override {
    *num_actually_skipped = 0;
    if (begin_ < end_) {
      size_t n = static_cast<size_t>(std::min<std::uint64_t>(num_to_skip, end_ - begin_));
      begin_ += n;
      *num_actually_skipped = n;
      return webm::Status(n == num_to_skip ? webm::Status::kOkCompleted : webm::Status::kOkPartial);
    }
    return inner_.Skip(num_to_skip, num_actually_skipped);
  }

  std::uint64_t Position() const override { return inner_.Position() - (end_ - begin_); }

 private:
  CheckedArtifactReader& inner_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

std::string parser_status_text(webm::Status s, uint64_t position) {
  std::string what;
  switch (s.code) {
    case webm::Status::kEndOfFile: what = "unexpected end of file"; break;
    case webm::Status::kInvalidElementId: what = "invalid element id"; break;
    case webm::Status::kInvalidElementSize: what = "invalid element size"; break;
    case webm::Status::kIndefiniteUnknownElement: what = "unknown element of unknown size"; break;
    case webm::Status::kElementOverflow: what = "element overflows its parent"; break;
    case webm::Status::kNotEnoughMemory: what = "element too large for memory"; break;
    case webm::Status::kInvalidElementValue: what = "invalid element value"; break;
    case webm::Status::kExceededRecursionDepthLimit: what = "element nesting too deep"; break;
    default: what = "parser status " + std::to_string(s.code); break;
  }
  return "WebM parse error: " + what + " at byte " + std::to_string(position);
}

struct OpusDecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

// The decode pass: the parser's callbacks apply the contract packet by packet.
class DecodePass final : public webm::Callback {
 public:
  DecodePass(MonoInstant deadline, const MonotonicClock& clock, uint64_t checked_len)
      : deadline_(deadline), clock_(clock), checked_len_(checked_len), pcm_(kProbeMaxPacketSamples) {}

  ProbeResult run(CheckedArtifactReader& reader) {
    BufferedSource source(reader);
    webm::WebmParser parser;
    webm::Status s = parser.Feed(this, &source);
    if (verdict_) return std::move(*verdict_);
    if (s.code == CheckedArtifactReader::kReadFailed) return failed(Kind::kParserError, reader.last_error());
    if (!s.completed_ok()) return failed(Kind::kParserError, parser_status_text(s, source.Position()));
    if (!saw_ebml_) return failed(Kind::kParserError, "WebM parse error: no EBML header");
    if (!saw_segment_) return failed(Kind::kParserError, "WebM parse error: no Segment element");
    if (!decoder_ && !select_track()) return std::move(*verdict_);
    // End of stream.
    if (deadline_passed()) return failed(Kind::kParserError, "probe deadline expired while decoding");
    if (packets_ >= 1 && samples_ >= 1) {
      double secs = static_cast<double>(samples_) / static_cast<double>(kProbeSampleRate);
      if (secs > 0.0 && secs <= kProbeMaxDurationSecs) {
        return ProbeResult::valid("webm", "opus", packets_, checked_len_, secs);
      }
      return failed(Kind::kMalformed, "decoded duration is outside the bounded session range");
    }
    return failed(Kind::kEmpty, "selected Opus track has no decoded packets");
  }

  // The parser allocates string and binary elements at their declared size before
  // reading them: an element that claims more bytes than the checked length is refused
  // here, before any allocation.
  webm::Status OnElementBegin(const webm::ElementMetadata& metadata, webm::Action* action) override {
    *action = webm::Action::kRead;
    if (metadata.size == webm::kUnknownElementSize) return ok();
    const uint64_t start = metadata.position == webm::kUnknownElementPosition
                               ? 0
                               : metadata.position + metadata.header_size;
    if (metadata.size > checked_len_ || start > checked_len_ - metadata.size) {
      const uint64_t at = metadata.position == webm::kUnknownElementPosition ? start : metadata.position;
      return stop(Kind::kParserError,
                  "WebM parse error: element extends past the end of the file at byte " + std::to_string(at));
    }
    return ok();
  }

  webm::Status OnEbml(const webm::ElementMetadata&, const webm::Ebml&) override {
    saw_ebml_ = true;
    return ok();
  }

  webm::Status OnSegmentBegin(const webm::ElementMetadata&, webm::Action* action) override {
    saw_segment_ = true;
    *action = webm::Action::kRead;
    return ok();
  }

  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& entry) override {
    if (!track_ && entry.codec_id.is_present() && entry.codec_id.value() == "A_OPUS") track_ = entry;
    return ok();
  }

  webm::Status OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& cluster,
                              webm::Action* action) override {
    *action = webm::Action::kRead;
    if (!decoder_ && !select_track()) return stop();
    cluster_timecode_ = cluster.timecode.value();
    return ok();
  }

  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& block,
                                  webm::Action* action) override {
    return block_begin(block, action);
  }

  webm::Status OnBlockBegin(const webm::ElementMetadata&, const webm::Block& block,
                            webm::Action* action) override {
    return block_begin(block, action);
  }

  webm::Status OnFrame(const webm::FrameMetadata& frame, webm::Reader* reader,
                       std::uint64_t* bytes_remaining) override {
    if (deadline_passed()) return stop(Kind::kParserError, "probe deadline expired while decoding");
    if (frame.size == 0) return stop(Kind::kMalformed, "selected Opus packet is empty");
    if (frame.size > kProbeMaxPacketBytes) {
      return stop(Kind::kMalformed, "Opus packet exceeds " + std::to_string(kProbeMaxPacketBytes) + " byte cap");
    }
    // Read the whole packet.
    while (*bytes_remaining > 0) {
      uint64_t done = frame.size - *bytes_remaining;
      uint64_t got = 0;
      webm::Status s = reader->Read(static_cast<size_t>(*bytes_remaining), packet_.data() + done, &got);
      *bytes_remaining -= got;
      if (!s.ok()) return s;
    }
    if (have_previous_ && block_timestamp_ < previous_timestamp_) {
      return stop(Kind::kMalformed, "selected-track timestamps are not monotonic");
    }
    if (packets_ + 1 > kProbeMaxPackets) return stop(Kind::kMalformed, "selected track exceeds packet cap");
    int n = opus_decode_float(decoder_.get(), packet_.data(), static_cast<opus_int32>(frame.size), pcm_.data(),
                              kProbeMaxPacketSamples, 0);
    if (n < 0) return stop(Kind::kMalformed, "Opus decode failed: " + opus_codec_error("opus_decode_float", n));
    if (n == 0 || n > kProbeMaxPacketSamples) return stop(Kind::kMalformed, "Opus decoder returned no samples");
    uint64_t add = static_cast<uint64_t>(n);
    samples_ = samples_ > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max()
                                                                    : samples_ + add;
    packets_ += 1;
    previous_timestamp_ = block_timestamp_;
    have_previous_ = true;
    return ok();
  }

 private:
  static webm::Status ok() { return webm::Status(webm::Status::kOkCompleted); }

  bool deadline_passed() const { return clock_.now() >= deadline_; }

  ProbeResult failed(Kind kind, std::string detail) { return ProbeResult::failed(kind, std::move(detail)); }

  webm::Status stop() { return webm::Status(kVerdictReached); }
  webm::Status stop(Kind kind, std::string detail) {
    verdict_ = ProbeResult::failed(kind, std::move(detail));
    return stop();
  }

  webm::Status block_begin(const webm::Block& block, webm::Action* action) {
    if (!decoder_ && !select_track()) return stop();
    if (block.track_number != track_->track_number.value()) {
      // Every packet is a step of the decode loop, so the deadline holds here too.
      if (deadline_passed()) return stop(Kind::kParserError, "probe deadline expired while decoding");
      *action = webm::Action::kSkip;  // another track: dropped unread
      return ok();
    }
    *action = webm::Action::kRead;
    // Summed as unsigned so a file's extreme timecodes wrap instead of overflowing; the
    // comparison then reads the sum as signed.
    const auto relative = static_cast<uint64_t>(static_cast<int64_t>(block.timecode));
    block_timestamp_ = static_cast<int64_t>(cluster_timecode_ + relative);
    return ok();
  }

  // Selects the first Opus track and checks it, its OpusHead and the decoder. On
  // failure the verdict is set and false returned.
  bool select_track() {
    if (!track_) {
      verdict_ = failed(Kind::kMalformed, "no Opus track");
      return false;
    }
    const webm::TrackEntry& t = *track_;
    bool mono48k = t.audio.is_present() && t.audio.value().sampling_frequency.is_present() &&
                   t.audio.value().sampling_frequency.value() == static_cast<double>(kProbeSampleRate) &&
                   t.audio.value().channels.is_present() && t.audio.value().channels.value() == 1;
    if (!mono48k) {
      verdict_ = failed(Kind::kMalformed, "Opus track must be 48 kHz mono");
      return false;
    }
    if (!t.codec_private.is_present()) {
      verdict_ = failed(Kind::kMalformed, "OpusHead CodecPrivate is missing");
      return false;
    }
    const std::vector<uint8_t>& head = t.codec_private.value();
    if (head.size() < 19 || std::memcmp(head.data(), "OpusHead", 8) != 0) {
      verdict_ = failed(Kind::kMalformed, "invalid OpusHead signature");
      return false;
    }
    uint16_t pre_skip = static_cast<uint16_t>(head[10] | (head[11] << 8));
    if (pre_skip > kProbeMaxPreSkip) {
      verdict_ = failed(Kind::kMalformed, "OpusHead pre-skip exceeds the bounded 120 ms lead-in");
      return false;
    }
    if (head[8] != 1 || head[9] != 1 || head[18] != 0) {
      verdict_ = failed(Kind::kMalformed, "OpusHead must be version 1, mono, mapping family 0");
      return false;
    }
    int error = OPUS_OK;
    OpusDecoder* d = opus_decoder_create(static_cast<opus_int32>(kProbeSampleRate), 1, &error);
    if (d == nullptr || error != OPUS_OK) {
      if (d) opus_decoder_destroy(d);
      verdict_ = failed(Kind::kMalformed, "Opus decoder: " + opus_codec_error("opus_decoder_create", error));
      return false;
    }
    decoder_.reset(d);
    return true;
  }

  MonoInstant deadline_;
  const MonotonicClock& clock_;
  uint64_t checked_len_;
  std::optional<ProbeResult> verdict_;
  bool saw_ebml_ = false;
  bool saw_segment_ = false;
  std::optional<webm::TrackEntry> track_;
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> decoder_;
  std::vector<float> pcm_;
  std::array<uint8_t, kProbeMaxPacketBytes> packet_{};
  uint64_t cluster_timecode_ = 0;
  int64_t block_timestamp_ = 0;
  int64_t previous_timestamp_ = 0;
  bool have_previous_ = false;
  uint64_t packets_ = 0;
  uint64_t samples_ = 0;
};

}  // namespace

messages::ProbeResult probe_artifact_handle(const UniqueFd& retained, MonoInstant deadline,
                                            const MonotonicClock& clock) {
  if (clock.now() >= deadline) {
    return ProbeResult::failed(Kind::kParserError, "probe deadline expired before handle read");
  }
  auto dup = retained.duplicate();
  if (!dup) return ProbeResult::failed(Kind::kParserError, dup.error());
  struct stat st {};
  if (::fstat(dup->get(), &st) != 0) return ProbeResult::failed(Kind::kParserError, UniqueFd::os_error_text(errno));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return ProbeResult::failed(Kind::kEmpty, "artifact handle is empty");
  if (size > kProbeMaxFileBytes) return ProbeResult::failed(Kind::kMalformed, "artifact handle exceeds the checked cap");
  CheckedArtifactReader reader(std::move(*dup), size);
  DecodePass pass(deadline, clock, size);
  return pass.run(reader);
}

}  // namespace vr::encoder
