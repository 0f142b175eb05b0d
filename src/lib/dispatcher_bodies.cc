#include "lib/dispatcher_bodies.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "messages/capture.h"
#include "mic/describe_device.h"
#include "platform/fd.h"

extern char** environ;

namespace vr::lib {

using mic::describe_input_device;

namespace {

std::string enumeration_failure(const std::string& why) { return "Failed to enumerate input devices: " + why; }

}  // namespace

Status XdgUrlOpener::open(const std::string& uri) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The launcher must not write into our standard output (it may carry protocol
  // lines) nor read our standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The launcher starts with default signal handling and an empty mask, whatever
  // this process ignores or blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv = {const_cast<char*>(program_.c_str()), const_cast<char*>(uri.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return err(program_ + ": " + UniqueFd::os_error_text(rc));
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return err(program_ + ": " + UniqueFd::os_error_text(errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return err(program_ + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return err(program_ + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return err(program_ + " ended abnormally");
}

Answer list_mic_devices(audio::AudioHost& host) {
  std::optional<std::string> default_id;
  if (auto dev = host.default_input_device()) default_id = describe_input_device(*dev);
  auto devices = host.input_devices();
  if (!devices.ok()) return err(enumeration_failure(devices.error()));
  std::vector<messages::MicDevice> list;
  list.reserve(devices->size());
  for (const auto& dev : *devices) {
    std::string id = describe_input_device(*dev);
    auto name = dev->name();
    const bool is_default = default_id && *default_id == id;
    list.push_back({std::move(id), name.ok() ? *name : std::string("Unknown"), is_default});
  }
  return messages::to_json(list);
}

Answer select_mic_device(audio::AudioHost& host, const SelectDevice& select_device, const std::string& device_id) {
  if (device_id.empty()) {
    select_device(std::nullopt);
    return null_answer();
  }
  auto devices = host.input_devices();
  if (!devices.ok()) return err(enumeration_failure(devices.error()));
  for (const auto& dev : *devices) {
    if (describe_input_device(*dev) == device_id) {
      select_device(device_id);
      return null_answer();
    }
  }
  return err("Invalid device ID: '" + device_id + "' not found in available input devices");
}

Answer open_mic_settings(UrlOpener& opener) {
  Status s = opener.open(kMicSettingsUri);
  if (!s.ok()) return err("Failed to open Settings: " + s.error());
  return null_answer();
}

Answer open_screen_recording_settings() { return null_answer(); }

void register_dispatcher_bodies(Dispatcher& d, DispatcherBodyDeps deps) {
  auto host = deps.audio_host;
  d.set_inline("list_mic_devices", [host](const Invocation&) { return list_mic_devices(*host); });
  d.set_inline("select_mic_device", [host, select = deps.select_device](const Invocation& inv) {
    return select_mic_device(*host, select, inv.args.string("deviceId"));
  });
  d.set_inline("open_mic_settings",
               [opener = deps.url_opener](const Invocation&) { return open_mic_settings(*opener); });
  d.set_inline("open_screen_recording_settings", [](const Invocation&) { return open_screen_recording_settings(); });
}

}  // namespace vr::lib
