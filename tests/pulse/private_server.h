#pragma once
// A private PulseAudio server for one test, beside the shared one that CTest starts:
// made by pulse-server.sh in a state folder of its own, so that the test may stall,
// suspend or kill it. Everything is stopped and removed when the object goes, and
// CTest's clean-up stops it too if the test died first.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pulse/pulse_env.h"

namespace vr::pulse_test {

class PrivatePulseServer {
 public:
  // `name` tells the state folder apart: $VR_PULSE_STATE-<name>. `server_script` makes
  // the server: pulse-server.sh, or pipewire-server.sh for PipeWire.
  explicit PrivatePulseServer(const std::string& name, std::string server_script = VR_PULSE_SCRIPT)
      : script_(std::move(server_script)) {
    const char* shared = std::getenv("VR_PULSE_STATE");
    if (shared == nullptr) {
      ADD_FAILURE() << "no VR_PULSE_STATE (run through ctest -L pulse)";
      return;
    }
    state_ = std::string(shared) + "-" + name;
    started_ = run(script() + " start " + state_).has_value();
    if (!started_) {
      ADD_FAILURE() << "cannot start a private server in " << state_;
      return;
    }
    if (auto p = run("cat " + state_ + "/run/pulse/pid")) pid_ = std::atoi(p->c_str());
  }
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;
  ~PrivatePulseServer() {
    if (state_.empty()) return;
    resume();
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) pactl("unload-module " + *it);
    run(script() + " stop " + state_);
  }

  bool ok() const { return started_ && pid_ > 0; }
  const std::string& state() const { return state_; }
  pid_t pid() const { return pid_; }
  // The address a client connects to.
  std::string address() const { return "unix:" + state_ + "/run/pulse/native"; }
  // What a child process needs to use this server (and only this one).
  std::map<std::string, std::string> env() const { return {{"PULSE_SERVER", address()}}; }

  // pactl against this server; its output, or nothing when it failed.
  std::optional<std::string> pactl(const std::string& args) const {
    return run("PULSE_SERVER=" + address() + " pactl " + args);
  }
  // Any command with this server as the default (paplay, parecord...).
  std::optional<std::string> with_server(const std::string& cmd) const {
    return run("PULSE_SERVER=" + address() + " " + cmd);
  }
  // Loads a module and keeps its index to unload it at the end ("" on failure).
  std::string load(const std::string& args) {
    auto idx = pactl("load-module " + args);
    EXPECT_TRUE(idx.has_value()) << args;
    if (idx) modules_.push_back(*idx);
    return idx.value_or("");
  }
  // Unloads a module that load() loaded.
  void unload(const std::string& idx) {
    pactl("unload-module " + idx);
    modules_.erase(std::remove(modules_.begin(), modules_.end(), idx), modules_.end());
  }
  // A null sink `name`_feed at `rate` Hz and `channels` channels, and a source `name`
  // over its monitor, in the same spec: whatever plays into the feed is heard there.
  std::string add_microphone(const std::string& name, unsigned rate, unsigned channels,
                             const std::string& format = "s16le") {
    const std::string spec = " format=" + format + " rate=" + std::to_string(rate) +
                             " channels=" + std::to_string(channels);
    load("module-null-sink sink_name=" + name + "_feed norewinds=1" + spec);
    load("module-remap-source master=" + name + "_feed.monitor source_name=" + name + spec +
         " source_properties=device.description=" + name);
    return name;
  }

  // The server stops answering (and stops running) until resume().
  bool stall() {
    stalled_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
    return stalled_;
  }
  void resume() {
    if (stalled_ && pid_ > 0) ::kill(pid_, SIGCONT);
    stalled_ = false;
  }

 private:
  const std::string& script() const { return script_; }
  std::string script_;
  std::string state_;
  bool started_ = false;
  bool stalled_ = false;
  pid_t pid_ = -1;
  std::vector<std::string> modules_;
};

}  // namespace vr::pulse_test
