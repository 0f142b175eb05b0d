#pragma once
// Value types shared by the recording subsystems and their JSON forms.
#include <cstdint>
#include <string>

#include "messages/json.h"

namespace vr::messages {

// Sample statistics of the audio a recording accepted.
struct SignalSummary {
  uint64_t samples = 0;
  uint64_t nonzero_samples = 0;  // "nonzeroSamples"
  float peak = 0.0f;
  bool operator==(const SignalSummary&) const = default;
};

// The read-back verdict on a finished file.
struct ProbeResult {
  enum class Kind { kValid, kMissing, kEmpty, kMalformed, kParserError };
  Kind kind = Kind::kMissing;
  // kValid
  std::string container;
  std::string codec;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  double duration_secs = 0.0;  // "durationSecs"
  // every other kind
  std::string detail;

  static ProbeResult valid(std::string container, std::string codec, uint64_t frames,
                           uint64_t bytes, double duration_secs) {
    ProbeResult r;
    r.kind = Kind::kValid;
    r.container = std::move(container);
    r.codec = std::move(codec);
    r.frames = frames;
    r.bytes = bytes;
    r.duration_secs = duration_secs;
    return r;
  }
  static ProbeResult failed(Kind kind, std::string detail) {
    ProbeResult r;
    r.kind = kind;
    r.detail = std::move(detail);
    return r;
  }
  bool operator==(const ProbeResult&) const = default;
};

// An `onLevel` message.
struct AudioLevelMessage {
  std::string stream;  // "mic" or "system"
  float level = 0.0f;
  float peak = 0.0f;
  bool operator==(const AudioLevelMessage&) const = default;
};

// {"samples":..,"nonzeroSamples":..,"peak":..}; a non-finite peak is written as null.
void write_json(JsonWriter& w, const SignalSummary& v);
// Tagged by "kind": "valid", "missing", "empty", "malformed" or "parserError".
void write_json(JsonWriter& w, const ProbeResult& v);
std::string_view probe_kind_name(ProbeResult::Kind kind);
// {"stream":..,"level":..,"peak":..}; non-finite levels are written as null.
void write_json(JsonWriter& w, const AudioLevelMessage& v);

}  // namespace vr::messages
