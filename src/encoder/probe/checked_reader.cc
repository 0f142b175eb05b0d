/*
 * Serves bounded reads, seeks and skips over a file descriptor, both directly and as the WebM
 * parser's data source. Everything shares one position, which starts at 0 and is kept between 0
 * and the checked length. The parser's Read goes through the plain read and turns its result into
 * a status, while seeking and skipping only move the position without touching the file.
 */
#include "encoder/probe/checked_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace vr::encoder {

namespace {
constexpr const char* kSeekBeyond = "seek beyond checked artifact";
constexpr const char* kSeekBefore = "seek before start";
}  // namespace

Result<size_t> CheckedArtifactReader::read(uint8_t* buffer, size_t size) {
  if (pos_ >= checked_len_ || size == 0) return size_t{0};
  uint64_t want = std::min<uint64_t>(size, checked_len_ - pos_);
  // A count above the ssize_t maximum has no portable result in pread.
  want = std::min<uint64_t>(want, static_cast<uint64_t>(std::numeric_limits<ssize_t>::max()));
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buffer, static_cast<size_t>(want), static_cast<off_t>(pos_));
    if (n < 0) {
      // A signal interrupted the call before any data was read, so the same read is repeated.
      if (errno == EINTR) continue;
      return err(UniqueFd::os_error_text(errno));
    }
    // Advances by what was really read, so a short read continues at the right byte. Zero, from a
    // file that has shrunk, leaves the position alone.
    pos_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

Result<uint64_t> CheckedArtifactReader::seek(SeekFrom from, int64_t offset) {
  // Targets are computed in 128 bits so no base and offset can wrap.
  __int128 base = 0;
  switch (from) {
    case SeekFrom::kStart: base = 0; break;
    case SeekFrom::kEnd: base = checked_len_; break;
    case SeekFrom::kCurrent: base = pos_; break;
  }
  __int128 target = base + offset;
  if (target < 0) return err(kSeekBefore);
  // The end itself is a valid target: with a length of 1000, kEnd with -4 gives 996 and with 0
  // gives 1000, but 1 is refused. A refused seek leaves the position unchanged.
  if (target > static_cast<__int128>(checked_len_)) return err(kSeekBeyond);
  pos_ = static_cast<uint64_t>(target);
  return pos_;
}

Result<uint64_t> CheckedArtifactReader::stream_len() const {
  if (pos_ > checked_len_) return err(kSeekBeyond);
  return checked_len_;
}

Result<uint64_t> CheckedArtifactReader::stream_position() const {
  if (pos_ > checked_len_) return err(kSeekBeyond);
  return pos_;
}

webm::Status CheckedArtifactReader::Read(std::size_t num_to_read, std::uint8_t* buffer,
                                         std::uint64_t* num_actually_read) {
  *num_actually_read = 0;
  auto n = read(buffer, num_to_read);
  if (!n) {
    // The status carries only a code, so the text is kept for last_error().
    last_error_ = n.error();
    return webm::Status(kReadFailed);
  }
  *num_actually_read = *n;
  if (*n == 0) return webm::Status(webm::Status::kEndOfFile);
  return webm::Status(*n == num_to_read ? webm::Status::kOkCompleted : webm::Status::kOkPartial);
}

webm::Status CheckedArtifactReader::Skip(std::uint64_t num_to_skip,
                                         std::uint64_t* num_actually_skipped) {
  *num_actually_skipped = 0;
  uint64_t remaining = pos_ < checked_len_ ? checked_len_ - pos_ : 0;
  // With a length of 1000 and the position at 990, skipping 20 moves 10 and reports kOkPartial;
  // the next skip reports kEndOfFile.
  uint64_t k = std::min(num_to_skip, remaining);
  if (k == 0) return webm::Status(webm::Status::kEndOfFile);
  pos_ += k;
  *num_actually_skipped = k;
  return webm::Status(k == num_to_skip ? webm::Status::kOkCompleted : webm::Status::kOkPartial);
}

}  // namespace vr::encoder
