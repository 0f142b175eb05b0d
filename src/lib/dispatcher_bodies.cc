#include "lib/dispatcher_bodies.h"


#include <cerrno>
#include <vector>

#include "messages/capture.h"
#include "mic/describe_device.h"
#include "platform/fd.h"

namespace vr::lib {

using mic::describe_input_device;

namespace {

std::string enumeration_failure(const std::string& why) { return "Failed to enumerate input devices: " + why; }

}  // namespace

Status XdgUrlOpener::open(const std::string& uri) { return launch_url(program_, uri); }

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
