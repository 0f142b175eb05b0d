#pragma once
// The updater's install side that reads the package and the install folder: unpacking
// the package, the rule for which folder may be replaced, the list of the release's
// files, and the exchange of the two folders.
#include <string>
#include <vector>

#include "platform/result.h"

namespace vr::shell {

// The list of a release's files that the install folder holds, one folder-relative
// path a line, folders included (the first release ships it in its archive; every
// install writes it anew from what it unpacked).
inline constexpr const char* kReleaseFileList = ".release-files";

// Unpacks a gzip-compressed tar archive (no other compression), read from the start of
// `archive_fd`, into the empty folder `dest`: regular files, folders and links inside
// it only; no absolute paths, no "..", no set-id bits; a link's target is relative,
// without "..", and does not pass through another link of the package. `names` (when
// given) receives the folder-relative path of every entry unpacked.
Status unpack_archive(int archive_fd, const std::string& dest, std::vector<std::string>* names = nullptr);

// Whether `install_dir` is the program's own folder: it holds kReleaseFileList and
// nothing that list does not name; or, when it has no list, nothing the new package
// does not hold (`package_names`, the names unpack_archive gave; when they are not
// given, a folder without a list is refused). The refusal says to use the package
// manager.
Status check_install_folder(const std::string& install_dir, const std::vector<std::string>* package_names = nullptr);

// Writes kReleaseFileList into `dest`: the unpacked `names` and every folder above
// them (a list the package carried is replaced).
Status write_release_file_list(const std::string& dest, const std::vector<std::string>& names);

// Writes all of `data` to `fd`, going on after an interrupted write; the error text
// is the system's.
Status write_whole(int fd, const char* data, size_t n);

// "Velmoranth Recorder <why>; update it with the system's package manager".
std::string package_manager_text(const std::string& why);

// Installs the unpacked folder `staged` (beside `install_dir`, same parent) in place
// of `install_dir` by one atomic exchange, then removes the old folder.
Status exchange_folders(const std::string& staged, const std::string& install_dir);

}  // namespace vr::shell
