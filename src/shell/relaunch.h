#pragma once
// restart_app and the process plugin's restart: start a new instance of this
// executable with no arguments, wait 500 ms, end at once with exit code 0.
#include <string>

#include "lib/dispatcher.h"
#include "platform/result.h"

namespace vr::shell {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual Result<std::string> executable_path() = 0;
  // Starts `path` with no arguments, the same environment, and only the standard
  // streams inherited; does not wait for it.
  virtual Status start_detached(const std::string& path) = 0;
  virtual void sleep_ms(int ms) = 0;
  // Ends the process at once; nothing of the program runs at exit.
  virtual void exit_now(int code) = 0;
};

ProcessControl& system_process_control();

// On success does not return (in production). Errors: "Failed to get exe path: {}",
// "Failed to relaunch app: {}".
lib::Answer restart_app(ProcessControl& control);

}  // namespace vr::shell
