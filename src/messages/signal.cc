/*
 * Writes the sample statistics, the file probe verdict and the level messages as JSON objects. The
 * probe writer takes its tag from probe_kind_name and lets the same kind decide which members
 * follow.
 */
#include "messages/signal.h"

namespace vr::messages {

void write_json(JsonWriter& w, const SignalSummary& v) {
  w.begin_object();
  w.key("samples").u64(v.samples);
  w.key("nonzeroSamples").u64(v.nonzero_samples);
  w.key("peak").f32(v.peak);
  w.end_object();
}

std::string_view probe_kind_name(ProbeResult::Kind kind) {
  switch (kind) {
    case ProbeResult::Kind::kValid: return "valid";
    case ProbeResult::Kind::kMissing: return "missing";
    case ProbeResult::Kind::kEmpty: return "empty";
    case ProbeResult::Kind::kMalformed: return "malformed";
    case ProbeResult::Kind::kParserError: return "parserError";
  }
  // Matches the default kind of ProbeResult, for a value outside the enumerators.
  return "missing";
}

void write_json(JsonWriter& w, const ProbeResult& v) {
  w.begin_object();
  w.key("kind").string(probe_kind_name(v.kind));
  // The two member sets never mix: a valid result drops its detail, and a failed one shows no
  // frames, bytes or duration, even if those fields were filled.
  if (v.kind == ProbeResult::Kind::kValid) {
    w.key("container").string(v.container);
    w.key("codec").string(v.codec);
    w.key("frames").u64(v.frames);
    w.key("bytes").u64(v.bytes);
    w.key("durationSecs").f64(v.duration_secs);
  } else {
    w.key("detail").string(v.detail);
  }
  w.end_object();
}

void write_json(JsonWriter& w, const AudioLevelMessage& v) {
  w.begin_object();
  w.key("stream").string(v.stream);
  w.key("level").f32(v.level);
  w.key("peak").f32(v.peak);
  w.end_object();
}

}  // namespace vr::messages
