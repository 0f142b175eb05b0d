/*
 * Turns the recorder's stream figures and the front end's system-audio summary into the metadata
 * of a session-creation body, writes that body as JSON and reads the response.
 * build_recorder_metadata hands the summary to build_system_audio_metadata, which checks its
 * structure and then decides again whether it is uploadable. The result travels inside a
 * CreateSessionRequest, whose writer calls the metadata writer, which in turn calls the
 * system-audio writer. The response can be read from a parsed value or from raw text, and both
 * readers require the same single member.
 */
#include "messages/session.h"

#include <cmath>

#include "messages/capture.h"
#include "messages/json_text.h"

namespace vr::messages {

namespace {

// Maps NaN and both infinities to none, because JSON has no number for them.
std::optional<double> finite_or_none(std::optional<double> v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

// The first_packet tests are not mirror images. `first_packet == true` fails for an empty optional
// as well as for false, while `!first_packet` asks whether there is no value, so legacyUnverified
// is refused even on an explicit false. Example: "degraded", "none", true and "endpointChanged"
// pass; the same without a loss reason does not.
bool eligible_combination(std::string_view disposition, std::string_view compatibility,
                          std::optional<bool> first_packet,
                          const std::optional<std::string>& loss_reason) {
  if (disposition == "clean") {
    return compatibility == "none" && first_packet == true && !loss_reason;
  }
  if (disposition == "degraded") {
    return compatibility == "none" && first_packet == true && loss_reason &&
           (*loss_reason == "endpointChanged" || *loss_reason == "dataDiscontinuity");
  }
  if (disposition == "legacyUnverified") {
    return compatibility == "macosLegacyF1" && !first_packet && !loss_reason;
  }
  // Any other disposition can still be reported in the metadata, but never as uploadable.
  return false;
}

}  // namespace

// Faults have two grades: a missing member, wrong type or unknown name among the five looked up
// first drops the whole summary, while a bad durationSecs or bytes merely leaves the copy not
// uploadable.
std::optional<SystemAudioMetadata> build_system_audio_metadata(const Json& summary) {
  if (!summary.is_object()) return std::nullopt;
  const Json* disposition = summary.find("disposition");
  const Json* compatibility = summary.find("compatibility");
  const Json* uploadable = summary.find("uploadable");
  const Json* first_packet = summary.find("firstPacketObserved");
  const Json* loss_reason = summary.find("lossReason");
  if (!disposition || !disposition->is_string()) return std::nullopt;
  if (!compatibility || !compatibility->is_string()) return std::nullopt;
  if (!uploadable || !uploadable->is_bool()) return std::nullopt;
  // The member has to be present even when there is nothing to report: null passes, a missing key
  // does not.
  if (!first_packet || !(first_packet->is_null() || first_packet->is_bool())) return std::nullopt;
  if (!loss_reason || !(loss_reason->is_null() || loss_reason->is_string())) return std::nullopt;
  if (loss_reason->is_string() && !loss_reason_from_name(loss_reason->as_string())) {
    return std::nullopt;
  }
  if (!terminal_disposition_from_name(disposition->as_string())) return std::nullopt;
  if (!capture_compatibility_from_name(compatibility->as_string())) return std::nullopt;

  SystemAudioMetadata out;
  out.disposition = disposition->as_string();
  out.compatibility = compatibility->as_string();
  if (first_packet->is_bool()) out.first_packet_observed = first_packet->as_bool();
  if (loss_reason->is_string()) out.loss_reason = loss_reason->as_string();

  std::optional<double> duration;
  // The upper bound is inclusive: 10800.0 is kept, while 0 and 10800.5 leave `duration` empty
  // without refusing the summary.
  if (const Json* d = summary.find("durationSecs"); d && d->is_number()) {
    const double secs = d->as_f64();
    if (std::isfinite(secs) && secs > 0.0 && secs <= kMaxRecordingSeconds) duration = secs;
  }
  std::optional<uint64_t> bytes;
  if (const Json* b = summary.find("bytes"); b && b->is_u64()) {
    if (b->as_u64() >= 1 && b->as_u64() <= kMaxArtifactBytes) bytes = b->as_u64();
  }
  // The incoming flag can be lowered here but not raised: true with bytes of 0 becomes false, and
  // false stays false however good the other members are.
  out.uploadable = uploadable->as_bool() &&
                   eligible_combination(out.disposition, out.compatibility,
                                        out.first_packet_observed, out.loss_reason) &&
                   duration && bytes;
  // Both figures are kept or neither is, so a valid duration is dropped when bytes was out of
  // range.
  if (out.uploadable) {
    out.duration_secs = duration;
    out.bytes = bytes;
  }
  return out;
}

RecorderMetadata build_recorder_metadata(std::vector<std::string> participating_streams,
                                         std::optional<double> tab_duration_secs,
                                         std::optional<uint64_t> tab_bytes,
                                         std::optional<double> mic_duration_secs,
                                         std::optional<uint64_t> mic_bytes,
                                         std::optional<Json> system_audio_summary) {
  RecorderMetadata m;
  m.participating_streams = std::move(participating_streams);
  m.tab_duration_secs = finite_or_none(tab_duration_secs);
  m.tab_bytes = tab_bytes;
  m.mic_duration_secs = finite_or_none(mic_duration_secs);
  m.mic_bytes = mic_bytes;
  // A refused summary leaves system_audio empty, just like an absent one, so the remaining
  // metadata is still built.
  if (system_audio_summary && !system_audio_summary->is_null()) {
    m.system_audio = build_system_audio_metadata(*system_audio_summary);
  }
  return m;
}

void write_json(JsonWriter& w, const SystemAudioMetadata& v) {
  // Keys come out in the order of these calls, so a new member must be inserted at its place by
  // name to keep the order sorted.
  w.begin_object();
  w.key("bytes").opt_u64(v.bytes);
  w.key("compatibility").string(v.compatibility);
  w.key("disposition").string(v.disposition);
  w.key("durationSecs").opt_f64(v.duration_secs);
  w.key("firstPacketObserved").opt_bool(v.first_packet_observed);
  w.key("lossReason").opt_string(v.loss_reason);
  w.key("uploadable").boolean(v.uploadable);
  w.end_object();
}

void write_json(JsonWriter& w, const RecorderMetadata& v) {
  w.begin_object();
  w.key("appVersion").string(v.app_version);
  w.key("micBytes").opt_u64(v.mic_bytes);
  w.key("micDurationSecs").opt_f64(v.mic_duration_secs);
  w.key("os").string(v.os);
  w.key("participatingStreams");
  write_json(w, v.participating_streams);
  // The key is written inside the test because a key without a value would break the object.
  if (v.system_audio) {
    w.key("systemAudio");
    write_json(w, *v.system_audio);
  }
  w.key("tabBytes").opt_u64(v.tab_bytes);
  w.key("tabDurationSecs").opt_f64(v.tab_duration_secs);
  w.end_object();
}

void write_json(JsonWriter& w, const CreateSessionRequest& v) {
  w.begin_object();
  w.key("startedAt").string(v.started_at);
  w.key("tabAudioR2Key").opt_string(v.tab_audio_r2_key);
  w.key("micAudioR2Key").opt_string(v.mic_audio_r2_key);
  w.key("targetLanguage").string(v.target_language);
  w.key("tutorName").opt_string(v.tutor_name);
  w.key("sessionTitle").opt_string(v.session_title);
  w.key("sessionType").string(v.session_type);
  w.key("recordingSource").string(v.recording_source);
  w.key("recordingAttemptId").string(v.recording_attempt_id);
  w.key("durationSeconds").u64(v.duration_seconds);
  if (v.language_check_mode) w.key("languageCheckMode").string(*v.language_check_mode);
  w.key("recorderMetadata");
  write_json(w, v.recorder_metadata);
  w.end_object();
}

Result<CreateSessionResponse> JsonRead<CreateSessionResponse>::read(const Json& v) {
  CreateSessionResponse out;
  const ValueField fields[] = {{"id", true, read_into(out.id)}};
  if (auto s = read_record(v, "CreateSessionResponse", fields); !s.ok()) return Err{s.error()};
  return out;
}

Result<CreateSessionResponse> JsonRead<CreateSessionResponse>::read_text(std::string_view text) {
  CreateSessionResponse out;
  JsonTextReader r(text);
  // The field writes straight into out.id, so `out` must be declared before the table and outlive
  // the read.
  const TextField fields[] = {{"id", true, text_into(out.id)}};
  if (auto s = read_text_record(r, "CreateSessionResponse", fields); !s.ok()) return Err{s.error()};
  // Reading the record stops at its closing bracket; this step refuses trailing text, as in
  // {"id":"a"} x.
  if (auto s = r.end(); !s.ok()) return Err{s.error()};
  return out;
}

}  // namespace vr::messages
