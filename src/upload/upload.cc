/*
 * Sends a session's recordings one track after another and collects the storage keys. start_upload
 * reads the credentials once, then runs upload_track for each given path; that wraps run_attempts
 * in step events, and run_attempts reopens the file through open_session_recording, asks for a
 * target address and streams the file to it. Errors travel back as text, and start_upload
 * recognises a refused sign-in by the beginning of that text. One uploaded track is enough for
 * success, except when the tab is known to be silent, where the microphone must succeed first.
 */
#include "upload/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "auth/api_base.h"
#include "messages/json.h"
#include "mic/adapters/recording_artifact.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "upload/names.h"

namespace vr::upload {

namespace fs = std::filesystem;

namespace {

std::string os_error(int e) { return UniqueFd::os_error_text(e); }

void emit_step(ipc::EventEmitter& events, const messages::UploadStep& step) {
  (void)events.emit("upload-step", messages::to_json(step));
}

// Shared by both tracks of one start_upload call. The pointers are borrowed from that call's
// arguments, so a context must not outlive it; the token is fixed for all attempts.
struct TrackContext {
  const UploadArgs* args;
  std::string base;
  std::string token;
  const UploadSettings* settings;
  ipc::EventEmitter* events;

  // Leaves total_timeout as http::Options has it: a large file may take long, and a stalled one is
  // ended by the low-speed limit.
  http::Options options() const {
    http::Options o;
    o.allowed_schemes = auth::allowed_schemes_for(base);
    o.connect_timeout = settings->connect_timeout;
    o.low_speed_time = settings->low_speed_time;
    o.low_speed_bytes = settings->low_speed_bytes;
    return o;
  }
};

// Only an HTTP error status, from the presign or the PUT, leads to another attempt. A file that
// can't be opened, a request without a response or an unreadable presign reply ends the track at
// once. After three refusals the last one is returned.
Result<std::string> run_attempts(const TrackContext& ctx, const std::string& track, const std::string& path) {
  std::string last_failure;
  for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
    // Opened anew each time, so the checks and the length apply to the file as it is at this
    // attempt.
    auto fd = open_session_recording(track, path, ctx.args->session_id);
    if (!fd.ok()) return err("Failed to open file " + path + ": " + fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return err("Failed to read file metadata: " + os_error(errno));
    const uint64_t length = static_cast<uint64_t>(st.st_size);

    http::Request presign;
    presign.method = "POST";
    presign.url = ctx.base + "/api/upload/presign";
    presign.headers = {{"Authorization", "Bearer " + ctx.token}, {"Content-Type", "application/json"}};
    presign.body = messages::to_json(messages::PresignRequest{length, track, ctx.args->session_id});
    http::Response pr = http::perform(presign, ctx.options());
    if (!pr.got_response()) {
      return err("Presign request failed (attempt " + std::to_string(attempt) + "): " + pr.failure->text);
    }
    if (!pr.success()) {
      // start_upload matches the start of this text to detect a 401, so the two must change
      // together.
      last_failure = "Presign failed (HTTP " + http::status_text(pr.status) + "): " + (pr.failure ? "" : pr.body);
      continue;
    }
    if (pr.failure) return err("Failed to parse presign response: " + pr.failure->text);
    auto target = messages::JsonRead<messages::PresignResponse>::read_text(pr.body);
    if (!target.ok()) return err("Failed to parse presign response: error decoding response body");

    http::Request put;
    put.method = "PUT";
    put.url = target->url;
    put.headers = {{"Content-Type", std::string(messages::PresignRequest::kContentType)}};
    // The same length that was announced in the presign request.
    put.body_length = length;
    put.read_chunk = ctx.settings->read_chunk;
    // Starts at 0 for each attempt. The reader holds it by reference, so it must stay in scope
    // until perform returns.
    uint64_t offset = 0;
    const int file = fd->get();
    // Returns 0 at the end of the file and nullopt on a read error; an interrupted read is simply
    // repeated.
    put.reader = [file, &offset](char* buf, size_t size) -> std::optional<size_t> {
      for (;;) {
        ssize_t n = ::pread(file, buf, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        offset += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
      }
    };
    http::Response up = http::perform(put, ctx.options());
    if (!up.got_response()) {
      return err("PUT upload failed (attempt " + std::to_string(attempt) + "): " + up.failure->text);
    }
    // The key comes from the presign reply, so nothing in the PUT's own reply is needed beyond its
    // status.
    if (up.success()) return target->key;
    last_failure = "PUT failed (HTTP " + http::status_text(up.status) + ", attempt " + std::to_string(attempt) +
                   "): " + (up.failure ? "" : up.body);
  }
  return err(last_failure);
}

Result<std::string> upload_track(const TrackContext& ctx, const std::string& track, const std::string& path) {
  emit_step(*ctx.events, messages::UploadStep::uploading(track));
  auto key = run_attempts(ctx, track, path);
  if (!key.ok()) emit_step(*ctx.events, messages::UploadStep::failed(track, key.error()));
  return key;
}

bool plain_component(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

// Checks the path as text first, then the file itself. Any track other than "tab" is held to the
// microphone's folder and name pattern.
Result<UniqueFd> open_session_recording(const std::string& track, const std::string& path,
                                        const std::string& session_id) {
  const bool tab = track == "tab";
  auto folder = tab ? temp_dir() : mic::recordings_dir();
  if (!folder.ok()) return err(folder.error());
  // The folder as a plain path ("/tmp/x/" and "/tmp/x" are one folder).
  fs::path dir_path = *folder;
  while (dir_path.has_relative_path() && dir_path.filename().empty()) dir_path = dir_path.parent_path();
  const fs::path p(path);
  const std::string name = p.filename().string();
  const bool named = tab ? matches_tab_artifact_name(name, session_id) : matches_mic_artifact_name(name, session_id);
  // The folder may also be given resolved (the microphone's recording is reported by
  // its resolved path): a temporary folder below a linked one has two spellings. The
  // file is opened through the folder itself either way.
  bool in_folder = p.parent_path() == dir_path;
  if (!in_folder && p.is_absolute()) {
    std::error_code ec;
    // If the folder can't be resolved, for instance because it doesn't exist, the path counts as
    // outside it.
    const fs::path resolved = fs::canonical(dir_path, ec);
    in_folder = !ec && p.parent_path() == resolved;
  }
  if (p.is_relative() || !plain_component(p) || !in_folder || !named) {
    return err(std::string("refused: not a ") + (tab ? "system-audio" : "microphone") + " recording of session " +
               session_id + " in " + folder->string());
  }
  // The file is looked up and opened relative to this descriptor, so both steps use the same
  // directory even if its path is renamed meanwhile.
  UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return err(os_error(errno));
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err(os_error(errno));
  if (S_ISLNK(st.st_mode)) return err("refused: the recording is a link");
  if (!S_ISREG(st.st_mode)) return err("refused: the recording is not a regular file");
  // Without O_NONBLOCK, opening a FIFO put in the file's place would wait for a writer.
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err(os_error(errno));
  // The name may have been given to another file since fstatat, so the type is checked again on
  // what was really opened.
  if (::fstat(fd.get(), &st) != 0) return err(os_error(errno));
  if (!S_ISREG(st.st_mode)) return err("refused: the recording is not a regular file");
  return fd;
}

Result<messages::UploadResult> start_upload(const UploadArgs& args, const auth::CredentialStore& credentials,
                                            ipc::EventEmitter& events, const UploadSettings& settings) {
  auto creds = credentials.read_credentials();
  if (!creds.ok()) return err(creds.error());
  if (!*creds) return err("Not authenticated");
  TrackContext ctx{&args, auth::resolve_api_base(), (*creds)->token, &settings, &events};

  std::optional<std::string> tab_key, mic_key;
  // A track whose presign the service refused to the end for the sign-in itself.
  std::optional<std::string> refused;
  // A failure leaves the key empty and doesn't stop the other track; upload_track has already
  // emitted its failed step.
  auto send = [&](const char* track, const std::string& path, std::optional<std::string>& key) {
    auto sent = upload_track(ctx, track, path);
    if (sent.ok()) {
      key = *sent;
    } else if (sent.error().starts_with("Presign failed (HTTP 401 ")) {
      refused = sent.error();
    }
  };
  if (args.tab_known_silent && args.tab_path && !args.mic_path) {
    return err("A silent tutor track can't be uploaded without microphone audio");
  }
  // The microphone goes first because a silent tab is not accepted alone: if it fails, the tab
  // isn't sent. A tab failure afterwards still leaves a successful result with the microphone's
  // key.
  if (args.tab_known_silent && args.tab_path && args.mic_path) {
    auto mic = upload_track(ctx, "mic", *args.mic_path);
    if (!mic.ok()) return err("Mic audio upload failed: " + mic.error());
    mic_key = *mic;
    if (auto tab = upload_track(ctx, "tab", *args.tab_path); tab.ok()) tab_key = *tab;
  } else {
    if (args.tab_path) send("tab", *args.tab_path, tab_key);
    if (args.mic_path) send("mic", *args.mic_path, mic_key);
  }
  // A token the service no longer takes is named, so that the window asks for a
  // sign-in again instead of offering a retry that is refused the same way.
  if (!tab_key && !mic_key) return err(refused ? "Both uploads failed: " + *refused : "Both uploads failed");
  emit_step(events, messages::UploadStep::upload_complete(tab_key, mic_key));
  return messages::UploadResult{tab_key, mic_key};
}

}  // namespace vr::upload
