/*
 * Starts a program cut off from our standard input and output, and learns how it ended. launch()
 * spawns the child and leaves a detached thread blocked in waitpid, which stores the status in a
 * shared Exit and signals it. The checked calls wait on that Exit for a limited time, while
 * launch_url passes none and does not wait. program_installed only looks at the file system.
 */
#include "platform/url_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/fd.h"
#include "platform/threads.h"

extern char** environ;

namespace vr {

namespace {

// The launcher's end, as the reaper saw it.
struct Exit {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;  // waitpid's status once it has ended
};

Status launch(const std::vector<std::string>& args, std::shared_ptr<Exit> exit) {
  if (args.empty()) return err("no program to start");
  const std::string& program = args.front();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The launcher must not write into our standard output (it may carry protocol
  // lines) nor read our standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  // Ignored signals and the blocked-signal mask survive exec, so without these two settings the
  // child would inherit ours.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  // The pointers lead into `args`, which must stay unchanged until the spawn call returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return err(program + ": " + UniqueFd::os_error_text(rc));
  auto reaper = default_spawner().spawn("url-launcher-reaper", [pid, exit] {
    int status = 0;
    // A signal handler can interrupt the wait; giving up then would leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exit) {
      std::lock_guard<std::mutex> l(exit->mu);
      exit->status = status;
      exit->cv.notify_all();
    }
  });
  if (reaper.ok()) {
    reaper->detach();
  }
  return {};
}

}  // namespace

Status launch_url(const std::string& program, const std::string& uri) { return launch({program, uri}, nullptr); }

Status launch_url_checked(const std::string& program, const std::string& uri, std::chrono::milliseconds grace) {
  return launch_checked({program, uri}, grace);
}

Status launch_checked(const std::vector<std::string>& argv, std::chrono::milliseconds grace) {
  // Shared with the reaper, which may write the status long after this call has timed out and
  // returned.
  auto exit = std::make_shared<Exit>();
  if (Status started = launch(argv, exit); !started.ok()) return started;
  // launch() has already refused an empty `argv`, so front() exists.
  const std::string& program = argv.front();
  std::unique_lock<std::mutex> l(exit->mu);
  // The predicate also covers a child that ended before the wait began, when the notification had
  // no listener.
  if (!exit->cv.wait_for(l, grace, [&] { return exit->status.has_value(); })) return {};
  const int status = *exit->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return err(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return err(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
}

bool program_installed(const std::string& program) {
  auto executable_file = [](const std::string& path) {
    struct stat st {};
    // access() alone would accept a directory, whose execute bit means search.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return executable_file(program);
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/bin:/usr/bin");  // posix_spawnp's default
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry means the current folder: for "xdg-open", a PATH of ":/usr/bin" tries
    // "./xdg-open" and then "/usr/bin/xdg-open".
    if (executable_file((folder.empty() ? std::string(".") : folder) + "/" + program)) return true;
  }
  return false;
}

}  // namespace vr
