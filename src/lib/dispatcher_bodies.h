#pragma once
// The command bodies that live in the dispatcher itself: list_mic_devices,
// select_mic_device, open_mic_settings and open_screen_recording_settings.
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

inline constexpr const char* kMicSettingsUri = "ms-settings:privacy-microphone";

// [{"id":..,"name":..,"is_default":..}, ...] in the layer's order.
Answer list_mic_devices(audio::AudioHost& host);
Answer select_mic_device(audio::AudioHost& host, const SelectDevice& select_device, const std::string& device_id);
Answer open_mic_settings(UrlOpener& opener);
Answer open_screen_recording_settings();

struct DispatcherBodyDeps {
  std::shared_ptr<audio::AudioHost> audio_host;
  SelectDevice select_device;
  std::shared_ptr<UrlOpener> url_opener;
};

void register_dispatcher_bodies(Dispatcher& dispatcher, DispatcherBodyDeps deps);

}  // namespace vr::lib
