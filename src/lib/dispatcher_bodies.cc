/*
 * Lists and selects microphones and opens the desktop's sound settings. Listing and selecting both
 * identify a device by describe_input_device(), so an id from the list can be handed back for
 * selection. Opening settings first orders the known programs for the current desktop, then tries
 * the installed ones until one launches. register_dispatcher_bodies() connects these plain
 * functions to the dispatcher, running the device commands inline and the settings launch on the
 * blocking pool.
 */
#include "lib/dispatcher_bodies.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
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
  // Having no default device is not an error; the list is then made with no entry marked as
  // default.
  if (auto dev = host.default_input_device()) default_id = describe_input_device(*dev);
  auto devices = host.input_devices();
  if (!devices.ok()) return err(enumeration_failure(devices.error()));
  std::vector<messages::MicDevice> list;
  list.reserve(devices->size());
  for (const auto& dev : *devices) {
    std::string id = describe_input_device(*dev);
    auto name = dev->name();
    // Compared by description, so several devices with the same description as the default are all
    // marked. This must come before the push_back below, which moves id away.
    const bool is_default = default_id && *default_id == id;
    list.push_back({std::move(id), name.ok() ? *name : std::string("Unknown"), is_default});
  }
  return messages::to_json(list);
}

Answer select_mic_device(audio::AudioHost& host, const SelectDevice& select_device, const std::string& device_id) {
  // An empty id clears the selection, and does so without listing devices, so it works even when
  // enumeration fails.
  if (device_id.empty()) {
    select_device(std::nullopt);
    return null_answer();
  }
  auto devices = host.input_devices();
  if (!devices.ok()) return err(enumeration_failure(devices.error()));
  for (const auto& dev : *devices) {
    // The selection is stored only after a present device matches; on any error the earlier one is
    // left as it was.
    if (describe_input_device(*dev) == device_id) {
      select_device(device_id);
      return null_answer();
    }
  }
  return err("Invalid device ID: '" + device_id + "' not found in available input devices");
}

const std::vector<SoundSettingsProgram>& sound_settings_programs() {
  // Row order matters: it is the order of trying within each pass of sound_settings_candidates().
  // The two KDE rows are thus both tried, systemsettings first.
  static const std::vector<SoundSettingsProgram> programs = {
      {{"GNOME"}, {"gnome-control-center", "sound"}},
      {{"Budgie"}, {"budgie-control-center", "sound"}},
      {{"Unity"}, {"unity-control-center", "sound"}},
      {{"X-Cinnamon", "Cinnamon"}, {"cinnamon-settings", "sound"}},
      {{"MATE"}, {"mate-volume-control"}},
      {{"KDE"}, {"systemsettings", "kcm_pulseaudio"}},
      {{"KDE"}, {"systemsettings5", "kcm_pulseaudio"}},
      {{"LXQt"}, {"pavucontrol-qt"}},
      {{}, {"pavucontrol"}},
      {{}, {"pavucontrol-qt"}},
  };
  return programs;
}

// For "ubuntu:GNOME", "ubuntu" matches no row and GNOME puts gnome-control-center first.
// pavucontrol and pavucontrol-qt follow, then the six other desktop programs, nine command lines
// in all.
std::vector<std::vector<std::string>> sound_settings_candidates(std::string_view current_desktop) {
  auto same = [](std::string_view a, std::string_view b) {
    // The four-iterator form of std::equal also compares lengths, so a prefix does not match. The
    // casts are needed because std::tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                  std::tolower(static_cast<unsigned char>(y)); });
  };
  std::vector<std::vector<std::string>> out;
  auto add = [&out](const std::vector<std::string>& argv) {
    // A repeated command line keeps its earliest place. On LXQt, pavucontrol-qt therefore comes
    // first and is not tried again after pavucontrol.
    if (std::find(out.begin(), out.end(), argv) == out.end()) out.push_back(argv);
  };
  const auto& programs = sound_settings_programs();
  size_t start = 0;
  while (start <= current_desktop.size()) {
    // With no further colon, find() gives npos and the minimum cuts it to the string's length. For
    // "GNOME" end is 5 and start becomes 6, which ends the loop. An empty string makes one pass
    // with an empty name, which matches nothing.
    const size_t end = std::min(current_desktop.find(':', start), current_desktop.size());
    const std::string_view name = current_desktop.substr(start, end - start);
    for (const auto& p : programs) {
      if (!name.empty() && std::any_of(p.desktops.begin(), p.desktops.end(), [&](auto d) { return same(d, name); })) {
        add(p.argv);
      }
    }
    start = end + 1;
  }
  for (const auto& p : programs) {
    if (p.desktops.empty()) add(p.argv);
  }
  for (const auto& p : programs) add(p.argv);
  return out;
}

SoundSettingsLauncher system_sound_settings_launcher() {
  return SoundSettingsLauncher{
      [] {
        // The variable may be unset, and building a std::string from a null pointer is undefined;
        // an empty string leads to the general mixers first.
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        return std::string(desktop != nullptr ? desktop : "");
      },
      [](const std::string& program) { return program_installed(program); },
      [](const std::vector<std::string>& argv) { return launch_checked(argv, kSettingsLaunchGrace); },
  };
}

Answer open_mic_settings(const SoundSettingsLauncher& launcher) {
  std::optional<std::string> first_failure;
  for (const auto& argv : sound_settings_candidates(launcher.current_desktop())) {
    // Programs that are not installed are skipped without counting as failures, so the final text
    // can tell "none installed" from "installed but failed".
    if (!launcher.installed(argv.front())) continue;
    Status s = launcher.launch(argv);
    if (s.ok()) return null_answer();
    // Keeps the failure of the best-suited program, as later candidates suit this desktop less.
    if (!first_failure) first_failure = s.error();
  }
  return err("Failed to open Settings: " + first_failure.value_or(kNoSoundSettingsText));
}

// Does nothing but resolve the call with null.
Answer open_screen_recording_settings() { return null_answer(); }

void register_dispatcher_bodies(Dispatcher& d, rt::Runtime& runtime, DispatcherBodyDeps deps) {
  // The closures share ownership of the host, so it lives as long as the bodies that use it.
  auto host = deps.audio_host;
  d.set_inline("list_mic_devices", [host](const Invocation&) { return list_mic_devices(*host); });
  d.set_inline("select_mic_device", [host, select = deps.select_device](const Invocation& inv) {
    return select_mic_device(*host, select, inv.args.string("deviceId"));
  });
  d.set_task("open_mic_settings",
             [rt = &runtime, launcher = std::move(deps.sound_settings)](Invocation) -> rt::Task<Answer> {
               // A named awaitable: GCC 12 destroys a temporary one twice.
               auto opening = rt->spawn_blocking([launcher] { return open_mic_settings(launcher); });
               auto done = co_await opening;
               // This is a failure of the blocking job itself; a failed launch arrives as an error
               // inside *done and is passed on as it is.
               if (!done.ok()) co_return err("Failed to open Settings: " + done.error());
               co_return std::move(*done);
             });
  d.set_inline("open_screen_recording_settings", [](const Invocation&) { return open_screen_recording_settings(); });
}

}  // namespace vr::lib
