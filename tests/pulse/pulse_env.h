#pragma once
// Finds the private PulseAudio server that the CTest fixture started (its state folder
// in VR_PULSE_STATE) and runs pactl/paplay against it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace vr::pulse_test {

// Loads STATE/env into the process environment. False when no server was started.
inline bool load_pulse_env() {
  const char* state = std::getenv("VR_PULSE_STATE");
  if (state == nullptr) return false;
  std::ifstream in(std::string(state) + "/env");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    setenv(key.c_str(), value.c_str(), 1);
  }
  return true;
}

// Runs a command; its standard output, or nothing when it failed.
inline std::optional<std::string> run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

#define VR_REQUIRE_PULSE()                                                              \
  do {                                                                                  \
    if (!::vr::pulse_test::load_pulse_env())                                            \
      GTEST_SKIP() << "no test PulseAudio server (run through ctest -L pulse)";         \
  } while (0)

}  // namespace vr::pulse_test
