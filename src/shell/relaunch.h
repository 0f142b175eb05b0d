#pragma once
// restart_app and the process plugin's restart: wait for the page's storage to reach
// the disk (kStorageSettleMs), start a new instance of this executable with no
// arguments, wait 500 ms, end at once with exit code 0.
#include <string>

#include "lib/dispatcher.h"
#include "platform/result.h"

namespace vr::shell {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // The program to start: the path recorded by record_program_path, else the running
  // executable.
  virtual Result<std::string> executable_path() = 0;
  // Records the path of the program to start from now on (the updater records the
  // install path before it replaces the program's folder, after which the running
  // executable's own path names the old program).
  virtual void record_program_path(std::string path) { (void)path; }
  // Starts `path` with no arguments, the same environment, and only the standard
  // streams inherited; does not wait for it.
  virtual Status start_detached(const std::string& path) = 0;
  virtual void sleep_ms(int ms) = 0;
  // Ends the process at once; nothing of the program runs at exit.
  virtual void exit_now(int code) = 0;
};

ProcessControl& system_process_control();

// How long a restart waits, before it starts the new instance, for what the page
// wrote to its storage to be committed.
inline constexpr int kStorageSettleMs = 1000;

// On success does not return (in production). Errors: "Failed to get exe path: {}",
// "Failed to relaunch app: {}".
lib::Answer restart_app(ProcessControl& control);

}  // namespace vr::shell
