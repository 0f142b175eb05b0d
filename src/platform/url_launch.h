#pragma once
// Opening an address with the desktop's handler: the launcher program gets the
// address as its only argument (argv, never a shell) and runs on its own. We return
// as soon as it has started and never wait for it (a launcher may keep the browser in
// the foreground); a named thread reaps it when it ends.
#include <string>

#include "platform/result.h"

namespace vr {

inline constexpr const char* kDefaultUrlLauncher = "xdg-open";

// Starts `program` (looked up on PATH) with `uri`. Its standard input and output are
// /dev/null, its standard error is ours, and it starts with default signal handling.
// Fails with "{program}: {os error}" when it cannot be started.
Status launch_url(const std::string& program, const std::string& uri);

}  // namespace vr
