#include "encoder/probe/probe.h"

#include <opus/opus.h>
#include <sched.h>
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
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "encoder/opus_encoder.h"
#include "encoder/probe/checked_reader.h"
#include "encoder/probe/segment_decoder.h"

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

// Element ids the walk knows.
namespace ids {
constexpr uint32_t kEbml = 0x1A45DFA3;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kSeekHead = 0x114D9B74;
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kCues = 0x1C53BB6B;
constexpr uint32_t kChapters = 0x1043A770;
constexpr uint32_t kTags = 0x1254C367;
constexpr uint32_t kAttachments = 0x1941A469;
constexpr uint32_t kVoid = 0xEC;
constexpr uint32_t kTimecode = 0xE7;
constexpr uint32_t kPrevSize = 0xAB;
constexpr uint32_t kSimpleBlock = 0xA3;
constexpr uint32_t kBlockGroup = 0xA0;
constexpr uint32_t kBlock = 0xA1;
constexpr uint32_t kDiscardPadding = 0x75A2;
}  // namespace ids

// What the head of the file (up to the first Cluster) is read for: the EBML header,
// the Segment and the track entries' codec, number, codec private data and audio
// settings. Everything else is skipped unread.
bool head_element_needed(uint32_t id) {
  switch (id) {
    case ids::kEbml:
    case 0x4286: case 0x42F7: case 0x42F2: case 0x42F3: case 0x4282: case 0x4287: case 0x4285:
    case ids::kSegment:
    case ids::kTracks:
    case 0xAE:    // TrackEntry
    case 0xD7:    // TrackNumber
    case 0x86:    // CodecID
    case 0x63A2:  // CodecPrivate
    case 0xE1:    // Audio
    case 0xB5:    // SamplingFrequency
    case 0x9F:    // Channels
      return true;
    default:
      return false;
  }
}

bool is_segment_child(uint32_t id) {
  switch (id) {
    case ids::kSeekHead: case ids::kInfo: case ids::kTracks: case ids::kCluster: case ids::kCues:
    case ids::kChapters: case ids::kTags: case ids::kAttachments: case ids::kVoid:
      return true;
    default:
      return false;
  }
}

bool is_cluster_child(uint32_t id) {
  return id == ids::kTimecode || id == ids::kPrevSize || id == ids::kSimpleBlock || id == ids::kBlockGroup ||
         id == ids::kVoid;
}

// Returned by the head's callbacks to hand the rest of the file to the cluster walk.
constexpr int32_t kClusterReached = 3;

struct ElementHeader {
  uint32_t id = 0;
  uint64_t size = 0;
  bool unknown_size = false;
  uint64_t position = 0;  // of the id's first byte
  uint64_t body = 0;      // of the body's first byte
  bool begun = false;     // begin_element has run for it
};

// The decode pass. The head of the file goes through libwebm's parser with every
// element the verdict does not need skipped; from the first Cluster on, the file is
// walked element by element here, so that nothing is kept per element and the
// deadline is tested as each element begins. Packets are checked here in file order
// and decoded either at once or by the segment decoder's threads.
class DecodePass final : public webm::Callback {
 public:
  DecodePass(MonoInstant deadline, const MonotonicClock& clock, uint64_t checked_len, unsigned threads)
      : deadline_(deadline), clock_(clock), checked_len_(checked_len), threads_(threads),
        pcm_(kProbeMaxPacketSamples) {}

  ProbeResult run(CheckedArtifactReader& reader) {
    BufferedSource source(reader);
    source_ = &source;
    reader_ = &reader;
    webm::WebmParser parser;
    webm::Status s = parser.Feed(this, &source);
    if (s.code == kClusterReached) s = walk_from_first_cluster();
    return conclude(s);
  }

  // --- the head, through libwebm ---

  // The parser allocates string and binary elements at their declared size before
  // reading them: an element that claims more bytes than the checked length is refused
  // here, before any allocation.
  webm::Status OnElementBegin(const webm::ElementMetadata& metadata, webm::Action* action) override {
    *action = webm::Action::kRead;
    if (deadline_passed()) return stop(Kind::kParserError, "probe deadline expired while decoding");
    if (metadata.size != webm::kUnknownElementSize) {
      const uint64_t start = metadata.position == webm::kUnknownElementPosition
                                 ? 0
                                 : metadata.position + metadata.header_size;
      if (auto st = check_extent(metadata.size, start,
                                 metadata.position == webm::kUnknownElementPosition ? start : metadata.position);
          !st.completed_ok()) {
        return st;
      }
    }
    if (metadata.id == webm::Id::kCluster) {
      first_cluster_ = ElementHeader{static_cast<uint32_t>(metadata.id), metadata.size,
                                     metadata.size == webm::kUnknownElementSize, metadata.position,
                                     metadata.position + metadata.header_size, true};
      return webm::Status(kClusterReached);
    }
    if (!head_element_needed(static_cast<uint32_t>(metadata.id))) *action = webm::Action::kSkip;
    return ok();
  }

