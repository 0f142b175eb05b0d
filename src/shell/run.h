#pragma once
// The program's start-up: run() builds everything in order and hands the main
// thread to the window's event loop. It returns only when the loop ends.
#include "shell/assets.h"

namespace vr::shell {

// Arguments: "--automation" lets WebDriver sessions drive the window (tests only).
int run(int argc, char** argv, const AssetTable& assets);

}  // namespace vr::shell
