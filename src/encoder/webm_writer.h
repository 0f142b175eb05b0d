#pragma once
// The WebM (Matroska) writer of a recording file: one Opus audio track, written by
// mkvmuxer in file mode over a file descriptor that the caller created. A second
// descriptor of the same file is kept so that the final length is read from the file
// that was written, whatever its path names by then.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "encoder/opus_encoder.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace mkvmuxer {
class Segment;
}

namespace vr::encoder {

inline constexpr size_t kOpusHeadSize = 19;
inline constexpr char kWritingApp[] = "Velmoranth";

// The Opus identification header (RFC 7845) used as the track's codec private data.
std::array<uint8_t, kOpusHeadSize> build_opus_head(uint8_t channels, uint16_t pre_skip,
                                                   uint32_t input_rate);

class FdMkvWriter;

class WebmArtifactWriter {
 public:
  WebmArtifactWriter(WebmArtifactWriter&&) noexcept;
  WebmArtifactWriter& operator=(WebmArtifactWriter&&) noexcept;
  // Releasing an unfinalized writer closes both descriptors and leaves the file as
  // written so far.
  ~WebmArtifactWriter();

  // Adds one packet as a key frame at `timestamp_ns`; "WebM add_frame: {}". A
  // non-zero `discard_padding_ns` says how much of the packet's decoded end lies
  // beyond the recording (written as the block's DiscardPadding, which decoders trim).
  Status write_frame(std::span<const uint8_t> packet, uint64_t timestamp_ns, int64_t discard_padding_ns = 0);

  // Whether the disk had no room for a frame: the file ends with the last frame it took.
  bool out_of_room() const;

 private:
  friend Result<WebmArtifactWriter> open_webm_writer(UniqueFd, std::filesystem::path,
                                                     const EncoderConfig&, uint16_t);
  friend Result<uint64_t> finalize_webm(WebmArtifactWriter&&, uint64_t, uint64_t, uint32_t,
                                        std::optional<uint64_t>);
  WebmArtifactWriter();

  UniqueFd retained_;
  std::filesystem::path path_;
  std::unique_ptr<FdMkvWriter> output_;
  std::unique_ptr<mkvmuxer::Segment> segment_;
  uint64_t track_number_ = 0;
};

// Takes the descriptor in every outcome; on failure every descriptor is closed and the
// file stays on disk.
Result<WebmArtifactWriter> open_webm_writer(UniqueFd fd, std::filesystem::path path,
                                            const EncoderConfig& config, uint16_t pre_skip);

// Sets the duration (frame_count × frame_size × 1000 / sample_rate ms, truncated) when
// there is at least one frame, finalizes the file and returns its length. With
// `recorded_samples`, the duration is that many samples instead (ms, truncated): the
// length a decoder returns once the file's start and end trimming is applied.
Result<uint64_t> finalize_webm(WebmArtifactWriter&& writer, uint64_t frame_count,
                               uint64_t frame_size, uint32_t sample_rate,
                               std::optional<uint64_t> recorded_samples = std::nullopt);

// The file's length through `retained` when given and readable, else through `path`;
// "File metadata: {}".
Result<uint64_t> read_artifact_file_len(const UniqueFd* retained, const std::filesystem::path& path);

}  // namespace vr::encoder
