/*
 * Turns the outcome of two track uploads into one session registration. create_session packs the
 * tab and mic arguments into TrackMetrics, and validate_recording_metadata either rejects them or
 * yields the duration that goes into the request. Metadata and credentials are checked before the
 * first event, so a refusal there emits nothing and sends nothing. A request that fails later is
 * reported through the returned error alone, without a step event of its own.
 */
#include "upload/session.h"

#include <algorithm>
#include <cmath>

#include "auth/api_base.h"
#include "messages/session.h"
#include "messages/upload.h"
#include "platform/utf8.h"

namespace vr::upload {

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// True when the text holds nothing but Unicode white space.
bool blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8_sequence_length(text, i);
    // A zero length counts as text that isn't blank. Returning here also keeps the loop from
    // standing still, since i would not advance.
    if (len == 0) return false;
    uint32_t cp = static_cast<unsigned char>(text[i]);
    if (len > 1) {
      // Strips the length marker from the lead byte. For C2 A0, len is 2 and the mask 0x1F, so
      // 0xC2 leaves 0x02; shifting by six and adding 0x20 gives 0xA0, a no-break space.
      cp &= 0x7F >> len;
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

Err invalid(const std::string& inner) { return err("Invalid recording metadata: " + inner); }

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

Result<uint64_t> validate_recording_metadata(const std::vector<TrackMetrics>& tracks) {
  std::optional<double> longest;
  for (const auto& t : tracks) {
    // A track is all or nothing: without a key it may have no duration, no bytes and no
    // participation, and is then skipped; with a key it needs all three.
    if (!t.upload_key) {
      if (t.duration || t.bytes || t.participating) {
        return invalid(t.name + " upload key, metrics, and participation are inconsistent");
      }
      continue;
    }
    if (!t.duration || !t.bytes || !t.participating) {
      return invalid(t.name + " upload key, metrics, and participation are inconsistent");
    }
    if (blank(*t.upload_key)) return invalid(t.name + " upload key is empty");
    const double d = *t.duration;
    // The finite test catches NaN, for which both comparisons would be false.
    if (!std::isfinite(d) || d <= 0 || d > messages::kMaxRecordingSeconds) {
      return invalid(t.name + " duration is outside the supported recording range");
    }
    if (*t.bytes < 1 || *t.bytes > messages::kMaxArtifactBytes) {
      return invalid(t.name + " bytes are outside the supported artifact range");
    }
    longest = std::max(longest.value_or(0.0), d);
  }
  if (!longest) return invalid("at least one uploaded track is required");
  // A length under half a second is accepted above and rounds to 0 here.
  return static_cast<uint64_t>(std::round(*longest));
}

Result<std::string> create_session(const CreateSessionArgs& args, const auth::CredentialStore& credentials,
                                   ipc::EventEmitter& events, const SessionSettings& settings) {
  // The order decides which error is reported when both tracks are wrong: tab comes first.
  const std::vector<TrackMetrics> tracks = {
      {"tab", args.tab_r2_key, args.tab_duration_secs, args.tab_bytes, contains(args.participating_streams, "tab")},
      {"mic", args.mic_r2_key, args.mic_duration_secs, args.mic_bytes, contains(args.participating_streams, "mic")},
  };
  auto duration = validate_recording_metadata(tracks);
  if (!duration.ok()) return err(duration.error());
  auto creds = credentials.read_credentials();
  if (!creds.ok()) return err(creds.error());
  // Reading can succeed and still find no stored credentials, which is a different error from a
  // failed read.
  if (!*creds) return err("Not authenticated");
  const std::string base = auth::resolve_api_base();
  (void)events.emit("upload-step", messages::to_json(messages::UploadStep::creating_session()));

  messages::CreateSessionRequest body;
  body.started_at = args.started_at;
  body.tab_audio_r2_key = args.tab_r2_key;
  body.mic_audio_r2_key = args.mic_r2_key;
  body.target_language = args.target_language;
  body.tutor_name = args.tutor_name;
  body.session_title = args.session_title;
  // The body is filled once, before the loop, so both attempts carry the same attempt id.
  body.recording_attempt_id = args.session_id;
  body.duration_seconds = *duration;
  body.language_check_mode = std::string(messages::CreateSessionRequest::kDesktopConfirmation);
  body.recorder_metadata =
      messages::build_recorder_metadata(args.participating_streams, args.tab_duration_secs, args.tab_bytes,
                                        args.mic_duration_secs, args.mic_bytes, args.system_audio);

  http::Options opts;
  opts.allowed_schemes = auth::allowed_schemes_for(base);
  opts.connect_timeout = settings.connect_timeout;
  opts.total_timeout = settings.total_timeout;
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/sessions";
  req.headers = {{"Authorization", "Bearer " + (*creds)->token}, {"Content-Type", "application/json"}};

  constexpr uint32_t kAttempts = 2;
  for (uint32_t attempt = 1; attempt <= kAttempts; ++attempt) {
    req.body = messages::to_json(body);
    http::Response resp = http::perform(req, opts);
    const bool last = attempt == kAttempts;
    const std::string timed_out = "Session creation request timed out after " + std::to_string(attempt) + " attempts";
    if (!resp.got_response()) {
      // Without a response the second attempt follows at once, with no pause.
      if (!last) continue;
      if (resp.failure->kind == http::FailureKind::kTimeout) return err(timed_out);
      return err("Session creation request failed: " + resp.failure->text);
    }
    if (resp.success()) {
      // A success status alone isn't enough: with a failure beside it or a body that doesn't parse
      // there is no id to return, so the request is repeated while an attempt is left.
      if (!resp.failure) {
        auto parsed = messages::JsonRead<messages::CreateSessionResponse>::read_text(resp.body);
        if (parsed.ok()) {
          (void)events.emit("upload-step", messages::to_json(messages::UploadStep::done(parsed->id)));
          return parsed->id;
        }
      }
      if (!last) continue;
      if (resp.failure && resp.failure->kind == http::FailureKind::kTimeout) return err(timed_out);
      return err("Failed to parse session response: " +
                 (resp.failure ? resp.failure->text : std::string("error decoding response body")));
    }
    const int s = resp.status;
    // Other statuses, such as 401, end the call on the first attempt. On the last attempt these
    // five also fall through to the error below.
    if (!last && (s == 408 || s == 500 || s == 502 || s == 503 || s == 504)) continue;
    return err("Session creation failed (HTTP " + http::status_text(s) + "): " + (resp.failure ? "" : resp.body));
  }
  return err("Session creation request failed");  // not reached
}

}  // namespace vr::upload
