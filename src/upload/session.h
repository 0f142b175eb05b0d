#pragma once
// create_session: checks the tracks' metadata, registers the session with the service
// (POST {base}/api/sessions, a second attempt after a transient failure) and returns
// the service's id, with "creating_session" and "done" steps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "messages/json.h"
#include "platform/http/http.h"
#include "platform/ipc.h"
#include "platform/result.h"

namespace vr::upload {

struct SessionSettings {
  http::Millis connect_timeout{5'000};
  http::Millis total_timeout{15'000};  // per request: connect, send, the whole response
};

struct CreateSessionArgs {
  std::string session_id;
  std::string started_at;
  std::optional<std::string> tab_r2_key;
  std::optional<std::string> mic_r2_key;
  std::string target_language;
  std::optional<std::string> tutor_name;
  std::optional<std::string> session_title;
  std::vector<std::string> participating_streams;
  std::optional<double> tab_duration_secs;
  std::optional<uint64_t> tab_bytes;
  std::optional<double> mic_duration_secs;
  std::optional<uint64_t> mic_bytes;
  std::optional<messages::Json> system_audio;
};

struct TrackMetrics {
  std::string name;
  std::optional<std::string> upload_key;
  std::optional<double> duration;
  std::optional<uint64_t> bytes;
  bool participating = false;
};

// The longest uploaded duration rounded to whole seconds (halves away from zero), or
// "Invalid recording metadata: {}" naming the first track that fails.
Result<uint64_t> validate_recording_metadata(const std::vector<TrackMetrics>& tracks);

// Blocking; emits its events on `events`.
Result<std::string> create_session(const CreateSessionArgs& args, const auth::CredentialStore& credentials,
                                   ipc::EventEmitter& events, const SessionSettings& settings);

}  // namespace vr::upload
