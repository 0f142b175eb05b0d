#pragma once
// start_upload: each given track is presigned by the service and PUT to the address
// it returns, up to three attempts per track, with "upload-step" events.
//
// Only this session's own recordings are sent: the system-audio path must name a
// regular file (not a link) directly in the temporary folder whose name matches the
// session's system-audio pattern, the microphone path one in the recordings folder
// matching its microphone pattern. Any other path fails that track before a request.
// Every request uses https (http too when the API base is http) and follows no
// redirect; a stalled connection is abandoned (connect timeout, low-speed abort).
#include <memory>
#include <optional>
#include <string>

#include "auth/credentials.h"
#include "messages/upload.h"
#include "platform/http/http.h"
#include "platform/fd.h"
#include "platform/ipc.h"
#include "platform/result.h"

namespace vr::upload {

struct UploadSettings {
  http::Millis connect_timeout{30'000};
  // Abort a transfer that moves fewer than low_speed_bytes per second for this long.
  http::Millis low_speed_time{60'000};
  long low_speed_bytes = 1;
  // The file is streamed in pieces of at most this size (one buffer; never the whole
  // file). 64 KiB moves a 90 MB track as fast as the curl tool; 4 KiB pieces take
  // twice as long and six times the CPU (bench_upload).
  size_t read_chunk = 64 * 1024;
};

struct UploadArgs {
  std::string session_id;
  std::optional<std::string> tab_path;
  std::optional<std::string> mic_path;
  bool tab_known_silent = false;
};

// Opens `path` for upload as track `track` ("tab" or "mic") of `session_id`, or
// says why it is refused or cannot be opened.
Result<UniqueFd> open_session_recording(const std::string& track, const std::string& path,
                                        const std::string& session_id);

// Blocking; emits its events on `events`.
Result<messages::UploadResult> start_upload(const UploadArgs& args, const auth::CredentialStore& credentials,
                                            ipc::EventEmitter& events, const UploadSettings& settings);

}  // namespace vr::upload
