/*
 * Gives a descriptor a single owner: a move leaves -1 behind, and the destructor and move
 * assignment both go through reset(), which closes what is still held.
 */
#pragma once
// An owned file descriptor, closed when released.
#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/result.h"

namespace vr {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // The caller takes over closing the returned number; this object closes nothing afterwards.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    // The old descriptor is closed first, so `fd` must not be the number already held.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // A second descriptor for the same open file (close-on-exec).
  Result<UniqueFd> duplicate() const {
    // The 0 is the lowest number the copy may get.
    int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return err(os_error_text(errno));
    return UniqueFd(d);
  }

  static std::string os_error_text(int e) { return std::string(strerror(e)) + " (os error " + std::to_string(e) + ")"; }

 private:
  int fd_ = -1;
};

}  // namespace vr
