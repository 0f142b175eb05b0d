#pragma once
// Strong file identity through a pinned directory descriptor.
//
// A file is known by its fingerprint "win:{volume}:{file id}", read from an open
// descriptor. Every look-up of a child goes through the pinned directory's descriptor
// (openat/fstatat/unlinkat, never following a link at the child's name), so the check
// and the removal act on the same directory whatever its path names later.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/result.h"

namespace vr {

// The fingerprint text: "win:{}:{}" with the volume serial number in decimal, then the
// 16 file-id bytes in order, each as two lowercase hex digits. A file id of all zeros
// gives no fingerprint, whatever the volume serial number.
std::optional<std::string> format_fingerprint(uint64_t volume_serial,
                                              const std::array<uint8_t, 16>& file_id);

// The fingerprint of the file behind an open descriptor (O_PATH descriptors work too),
// or nothing when the file system cannot be asked.
//
// Volume serial number: st_dev. File id bytes:
//   [0..8)  st_ino, little-endian;
//   [8..16) the birth time in nanoseconds since the Unix epoch, little-endian, when the
//           file system reports one (statx STATX_BTIME), else zeros.
// The birth time makes a recycled inode number give a different fingerprint.
std::optional<std::string> read_fingerprint(int fd);

// A folder held open by a directory descriptor.
struct PinnedDir {
  std::filesystem::path path;  // the path it was pinned by
  UniqueFd fd;
};

// Pins a folder: refuses a link at the path ("... is a symlink/reparse point; refusing")
// and anything that is not a directory, then opens it O_DIRECTORY|O_NOFOLLOW and
// refuses it unless it is ours and writable by nobody else (check_private_folder).
Result<PinnedDir> pin_recording_dir(const std::filesystem::path& dir);

// The path the kernel holds for an open descriptor (/proc/self/fd/N).
Result<std::filesystem::path> read_final_path(int fd);

// An open attempt's outcome: a descriptor, or the errno of the failure.
struct ChildOpen {
  UniqueFd fd;
  int os_error = 0;
  bool not_found() const { return os_error == ENOENT; }
};

// Opens `name` inside the pinned folder as an O_PATH descriptor without following a
// link at that name: a symbolic link is opened as the link itself.
ChildOpen open_child_nofollow(const PinnedDir& dir, const std::string& name);

// Creates `name` inside the pinned folder, new only (O_CREAT|O_EXCL|O_NOFOLLOW), mode
// 0600, open for reading and writing.
ChildOpen create_child_exclusive(const PinnedDir& dir, const std::string& name);

// Removes the entry `name` inside the pinned folder: 0, or the errno of the failure.
int remove_child(const PinnedDir& dir, const std::string& name);

}  // namespace vr
