#include "shell/run.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/services.h"
#include "crash_report/crash_report.h"
#include "platform/fatal.h"
#include "platform/paths.h"
#include "platform/runtime/runtime.h"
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
  auto outbound = std::make_shared<Outbound>();
  auto events = new WindowEvents(outbound);
  ShellPlugins plugins;
  plugins.store = std::make_shared<StorePlugin>(data);
  plugins.process = &system_process_control();
  plugins.updater = std::make_shared<UpdaterPlugin>(default_updater_config(), system_process_control());

  // 4-5. The managed state and the command dispatcher, as the headless runner has
  // them, plus the commands that only a window has.
  auto* runtime = new rt::Runtime();
  auto* dispatcher = new lib::Dispatcher(*runtime);
  auto services = app::install_services(*dispatcher, *runtime, *events);
  plugins.opener = services->url_opener;
  dispatcher->set_inline("restart_app",
                         [](const lib::Invocation&) { return restart_app(system_process_control()); });

  // 6. The application context, on its own thread with an 8 MiB stack.
  ApplicationContext context = build_context_on_thread([&assets] { return build_application_context(assets); });

  // 7-8. The window and its event loop on this thread.
  ShellOptions options;
  options.automation = automation;
  options.web_data_dir = data / "webview";
  const int code = run_window(std::move(context), *dispatcher, std::move(plugins), outbound, std::move(options));

  // 9. The process ends with the loop's exit code; nothing of ours runs at exit.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

}  // namespace vr::shell
