/*
 * Gives the encoder tests exclusive file creation, checks on sizes and descriptors, and a flat
 * in-memory picture of a WebM file. read_webm feeds the file through libwebm's parser into a
 * CollectingCallback, which fills the WebmContents it points to. Each block adds one WebmFrame,
 * and later callbacks add that frame's bytes and end trimming. decoded_samples and played_samples
 * then work on this picture alone, without going back to the file.
 */
#pragma once
// Shared helpers of the encoder tests: a private temporary folder, new files in it,
// and a read-back of WebM files through libwebm's callback parser.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <webm/callback.h>
#include <webm/file_reader.h>
#include <webm/webm_parser.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/temp_folder.h"

namespace vr::encoder::testing {

using TempDir = vr::testing_support::TempFolder;

// A new file, readable and writable, refused when the name exists.
inline UniqueFd create_new(const std::filesystem::path& p) {
  // O_EXCL makes an existing name fail, and O_NOFOLLOW refuses a symbolic link in the last place
  // of the path. A failure is recorded but does not end the test: the caller gets the invalid
  // descriptor back.
  UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) ADD_FAILURE() << "cannot create " << p;
  return fd;
}

// Returns 0 on an error, so a missing file and an empty one look the same to the caller.
inline uint64_t file_size(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// F_GETFD fails on a closed descriptor. The system hands closed numbers out again, so ask before
// anything else is opened.
inline bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct WebmFrame {
  uint64_t track = 0;
  int64_t timecode = 0;  // in timecode-scale units (ms)
  bool in_block_group = false;
  int64_t discard_padding_ns = 0;  // of the block group, when it states one
  std::vector<uint8_t> data;
};

struct WebmTrack {
  uint64_t number = 0;
  std::string codec_id;
  std::vector<uint8_t> codec_private;
  double sampling_frequency = 0;
  uint64_t channels = 0;
  // Like seek_pre_roll, in nanoseconds.
  uint64_t codec_delay = 0;
  uint64_t seek_pre_roll = 0;
};

struct WebmContents {
  bool parsed = false;
  std::string error;
  bool saw_segment = false;
  uint64_t timecode_scale = 0;
  // Empty when the file states no duration; otherwise in timecode_scale units.
  std::optional<double> duration;
  std::string writing_app;
  std::string muxing_app;
  std::vector<WebmTrack> tracks;
  std::vector<WebmFrame> frames;
};

class CollectingCallback : public webm::Callback {
 public:
  explicit CollectingCallback(WebmContents* out) : out_(out) {}

  webm::Status OnSegmentBegin(const webm::ElementMetadata&, webm::Action* action) override {
    out_->saw_segment = true;
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override {
    out_->timecode_scale = info.timecode_scale.value();
    if (info.duration.is_present()) out_->duration = info.duration.value();
    out_->writing_app = info.writing_app.value();
    out_->muxing_app = info.muxing_app.value();
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
    WebmTrack track;
    track.number = t.track_number.value();
    track.codec_id = t.codec_id.value();
    track.codec_private = t.codec_private.value();
    track.sampling_frequency = t.audio.value().sampling_frequency.value();
    track.channels = t.audio.value().channels.value();
    track.codec_delay = t.codec_delay.value();
    track.seek_pre_roll = t.seek_pre_roll.value();
    out_->tracks.push_back(track);
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& c,
                              webm::Action* action) override {
    // A block's timecode is relative to its cluster, so begin_block adds this one: a cluster at
    // 1000 with a block at 20 gives 1020.
    cluster_timecode_ = static_cast<int64_t>(c.timecode.value());
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& b,
                                  webm::Action* action) override {
    begin_block(b, false);
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnBlockBegin(const webm::ElementMetadata&, const webm::Block& b,
                            webm::Action* action) override {
    begin_block(b, true);
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  // The padding stands beside the block in its group, so it is known for certain only at the
  // group's end. The block's frame is then still the last one in the list.
  webm::Status OnBlockGroupEnd(const webm::ElementMetadata&, const webm::BlockGroup& g) override {
    if (g.discard_padding.is_present() && !out_->frames.empty()) {
      out_->frames.back().discard_padding_ns = g.discard_padding.value();
    }
    return webm::Status(webm::Status::kOkCompleted);
  }
  // Appends to the frame that begin_block pushed last, so a block callback has to come first.
  webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader,
                       std::uint64_t* remaining) override {
    auto& data = out_->frames.back().data;
    while (*remaining > 0) {
      const size_t base = data.size();
      data.resize(base + *remaining);
      std::uint64_t got = 0;
      webm::Status s = reader->Read(static_cast<size_t>(*remaining), data.data() + base, &got);
      // A read may deliver less than was asked. If 100 bytes are wanted and 60 come, the buffer is
      // cut back to those 60 and the next turn asks for the other 40.
      data.resize(base + got);
      *remaining -= got;
      if (!s.completed_ok() && s.code != webm::Status::kOkPartial) return s;
    }
    return webm::Status(webm::Status::kOkCompleted);
  }

 private:
  void begin_block(const webm::Block& b, bool group) {
    WebmFrame f;
    f.track = b.track_number;
    f.timecode = cluster_timecode_ + b.timecode;
    f.in_block_group = group;
    out_->frames.push_back(std::move(f));
  }
  // Not owned; the contents must outlive the parse.
  WebmContents* out_;
  int64_t cluster_timecode_ = 0;
};

// Frames collected before a parse error stay in the result with parsed false, so a test can still
// examine a file that breaks off.
inline WebmContents read_webm(const std::filesystem::path& p) {
  WebmContents out;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) {
    out.error = "cannot open";
    return out;
  }
  // The reader takes ownership of f and closes it when it is destroyed.
  webm::FileReader reader(f);
  CollectingCallback cb(&out);
  webm::WebmParser parser;
  webm::Status s = parser.Feed(&cb, &reader);
  out.parsed = s.completed_ok();
  if (!out.parsed) out.error = "parser status " + std::to_string(static_cast<int>(s.code));
  return out;
}

// Decodes every frame with libopus; the total number of samples.
inline uint64_t decoded_samples(const WebmContents& c) {
  int code = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &code);
  if (code != OPUS_OK) return 0;
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last.
  std::vector<float> pcm(5760);
  uint64_t total = 0;
  // One decoder takes all frames in file order, because Opus carries state from packet to packet.
  // A frame that fails to decode returns a negative number and adds nothing.
  for (const auto& f : c.frames) {
    const int n = opus_decode_float(dec, f.data.data(), static_cast<opus_int32>(f.data.size()),
                                    pcm.data(), 5760, 0);
    if (n > 0) total += static_cast<uint64_t>(n);
  }
  opus_decoder_destroy(dec);
  return total;
}

// What a player returns of the track: the decoded samples less the OpusHead's
// pre-skip and the end trimming (DiscardPadding) of the blocks.
inline uint64_t played_samples(const WebmContents& c) {
  if (c.tracks.empty() || c.tracks[0].codec_private.size() < 19) return 0;
  // The pre-skip is stored low byte first: 0x38 and 0x01 give 56 + 256 = 312 samples.
  uint64_t trimmed = c.tracks[0].codec_private[10] | (c.tracks[0].codec_private[11] << 8);
  for (const auto& f : c.frames) {
    // Nanoseconds to 48 kHz samples, rounded to the nearest: 13,500,000 ns × 48 / 1,000,000 = 648.
    if (f.discard_padding_ns > 0) trimmed += (static_cast<uint64_t>(f.discard_padding_ns) * 48 + 500'000) / 1'000'000;
  }
  const uint64_t decoded = decoded_samples(c);
  // Stops at 0, since the unsigned difference would wrap when the trimming exceeds what was
  // decoded.
  return decoded > trimmed ? decoded - trimmed : 0;
}

}  // namespace vr::encoder::testing
