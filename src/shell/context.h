#pragma once
// The application context the shell is built from: configuration, assets, default
// window icon and the resolved command grant, assembled once at start-up on a
// thread of its own with an 8 MiB stack.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/config.h"

namespace vr::shell {

inline constexpr size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr int kContextFailureExitCode = 101;

// 32 x 32 RGBA, row by row: the dark brand icon (dark rounded square, light bar and
// initial, transparent corners).
using WindowIcon = std::array<uint8_t, 32 * 32 * 4>;
const WindowIcon& default_window_icon();

struct ApplicationContext {
  AppConfig config;
  std::unique_ptr<AssetProvider> assets;
  const WindowIcon* icon = nullptr;
  std::vector<std::string> granted_commands;
};

// Assembles the context from the compiled-in table.
ApplicationContext build_application_context(const AssetTable& table);

// Runs `builder` on a new thread named "generated-context" with an 8 MiB stack and
// joins it. When the builder throws, writes one line to standard error and ends the
// process with exit code 101; when the thread cannot start, the error is fatal
// ("unable to create thread with 8MiB stack: {os error}").
ApplicationContext build_context_on_thread(const std::function<ApplicationContext()>& builder);

}  // namespace vr::shell