  webm::Status OnEbml(const webm::ElementMetadata&, const webm::Ebml&) override {
    saw_ebml_ = true;
    return ok();
  }

  webm::Status OnSegmentBegin(const webm::ElementMetadata& metadata, webm::Action* action) override {
    saw_segment_ = true;
    *action = webm::Action::kRead;
    segment_end_known_ = metadata.size != webm::kUnknownElementSize;
    segment_end_ = segment_end_known_ ? metadata.position + metadata.header_size + metadata.size : checked_len_;
    return ok();
  }

  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& entry) override {
    if (!track_ && entry.codec_id.is_present() && entry.codec_id.value() == "A_OPUS") track_ = entry;
    return ok();
  }

 private:
  static webm::Status ok() { return webm::Status(webm::Status::kOkCompleted); }
  static webm::Status status(int32_t code) { return webm::Status(code); }

  bool deadline_passed() const { return clock_.now() >= deadline_; }

  ProbeResult failed(Kind kind, std::string detail) { return ProbeResult::failed(kind, std::move(detail)); }

  webm::Status stop() { return webm::Status(kVerdictReached); }
  webm::Status stop(Kind kind, std::string detail) {
    if (!verdict_) verdict_ = ProbeResult::failed(kind, std::move(detail));
    return stop();
  }

  webm::Status check_extent(uint64_t size, uint64_t start, uint64_t at) {
    if (size > checked_len_ || start > checked_len_ - size) {
      return stop(Kind::kParserError,
                  "WebM parse error: element extends past the end of the file at byte " + std::to_string(at));
    }
    return ok();
  }

  ProbeResult conclude(webm::Status s) {
    // A packet that failed to decode came before whatever stopped the reading.
    if (segments_) {
      // Every packet read before the reading stopped is decoded, or the deadline
      // passes first.
      (void)segments_->finish();
      if (auto f = segments_->failure()) return failed(f->kind, f->detail);
      if (segments_->deadline_hit() && !verdict_) {
        verdict_ = failed(Kind::kParserError, "probe deadline expired while decoding");
      }
      samples_ = segments_->samples();
    }
    if (verdict_) return std::move(*verdict_);
    if (s.code == CheckedArtifactReader::kReadFailed) return failed(Kind::kParserError, reader_->last_error());
    if (!s.completed_ok()) return failed(Kind::kParserError, parser_status_text(s, source_->Position()));
    if (!saw_ebml_) return failed(Kind::kParserError, "WebM parse error: no EBML header");
    if (!saw_segment_) return failed(Kind::kParserError, "WebM parse error: no Segment element");
    if (!track_selected_ && !select_track()) return std::move(*verdict_);
    // End of stream.
    if (deadline_passed()) return failed(Kind::kParserError, "probe deadline expired while decoding");
    if (packets_ >= 1 && samples_ >= 1) {
      // The recording's length: the decoded samples less the encoder's delay at the
      // start (the pre-skip) and the padding its last packet says it carries.
      const uint64_t trimmed = static_cast<uint64_t>(pre_skip_) + end_trimmed_;
      const uint64_t recorded = samples_ > trimmed ? samples_ - trimmed : 0;
      double secs = static_cast<double>(recorded) / static_cast<double>(kProbeSampleRate);
      if (secs > 0.0 && secs <= kProbeMaxDurationSecs) {
        return ProbeResult::valid("webm", "opus", packets_, checked_len_, secs);
      }
      return failed(Kind::kMalformed, "decoded duration is outside the bounded session range");
    }
    return failed(Kind::kEmpty, "selected Opus track has no decoded packets");
  }

  // --- reading ---

  webm::Status read_bytes(uint8_t* dst, size_t n) {
    while (n > 0) {
      uint64_t got = 0;
      webm::Status s = source_->Read(n, dst, &got);
      dst += got;
      n -= static_cast<size_t>(got);
      if (n > 0 && !s.ok()) return s;
      if (n > 0 && got == 0) return status(webm::Status::kEndOfFile);
    }
    return ok();
  }

  webm::Status skip_bytes(uint64_t n) {
    while (n > 0) {
      uint64_t got = 0;
      webm::Status s = source_->Skip(n, &got);
      n -= got;
      if (n > 0 && !s.ok()) return s;
      if (n > 0 && got == 0) return status(webm::Status::kEndOfFile);
    }
    return ok();
  }

  // One element header. `at_end` is set, with an OK status, when the file ends
  // exactly where the header would start.
  webm::Status read_header(ElementHeader& h, bool& at_end) {
    at_end = false;
    h.position = source_->Position();
    uint8_t first = 0;
    uint64_t got = 0;
    webm::Status s = source_->Read(1, &first, &got);
    if (got == 0) {
      if (s.code == webm::Status::kEndOfFile) {
        at_end = true;
        return ok();
      }
      return s.ok() ? status(webm::Status::kEndOfFile) : s;
    }
    if (first == 0 || first < 0x10) return status(webm::Status::kInvalidElementId);
    const int id_len = first >= 0x80 ? 1 : first >= 0x40 ? 2 : first >= 0x20 ? 3 : 4;
    uint8_t buf[8];
    if (auto r = read_bytes(buf, static_cast<size_t>(id_len - 1)); !r.completed_ok()) return r;
    h.id = first;
    for (int i = 0; i < id_len - 1; ++i) h.id = (h.id << 8) | buf[i];
    uint8_t lead = 0;
    if (auto r = read_bytes(&lead, 1); !r.completed_ok()) return r;
    if (lead == 0) return status(webm::Status::kInvalidElementSize);
    int size_len = 1;
    while (!(lead & (0x80 >> (size_len - 1)))) ++size_len;
    if (auto r = read_bytes(buf, static_cast<size_t>(size_len - 1)); !r.completed_ok()) return r;
    uint64_t value = lead & (0xFF >> size_len);
    bool all_ones = value == (0xFFu >> size_len);
    for (int i = 0; i < size_len - 1; ++i) {
      value = (value << 8) | buf[i];
      all_ones = all_ones && buf[i] == 0xFF;
    }
    h.unknown_size = all_ones;
    h.size = value;
    h.body = source_->Position();
    return ok();
  }

  // The checks every element gets as it begins: within its parent (`end`), within the
  // file, and the deadline.
  webm::Status begin_element(ElementHeader& h, uint64_t end) {
    h.begun = true;
    if (!h.unknown_size && h.body + h.size > end) return status(webm::Status::kElementOverflow);
    if (deadline_passed()) return stop(Kind::kParserError, "probe deadline expired while decoding");
    if (!h.unknown_size) return check_extent(h.size, h.body, h.position);
    return ok();
  }

  webm::Status skip_element(const ElementHeader& h) {
    if (h.unknown_size) return status(webm::Status::kIndefiniteUnknownElement);
    return skip_bytes(h.size);
  }

  // --- the walk from the first Cluster ---

  webm::Status walk_from_first_cluster() {
    if (!track_selected_ && !select_track()) return stop();
    std::optional<ElementHeader> pending = first_cluster_;
    // The rest of the Segment, then whatever follows it at the top level.
    webm::Status s = walk_segment_body(segment_end_, segment_end_known_, pending);
    if (!s.completed_ok()) return s;
    for (;;) {
      ElementHeader h;
      if (pending) {
        h = *pending;
        pending.reset();
      } else {
        bool at_end = false;
        if (auto r = read_header(h, at_end); !r.completed_ok()) return r;
        if (at_end) return ok();
      }
      if (!h.begun) {
        if (auto r = begin_element(h, checked_len_); !r.completed_ok()) return r;
      }
      if (h.id == ids::kSegment) {
        const bool known = !h.unknown_size;
        if (auto r = walk_segment_body(known ? h.body + h.size : checked_len_, known, pending); !r.completed_ok()) {
          return r;
        }
      } else if (auto r = skip_element(h); !r.completed_ok()) {
        return r;
      }
    }
  }

  // Children of a Segment up to `end`. With an unknown size the Segment ends at the
  // first element that cannot be its child, left in `pending` for the level above.
  webm::Status walk_segment_body(uint64_t end, bool end_known, std::optional<ElementHeader>& pending) {
    for (;;) {
      ElementHeader h;
      if (pending) {
        h = *pending;
        pending.reset();
      } else {
        if (end_known && source_->Position() >= end) return ok();
        bool at_end = false;
        if (auto r = read_header(h, at_end); !r.completed_ok()) return r;
        if (at_end) return end_known ? status(webm::Status::kEndOfFile) : ok();
      }
      if (!h.begun) {
        if (!h.unknown_size && h.body + h.size > end) return status(webm::Status::kElementOverflow);
        if (!end_known && !is_segment_child(h.id)) {
          pending = h;  // the end of a Segment of unknown size
          return ok();
        }
        if (auto r = begin_element(h, end); !r.completed_ok()) return r;
      }
      if (h.id == ids::kCluster) {
        if (auto r = walk_cluster(h, end, pending); !r.completed_ok()) return r;
      } else if (auto r = skip_element(h); !r.completed_ok()) {
        return r;
      }
    }
  }

  webm::Status walk_cluster(const ElementHeader& cluster, uint64_t parent_end,
                            std::optional<ElementHeader>& pending) {
    const bool end_known = !cluster.unknown_size;
    const uint64_t end = end_known ? cluster.body + cluster.size : parent_end;
    cluster_timecode_ = 0;
    for (;;) {
      if (end_known && source_->Position() >= end) return ok();
      ElementHeader h;
      bool at_end = false;
      if (auto r = read_header(h, at_end); !r.completed_ok()) return r;
      if (at_end) return end_known ? status(webm::Status::kEndOfFile) : ok();
      if (!h.unknown_size && h.body + h.size > end) return status(webm::Status::kElementOverflow);
      if (!end_known && !is_cluster_child(h.id)) {
        // The end of a Cluster of unknown size: this element belongs to the level above.
        pending = h;
        return ok();
      }
      if (auto r = begin_element(h, end); !r.completed_ok()) return r;
      switch (h.id) {
        case ids::kTimecode: {
          if (h.unknown_size || h.size > 8) return status(webm::Status::kInvalidElementSize);
          uint8_t buf[8];
          if (auto r = read_bytes(buf, static_cast<size_t>(h.size)); !r.completed_ok()) return r;
          uint64_t v = 0;
          for (uint64_t i = 0; i < h.size; ++i) v = (v << 8) | buf[i];
          cluster_timecode_ = v;
          break;
        }
        case ids::kSimpleBlock:
          if (auto r = walk_block(h); !r.completed_ok()) return r;
          break;
        case ids::kBlockGroup:
          if (auto r = walk_block_group(h); !r.completed_ok()) return r;
          break;
        default:
          if (auto r = skip_element(h); !r.completed_ok()) return r;
          break;
      }
    }
  }

  webm::Status walk_block_group(const ElementHeader& group) {
    if (group.unknown_size) return status(webm::Status::kIndefiniteUnknownElement);
    const uint64_t end = group.body + group.size;
    group_samples_ = 0;
    int64_t discard_ns = 0;
    while (source_->Position() < end) {
      ElementHeader h;
      bool at_end = false;
      if (auto r = read_header(h, at_end); !r.completed_ok()) return r;
      if (at_end) return status(webm::Status::kEndOfFile);
      if (auto r = begin_element(h, end); !r.completed_ok()) return r;
      if (h.unknown_size) return status(webm::Status::kIndefiniteUnknownElement);
      if (h.id == ids::kBlock) {
        if (auto r = walk_block(h); !r.completed_ok()) return r;
      } else if (h.id == ids::kDiscardPadding) {
        // A signed integer of up to 8 bytes: nanoseconds of the block's decoded end
        // that lie beyond the recording.
        if (h.size > 8) return status(webm::Status::kInvalidElementSize);
        uint8_t buf[8];
        if (auto r = read_bytes(buf, static_cast<size_t>(h.size)); !r.completed_ok()) return r;
        uint64_t v = h.size > 0 && (buf[0] & 0x80) ? ~uint64_t{0} : 0;
        for (uint64_t i = 0; i < h.size; ++i) v = (v << 8) | buf[i];
        discard_ns = static_cast<int64_t>(v);
      } else if (auto r = skip_element(h); !r.completed_ok()) {
        return r;
      }
    }
    // Only padding at the end counts, and never more than the block decodes to.
    if (discard_ns > 0) {
      const unsigned __int128 samples =
          (static_cast<unsigned __int128>(discard_ns) * kProbeSampleRate + 500'000'000) / 1'000'000'000;
      end_trimmed_ += static_cast<uint64_t>(std::min<unsigned __int128>(samples, group_samples_));
    }
    group_samples_ = 0;
    return ok();
  }

  // A Block or SimpleBlock: its header, then each laced frame.
  webm::Status walk_block(const ElementHeader& block) {
    if (block.unknown_size) return status(webm::Status::kInvalidElementSize);
    uint64_t left = block.size;
    auto take = [&](uint8_t* dst, size_t n) -> webm::Status {
      if (n > left) return status(webm::Status::kInvalidElementValue);
      left -= n;
      return read_bytes(dst, n);
    };
    // The track number, an EBML variable-length integer.
    uint8_t lead = 0;
    if (auto r = take(&lead, 1); !r.completed_ok()) return r;
    if (lead == 0) return status(webm::Status::kInvalidElementValue);
    int len = 1;
    while (!(lead & (0x80 >> (len - 1)))) ++len;
    uint8_t buf[8];
    if (auto r = take(buf, static_cast<size_t>(len - 1)); !r.completed_ok()) return r;
    uint64_t track = lead & (0xFF >> len);
    for (int i = 0; i < len - 1; ++i) track = (track << 8) | buf[i];
    uint8_t rest[3];
    if (auto r = take(rest, 3); !r.completed_ok()) return r;
    const auto timecode = static_cast<int16_t>(static_cast<uint16_t>(rest[0] << 8 | rest[1]));
    const uint8_t flags = rest[2];

    if (track != track_->track_number.value()) {
      // Every packet is a step of the decode loop, so the deadline holds here too.
      if (deadline_passed()) return stop(Kind::kParserError, "probe deadline expired while decoding");
      return skip_bytes(left);  // another track: dropped unread
    }
    // Summed as unsigned so a file's extreme timecodes wrap instead of overflowing; the
    // comparison then reads the sum as signed.
    const auto relative = static_cast<uint64_t>(static_cast<int64_t>(timecode));
    block_timestamp_ = static_cast<int64_t>(cluster_timecode_ + relative);

    const int lacing = (flags >> 1) & 0x03;
    if (lacing == 0) return on_frame(left, left);
    uint8_t count_byte = 0;
    if (auto r = take(&count_byte, 1); !r.completed_ok()) return r;
    const size_t frames = static_cast<size_t>(count_byte) + 1;
    // The laced sizes are read before any frame, as the sizes of all but the last;
    // they are kept in a fixed array (at most 256 frames).
    uint64_t sizes[256];
    if (lacing == 1) {  // Xiph
      for (size_t i = 0; i + 1 < frames; ++i) {
        uint64_t size = 0;
        uint8_t b = 0;
        do {
          if (auto r = take(&b, 1); !r.completed_ok()) return r;
          size += b;
        } while (b == 0xFF);
        sizes[i] = size;
      }
    } else if (lacing == 3) {  // EBML
      int64_t previous = 0;
      for (size_t i = 0; i + 1 < frames; ++i) {
        uint8_t l0 = 0;
        if (auto r = take(&l0, 1); !r.completed_ok()) return r;
        if (l0 == 0) return status(webm::Status::kInvalidElementValue);
        int n = 1;
        while (!(l0 & (0x80 >> (n - 1)))) ++n;
        if (auto r = take(buf, static_cast<size_t>(n - 1)); !r.completed_ok()) return r;
        uint64_t raw = l0 & (0xFF >> n);
        for (int k = 0; k < n - 1; ++k) raw = (raw << 8) | buf[k];
        int64_t value = 0;
        if (i == 0) {
          value = static_cast<int64_t>(raw);
        } else {
          const int64_t bias = (int64_t{1} << (7 * n - 1)) - 1;
          value = previous + (static_cast<int64_t>(raw) - bias);
        }
        if (value < 0) return status(webm::Status::kInvalidElementValue);
        sizes[i] = static_cast<uint64_t>(value);
        previous = value;
      }
    } else {  // fixed
      if (left % frames != 0) return status(webm::Status::kInvalidElementValue);
      for (size_t i = 0; i + 1 < frames; ++i) sizes[i] = left / frames;
    }
    uint64_t laced = 0;
    for (size_t i = 0; i + 1 < frames; ++i) {
      if (sizes[i] > left - laced) return status(webm::Status::kInvalidElementValue);
      laced += sizes[i];
    }
    sizes[frames - 1] = left - laced;
    for (size_t i = 0; i < frames; ++i) {
      if (auto r = on_frame(sizes[i], left); !r.completed_ok()) return r;
    }
    return ok();
  }

  // One packet of the selected track, `size` bytes of the `left` the block still has.
  webm::Status on_frame(uint64_t size, uint64_t& left) {
    if (deadline_passed()) return stop(Kind::kParserError, "probe deadline expired while decoding");
    if (size == 0) return stop(Kind::kMalformed, "selected Opus packet is empty");
    if (size > kProbeMaxPacketBytes) {
      return stop(Kind::kMalformed, "Opus packet exceeds " + std::to_string(kProbeMaxPacketBytes) + " byte cap");
    }
    // Read the whole packet.
    if (auto r = read_bytes(packet_.data(), static_cast<size_t>(size)); !r.completed_ok()) return r;
    left -= size;
    if (have_previous_ && block_timestamp_ < previous_timestamp_) {
      return stop(Kind::kMalformed, "selected-track timestamps are not monotonic");
    }
    if (packets_ + 1 > kProbeMaxPackets) return stop(Kind::kMalformed, "selected track exceeds packet cap");
    const std::span<const uint8_t> packet(packet_.data(), static_cast<size_t>(size));
    // What the packet decodes to, known from its header (a packet that does not
    // decode fails below).
    if (const int n = opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(size), kProbeSampleRate);
        n > 0) {
      group_samples_ += static_cast<uint64_t>(n);
    }
    if (segments_) {
      if (!segments_->add(packet)) return stop();
    } else if (auto f = probe_detail::decode_counted_packet(decoder_.get(), packet, pcm_, samples_)) {
      return stop(f->first, std::move(f->second));
    }
    packets_ += 1;
    previous_timestamp_ = block_timestamp_;
    have_previous_ = true;
    return ok();
  }

  // Selects the first Opus track and checks it, its OpusHead and the decoder. On
  // failure the verdict is set and false returned.
  bool select_track() {
    track_selected_ = true;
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
    const uint16_t pre_skip = static_cast<uint16_t>(head[10] | (head[11] << 8));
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
    pre_skip_ = pre_skip;
    if (threads_ > 0) {
      auto segments = std::make_unique<probe_detail::SegmentDecoder>(threads_, [this] { return deadline_passed(); });
      // Without threads the packets are decoded here, as they are read.
      if (segments->start()) segments_ = std::move(segments);
    }
    return true;
  }

  MonoInstant deadline_;
  const MonotonicClock& clock_;
  uint64_t checked_len_;
  unsigned threads_;
  BufferedSource* source_ = nullptr;
  CheckedArtifactReader* reader_ = nullptr;
  std::optional<ProbeResult> verdict_;
  bool saw_ebml_ = false;
  bool saw_segment_ = false;
  uint64_t segment_end_ = 0;
  bool segment_end_known_ = false;
  std::optional<ElementHeader> first_cluster_;
  std::optional<webm::TrackEntry> track_;
  bool track_selected_ = false;
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> decoder_;
  std::unique_ptr<probe_detail::SegmentDecoder> segments_;
  std::vector<float> pcm_;
  std::array<uint8_t, kProbeMaxPacketBytes> packet_{};
  uint64_t cluster_timecode_ = 0;
  int64_t block_timestamp_ = 0;
  int64_t previous_timestamp_ = 0;
  bool have_previous_ = false;
  uint64_t packets_ = 0;
  uint64_t samples_ = 0;
  uint16_t pre_skip_ = 0;       // of the selected track's OpusHead
  uint64_t group_samples_ = 0;  // what the current block group's packets decode to
  uint64_t end_trimmed_ = 0;    // samples the blocks' DiscardPadding trims
};

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

unsigned default_probe_decode_threads() {
  // The reading thread is light; beyond eight decoders the reading becomes the limit.
  const unsigned cores = available_processors();
  return cores <= 1 ? 0 : std::min(cores, 8u);
}

messages::ProbeResult probe_artifact_handle(const UniqueFd& retained, MonoInstant deadline,
                                            const MonotonicClock& clock, const ProbeOptions& options) {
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
  DecodePass pass(deadline, clock, size, options.decode_threads.value_or(default_probe_decode_threads()));
  return pass.run(reader);
}

}  // namespace vr::encoder
