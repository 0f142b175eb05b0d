#include "shell/relaunch.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace vr::shell {

namespace {

class SystemProcessControl final : public ProcessControl {
 public:
  Result<std::string> executable_path() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!recorded_.empty()) return recorded_;
    }
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err(ec.message());
    return p.string();
  }
  Status start_detached(const std::string& path) override {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing but the standard streams goes to the new instance (no lock file, no
    // display connection of ours).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, empty;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return err(std::strerror(rc));
    return {};
  }
  void record_program_path(std::string path) override {
    std::lock_guard<std::mutex> l(mu_);
    recorded_ = std::move(path);
  }
  void sleep_ms(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void exit_now(int code) override {
    std::fflush(nullptr);
    ::_exit(code);
  }

 private:
  std::mutex mu_;
  std::string recorded_;
};

}  // namespace

ProcessControl& system_process_control() {
  static SystemProcessControl control;
  return control;
}

lib::Answer restart_app(ProcessControl& control) {
  auto path = control.executable_path();
  if (!path.ok()) return err("Failed to get exe path: " + path.error());
  // The page's storage reaches the disk a moment after a write (the web view commits
  // it on a timer); ending the process at once could lose what the page wrote just
  // before it asked for the restart (such as the system-audio cleanup record).
  control.sleep_ms(kStorageSettleMs);
  if (auto started = control.start_detached(*path); !started) return err("Failed to relaunch app: " + started.error());
  control.sleep_ms(500);
  control.exit_now(0);
  return lib::null_answer();
}

}  // namespace vr::shell
