#pragma once
// Small helpers of the runner tests: a tone played into a device of a private server,
// and where it lands in a decoded 48 kHz track.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "pulse/private_server.h"

namespace vr::pulse_test {

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Where the first 10 ms frame whose RMS is above `floor` begins, at or after `from`
// seconds; nothing when no frame is.
inline std::optional<double> onset(const std::vector<float>& x, double from, double floor = 0.05) {
  for (size_t i = static_cast<size_t>(from * 100) * 480; i + 480 <= x.size(); i += 480) {
    double s = 0;
    for (size_t j = i; j < i + 480; ++j) s += double(x[j]) * x[j];
    if (std::sqrt(s / 480) > floor) return static_cast<double>(i) / 48000.0;
  }
  return std::nullopt;
}

// Plays a 0.3 s tone into `sink` of `server`; returns once the player has finished.
inline void play_tone(const PrivatePulseServer& server, const std::string& sink, unsigned rate = 48000,
                      unsigned channels = 2) {
  EXPECT_TRUE(run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                  " -b 16 -t wav - synth 0.3 sine 440 vol 0.5 | PULSE_SERVER=" + server.address() +
                  " paplay --device=" + sink))
      << sink;
}

}  // namespace vr::pulse_test
