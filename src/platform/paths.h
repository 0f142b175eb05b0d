#pragma once
// The user's folders.
#include <filesystem>

#include "platform/result.h"

namespace vr {

// $TMPDIR when set, else the private folder /tmp/velmoranth-recorder-<uid>, created
// 0700. A folder that is a link, is not owned by us, or that others can write to is
// refused.
Result<std::filesystem::path> temp_dir();

// $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::filesystem::path> local_data_dir();

// $HOME.
Result<std::filesystem::path> home_dir();

}  // namespace vr
