/*
 * Derives a file's identity text from an open descriptor and does the file operations of a pinned
 * folder. pin_recording_dir() comes first; the child functions then work relative to its
 * descriptor, and a descriptor they return can go to read_fingerprint(). The child functions
 * report failures as errno values for the caller to tell apart.
 */
#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

namespace vr {

std::optional<std::string> format_fingerprint(uint64_t volume_serial,
                                              const std::array<uint8_t, 16>& file_id) {
  bool all_zero = true;
  for (uint8_t b : file_id) all_zero = all_zero && b == 0;
  if (all_zero) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "win:" + std::to_string(volume_serial) + ":";
  for (uint8_t b : file_id) {
    // High digit first: byte 0x2f becomes "2f", so the id part has 32 characters.
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0f]);
  }
  return text;
}

namespace {

void put_le64(uint8_t* out, uint64_t v) {
  // Low byte first whatever the machine's own order: 0x0102 is stored as 02 01 and six zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<std::string> read_fingerprint(int fd) {
  struct statx stx {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so no name is looked up
  // again.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &stx) != 0) {
    return std::nullopt;
  }
  // The mask tells which fields the file system filled in; without an inode number there is no
  // identity.
  if ((stx.stx_mask & STATX_INO) == 0) return std::nullopt;
  std::array<uint8_t, 16> id{};
  put_le64(id.data(), stx.stx_ino);
  // A birth time before 1970 does not fit the unsigned count and is treated as not reported.
  if ((stx.stx_mask & STATX_BTIME) != 0 && stx.stx_btime.tv_sec >= 0) {
    uint64_t ns = static_cast<uint64_t>(stx.stx_btime.tv_sec) * 1'000'000'000ull + stx.stx_btime.tv_nsec;
    put_le64(id.data() + 8, ns);
  }
  uint64_t dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  return format_fingerprint(dev, id);
}

Result<PinnedDir> pin_recording_dir(const std::filesystem::path& dir) {
  const std::string shown = dir.string();
  struct stat st {};
  // lstat() sees the link itself, which allows a message of its own; O_NOFOLLOW below still
  // refuses a link put there in between.
  if (::lstat(dir.c_str(), &st) != 0) {
    return err("stat recording dir '" + shown + "': " + UniqueFd::os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return err("recording dir '" + shown + "' is a symlink/reparse point; refusing");
  if (!S_ISDIR(st.st_mode)) return err("recording dir '" + shown + "' is not a directory");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err("open dir handle '" + shown + "': " + UniqueFd::os_error_text(errno));
  UniqueFd pinned(fd);
  // Checked on the open folder, so what is checked is what is used.
  if (Status s = check_private_folder_fd(pinned.get(), dir, "recording dir"); !s) return err(s.error());
  return PinnedDir{dir, std::move(pinned)};
}

Result<std::filesystem::path> read_final_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return err(UniqueFd::os_error_text(errno));
    // readlink() cuts a long path off without an error, so a result that fills the buffer may be
    // incomplete and is read again with twice the room.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

ChildOpen open_child_nofollow(const PinnedDir& dir, const std::string& name) {
  ChildOpen r;
  // O_PATH identifies the entry without opening its contents for reading or writing.
  int fd = ::openat(dir.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) r.os_error = errno;
  else r.fd.reset(fd);
  return r;
}

ChildOpen create_child_exclusive(const PinnedDir& dir, const std::string& name) {
  ChildOpen r;
  int fd = ::openat(dir.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) r.os_error = errno;
  else r.fd.reset(fd);
  return r;
}

int remove_child(const PinnedDir& dir, const std::string& name) {
  // With flags 0 a directory is not removed.
  return ::unlinkat(dir.fd.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace vr
