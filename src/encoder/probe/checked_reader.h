#pragma once
// A read-and-seek source over a private duplicate of an artifact's descriptor that
// never goes beyond the length checked when reading began. Bytes appended to the file
// afterwards are never read.
//
// Reads use pread at the reader's own position, so the shared file offset of the
// descriptor it was duplicated from is never moved.
#include <webm/reader.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fd.h"
#include "platform/result.h"

namespace vr::encoder {

class CheckedArtifactReader final : public webm::Reader {
 public:
  enum class SeekFrom { kStart, kEnd, kCurrent };

  // A webm::Status code (positive, so the parser treats it as the source's own
  // failure) returned by Read and Skip when the file could not be read; last_error()
  // holds the text.
  static constexpr int32_t kReadFailed = 1;

  CheckedArtifactReader(UniqueFd duplicate, uint64_t checked_len)
      : fd_(std::move(duplicate)), checked_len_(checked_len) {}

  // One read of at most min(size, checked length - position) bytes; 0 at or beyond
  // the checked length. The operating system's error text on failure.
  Result<size_t> read(uint8_t* buffer, size_t size);

  // "seek before start" for a target below 0, "seek beyond checked artifact" for a
  // target past the checked length. kEnd is relative to the checked length.
  Result<uint64_t> seek(SeekFrom from, int64_t offset);

  // The checked length ("seek beyond checked artifact" when the position lies past it).
  Result<uint64_t> stream_len() const;
  Result<uint64_t> stream_position() const;
  Result<uint64_t> rewind() { return seek(SeekFrom::kStart, 0); }
  bool seekable() const { return true; }
  uint64_t byte_length() const { return checked_len_; }

  // webm::Reader, built on read(): ends at the checked length like every other read.
  webm::Status Read(std::size_t num_to_read, std::uint8_t* buffer,
                    std::uint64_t* num_actually_read) override;
  webm::Status Skip(std::uint64_t num_to_skip, std::uint64_t* num_actually_skipped) override;
  std::uint64_t Position() const override { return pos_; }

  const std::string& last_error() const { return last_error_; }

 private:
  UniqueFd fd_;
  uint64_t checked_len_;
  uint64_t pos_ = 0;
  std::string last_error_;
};

}  // namespace vr::encoder
