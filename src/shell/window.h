#pragma once
// The desktop shell: the GTK window `main` with its web view, the app:// asset
// scheme, the bridge and the plugins. Everything here runs on the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "lib/dispatcher.h"
#include "lib/dispatcher_bodies.h"
#include "shell/context.h"
#include "shell/outbound.h"
#include "shell/relaunch.h"
#include "shell/store.h"
#include "shell/updater.h"

namespace vr::shell {

struct ShellOptions {
  bool automation = false;  // allow WebDriver sessions (tests only)
  std::filesystem::path web_data_dir;  // website data (local storage), kept across runs
  std::string theme;  // the stored theme's root class ("dark", "light" or "")
};

struct ShellPlugins {
  std::shared_ptr<StorePlugin> store;
  std::shared_ptr<lib::UrlOpener> opener;
  ProcessControl* process = nullptr;
  std::shared_ptr<UpdaterPlugin> updater;
  // Closing the window while `captures_unfinished` answers true hides it at once and
  // ends the event loop only once `stop_captures` (run on a thread of its own) has
  // returned. Unset, a close ends the loop at once.
  std::function<bool()> captures_unfinished;
  std::function<void()> stop_captures;
};

// Initialises GTK, creates the window from the context's configuration, and runs the
// event loop until the window closes. Returns the loop's exit code.
int run_window(ApplicationContext context, lib::Dispatcher& dispatcher, ShellPlugins plugins,
               std::shared_ptr<Outbound> outbound, ShellOptions options);

}  // namespace vr::shell
