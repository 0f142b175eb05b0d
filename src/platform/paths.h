#pragma once
// The user's folders.
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace vr {

// The program's private temporary folder: $TMPDIR when it is ours and writable by
// nobody else; otherwise the folder velmoranth-recorder-<uid> inside $TMPDIR (inside
// /tmp when $TMPDIR is unset), created 0700 when missing. That folder is refused
// when it is a link, not ours, or writable by others; the error names it and says why.
Result<std::filesystem::path> temp_dir();

// Refuses a folder that is a link, not a directory, not ours, or writable by group or
// others: "{what} '{folder}' is a link; refusing", "... belongs to another user (uid
// N); refusing", "... is writable by other users (mode 0777); refusing".
Status check_private_folder(const std::filesystem::path& folder, const std::string& what);
// The same for a folder already open as `fd` (`shown` names it in the error).
Status check_private_folder_fd(int fd, const std::filesystem::path& shown, const std::string& what);

// $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::filesystem::path> local_data_dir();

// $HOME.
Result<std::filesystem::path> home_dir();

}  // namespace vr
