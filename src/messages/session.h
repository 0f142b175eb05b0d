#pragma once
// Shapes of session creation: the request body, the recorder metadata it carries, the
// validated copy of the front end's system-audio summary, and the response.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/json.h"

namespace vr::messages {

// A validated, normalised copy of the system-audio summary. Written with its members
// in name order.
struct SystemAudioMetadata {
  std::optional<uint64_t> bytes;         // only when uploadable
  std::string compatibility;             // "none" or "macosLegacyF1"
  std::string disposition;               // one of the five terminal dispositions
  std::optional<double> duration_secs;   // only when uploadable
  std::optional<bool> first_packet_observed;
  std::optional<std::string> loss_reason;  // one of the twelve loss reasons
  bool uploadable = false;
  bool operator==(const SystemAudioMetadata&) const = default;
};

// Recorder and track description, written with its members in name order.
struct RecorderMetadata {
  static constexpr std::string_view kAppVersion = "2.4.10";
  static constexpr std::string_view kOs = "windows";

  std::string app_version{kAppVersion};
  std::optional<uint64_t> mic_bytes;
  std::optional<double> mic_duration_secs;  // null when absent or not finite
  std::string os{kOs};
  std::vector<std::string> participating_streams;
  std::optional<SystemAudioMetadata> system_audio;  // left out when absent
  std::optional<uint64_t> tab_bytes;
  std::optional<double> tab_duration_secs;  // null when absent or not finite
  bool operator==(const RecorderMetadata&) const = default;
};

// The body of POST {base}/api/sessions, written in this member order (not sorted).
struct CreateSessionRequest {
  static constexpr std::string_view kDesktopConfirmation = "desktop_confirmation";

  std::string started_at;
  std::optional<std::string> tab_audio_r2_key;
  std::optional<std::string> mic_audio_r2_key;
  std::string target_language;
  std::optional<std::string> tutor_name;
  std::optional<std::string> session_title;
  std::string session_type = "tutor";
  std::string recording_source = "desktop_app";
  std::string recording_attempt_id;
  uint64_t duration_seconds = 0;
  std::optional<std::string> language_check_mode;  // left out when not set
  RecorderMetadata recorder_metadata;
  bool operator==(const CreateSessionRequest&) const = default;
};

// The body of a successful session-creation response: {"id": string} or ["id"].
struct CreateSessionResponse {
  std::string id;
  bool operator==(const CreateSessionResponse&) const = default;
};

// The largest recording, in seconds and bytes, that counts as uploadable.
inline constexpr double kMaxRecordingSeconds = 10800.0;
inline constexpr uint64_t kMaxArtifactBytes = 134217728;

// Recorder metadata for one session. A duration is kept only when finite; the summary
// (any JSON value; null counts as absent) becomes `systemAudio` when it passes the
// structure checks of build_system_audio_metadata.
RecorderMetadata build_recorder_metadata(std::vector<std::string> participating_streams,
                                         std::optional<double> tab_duration_secs,
                                         std::optional<uint64_t> tab_bytes,
                                         std::optional<double> mic_duration_secs,
                                         std::optional<uint64_t> mic_bytes,
                                         std::optional<Json> system_audio_summary);

// Validates the front end's system-audio summary and recomputes `uploadable`; nothing
// when the summary is not an object or fails a structure check.
std::optional<SystemAudioMetadata> build_system_audio_metadata(const Json& summary);

void write_json(JsonWriter& w, const SystemAudioMetadata& v);
void write_json(JsonWriter& w, const RecorderMetadata& v);
void write_json(JsonWriter& w, const CreateSessionRequest& v);

template <>
struct JsonRead<CreateSessionResponse> {
  static Result<CreateSessionResponse> read(const Json& v);
  static Result<CreateSessionResponse> read_text(std::string_view text);
};

}  // namespace vr::messages
