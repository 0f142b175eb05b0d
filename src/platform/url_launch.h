#pragma once
// Opening an address with the desktop's handler: the launcher program gets the
// address as its only argument (argv, never a shell) and runs on its own. We return
// as soon as it has started and never wait for it (a launcher may keep the browser in
// the foreground); a named thread reaps it when it ends.
#include <chrono>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vr {

inline constexpr const char* kDefaultUrlLauncher = "xdg-open";

// Starts `program` (looked up on PATH) with `uri`. Its standard input and output are
// /dev/null, its standard error is ours, and it starts with default signal handling.
// Fails with "{program}: {os error}" when it cannot be started.
Status launch_url(const std::string& program, const std::string& uri);

// Starts the launcher as launch_url does, then waits at most `grace` for it to end. One
// that ends in that time with a non-zero status or by a signal fails with "{program}
// exited with status N" / "{program} was ended by signal N"; one that exits 0, or is
// still running when the time is up (it keeps the browser in the foreground), counts
// as launched, and is reaped later.
Status launch_url_checked(const std::string& program, const std::string& uri, std::chrono::milliseconds grace);

// launch_url_checked for any program: argv[0] (looked up on PATH) with the rest of
// `argv` as its arguments, the same failures and the same wait.
Status launch_checked(const std::vector<std::string>& argv, std::chrono::milliseconds grace);

// True when `program` can be started: a path with a slash that names an executable
// file, or a name found as one in a folder of $PATH.
bool program_installed(const std::string& program);

}  // namespace vr
