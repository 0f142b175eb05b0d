#include "shell/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/services.h"
#include "crash_report/crash_report.h"
#include "platform/fatal.h"
#include "platform/paths.h"
#include "platform/runtime/runtime.h"
#include "shell/appearance.h"
#include "shell/context.h"
#include "shell/outbound.h"
#include "shell/relaunch.h"
#include "shell/store.h"
#include "shell/window.h"

namespace vr::shell {

namespace {

std::filesystem::path app_data_folder() {
  if (auto d = local_data_dir(); d.ok()) return *d / kIdentifier;
  if (auto t = temp_dir(); t.ok()) return *t / kIdentifier;
  return {};
}

// Creates the app data folder 0700, and takes group and other access away from one
// that exists already (and is ours). Failures are left to the code that writes there.
void make_app_data_folder_private(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) != 0) {
    ::fchmod(fd, st.st_mode & 0700);
  }
  ::close(fd);
}

std::string stored_theme(StorePlugin& store) { return theme_class_of(store.peek(kSettingsStoreFile, kThemeModeKey)); }

int start(bool automation, const AssetTable& assets);

}  // namespace

int run(int argc, char** argv, const AssetTable& assets) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;

  // 1. Crash reporting, before any other thread starts. The guard is released only
  // when start-up fails; a running program never closes the client.
  crash::Guard crash_guard = crash::init();
  try {
    return start(automation, assets);
  } catch (const FatalInternalError& e) {
    std::fprintf(stderr, "start-up failed: %s\n", e.what());
    crash::report_fatal(e.what());
    return 101;
  }
}

namespace {

int start(bool automation, const AssetTable& assets) {

  // 2-3. The shell's plugins: URL opener, key-value store, updater, process. Their
  // state lives until the process ends.
  const std::filesystem::path data = app_data_folder();
  // The app data folder holds the credentials: it is private before the web view
  // (which would make it with the default mode) or anything else writes into it.
  make_app_data_folder_private(data);
  auto outbound = std::make_shared<Outbound>();
  auto events = new WindowEvents(outbound);
  ShellPlugins plugins;
  plugins.store = std::make_shared<StorePlugin>(store_folder_of(data), data);
  plugins.process = &system_process_control();
  plugins.updater = std::make_shared<UpdaterPlugin>(default_updater_config(), system_process_control());

  // 4-5. The managed state and the command dispatcher, as the headless runner has
  // them, plus the commands that only a window has.
  auto* runtime = new rt::Runtime();
  auto* dispatcher = new lib::Dispatcher(*runtime);
  auto services = app::install_services(*dispatcher, *runtime, *events);
  plugins.opener = services->url_opener;
  // Closing the window during a recording finishes both files first.
  plugins.captures_unfinished = [services] { return app::has_unfinished_captures(*services); };
  plugins.stop_captures = [services] { app::stop_unfinished_captures(*services); };
  dispatcher->set_inline("restart_app",
                         [](const lib::Invocation&) { return restart_app(system_process_control()); });

  // 6. The application context, on its own thread with an 8 MiB stack.
  ApplicationContext context = build_context_on_thread([&assets] { return build_application_context(assets); });

  // 7-8. The window and its event loop on this thread.
  ShellOptions options;
  options.automation = automation;
  options.web_data_dir = data / "webview";
  options.theme = stored_theme(*plugins.store);
  const int code = run_window(std::move(context), *dispatcher, std::move(plugins), outbound, std::move(options));

  // 9. The process ends with the loop's exit code; nothing of ours runs at exit.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

}  // namespace vr::shell
