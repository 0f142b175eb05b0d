#pragma once
// The command bodies that live in the dispatcher itself: list_mic_devices,
// select_mic_device, open_mic_settings and open_screen_recording_settings.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.h"
#include "platform/audio_device.h"
#include "platform/result.h"
#include "platform/url_launch.h"

namespace vr::lib {

// How select_mic_device stores a checked selection.
using SelectDevice = std::function<void(std::optional<std::string> device_id)>;

// Opens a URI with the desktop's registered handler.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Fails with the launcher's error text.
  virtual Status open(const std::string& uri) = 0;
};

// Starts `xdg-open URI` (found on PATH; no shell involved) through launch_url and
// returns at once: it never waits for the launched program, which may keep a browser
// in the foreground. Only a launcher that cannot be started is an error.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(std::string program = kDefaultUrlLauncher) : program_(std::move(program)) {}
  Status open(const std::string& uri) override;

 private:
  std::string program_;
};

// One program that opens a desktop's sound settings (where the microphone is chosen
// and its level set).
struct SoundSettingsProgram {
  // The desktops ($XDG_CURRENT_DESKTOP names) whose own settings these are; none for a
  // mixer that serves any desktop.
  std::vector<std::string_view> desktops;
  std::vector<std::string> argv;
};

// Every program known to open sound settings.
const std::vector<SoundSettingsProgram>& sound_settings_programs();

// The command lines to try, in order: the current desktop's own settings (for each
// name of the colon-separated $XDG_CURRENT_DESKTOP, in its order), then the mixers
// that serve any desktop, then the other desktops' settings.
std::vector<std::vector<std::string>> sound_settings_candidates(std::string_view current_desktop);

// What open_mic_settings needs of the system.
struct SoundSettingsLauncher {
  std::function<std::string()> current_desktop;                 // $XDG_CURRENT_DESKTOP
  std::function<bool(const std::string& program)> installed;    // program_installed
  std::function<Status(const std::vector<std::string>& argv)> launch;  // a checked launch
};

// Waits this long for a settings program's exit status; one still running then (the
// settings window itself) counts as opened.
inline constexpr std::chrono::milliseconds kSettingsLaunchGrace{1500};

// The launcher of this system: $XDG_CURRENT_DESKTOP, PATH and launch_checked.
SoundSettingsLauncher system_sound_settings_launcher();

// The text of a system with none of the programs installed (after "Failed to open
// Settings: ").
inline constexpr const char* kNoSoundSettingsText = "no sound settings program is installed (for example pavucontrol)";

// [{"id":..,"name":..,"is_default":..}, ...] in the layer's order.
Answer list_mic_devices(audio::AudioHost& host);
Answer select_mic_device(audio::AudioHost& host, const SelectDevice& select_device, const std::string& device_id);
// Starts the first installed candidate that launches; when every installed one fails,
// the first one's failure is reported.
Answer open_mic_settings(const SoundSettingsLauncher& launcher);
Answer open_screen_recording_settings();

struct DispatcherBodyDeps {
  std::shared_ptr<audio::AudioHost> audio_host;
  SelectDevice select_device;
  SoundSettingsLauncher sound_settings = system_sound_settings_launcher();
};

// open_mic_settings waits for the launcher on the runtime's blocking pool, so the
// window and the other commands go on meanwhile.
void register_dispatcher_bodies(Dispatcher& dispatcher, rt::Runtime& runtime, DispatcherBodyDeps deps);

}  // namespace vr::lib
