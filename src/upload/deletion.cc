/*
 * Deletes a session's recordings in stages and reports success only when a last listing finds
 * none. The microphone authority is asked first which recordings it will delete itself; the
 * remaining matches are unlinked here, and a first check confirms they are gone. The code then
 * polls the authority until each scheduled deletion is settled, and lists both folders again with
 * nothing left out. Listings and unlinks run as blocking jobs on the runtime, awaited one after
 * another, and the first error ends the whole sequence.
 */
#include "upload/deletion.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/session_id.h"
#include "mic/adapters/recording_artifact.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "upload/names.h"

namespace vr::upload {

namespace fs = std::filesystem;

namespace {

using Paths = std::vector<fs::path>;
using Predicate = bool (*)(std::string_view, std::string_view);

// Display form of a path: ill-formed UTF-8 replaced.
std::string shown(const fs::path& p) {
  const std::string& s = p.native();
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    // Length 0 marks an ill-formed byte: it becomes U+FFFD and the scan moves on by one, so the
    // bytes 61 FF 62 are shown as "a", the replacement character and "b".
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

rt::Task<Result<Paths>> list_async(rt::Runtime& runtime, fs::path folder, std::string session_id, Predicate pred) {
  // A named awaitable: GCC 12 destroys a temporary one (and its closure) twice.
  auto job = runtime.spawn_blocking(
      [folder, session_id, pred] { return list_session_artifacts(folder, session_id, pred); });
  auto r = co_await job;
  // A failed job gets a message of its own here; an error from the listing itself passes through
  // unchanged below.
  if (!r.ok()) {
    co_return err("Failed to enumerate session artifacts in " + shown(folder) + ": background task failed");
  }
  co_return std::move(*r);
}

void drop_names(Paths& paths, const std::vector<std::string>& names) {
  std::erase_if(paths, [&](const fs::path& p) {
    return std::find(names.begin(), names.end(), p.filename().string()) != names.end();
  });
}

}  // namespace

Result<Paths> list_session_artifacts(const fs::path& folder, const std::string& session_id, Predicate matches) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // A folder that does not exist holds no artifacts, so this is an empty success and not an
    // error.
    if (errno == ENOENT) return Paths{};
    return err("Failed to enumerate session artifacts in " + shown(folder) + ": " + UniqueFd::os_error_text(errno));
  }
  Paths out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int e2 = errno;
      ::closedir(dir);
      if (e2 != 0) {
        return err("Failed to enumerate session artifacts in " + shown(folder) + ": " + UniqueFd::os_error_text(e2));
      }
      return out;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) continue;
    if (matches(name, session_id)) out.push_back(folder / std::string(name));
  }
}

rt::Task<Status> delete_session_files(rt::Runtime& runtime, mic::MicDeletionAuthority& authority,
                                      std::string session_id, DeletionSettings settings) {
  if (Status v = lib::validate_session_id(session_id); !v.ok()) co_return v;
  // Scheduling comes before any listing, because its answer decides which files the by-name pass
  // must leave alone. If it fails, nothing has been unlinked here.
  auto scheduled = authority.schedule_deletion(session_id);
  if (!scheduled.ok()) co_return err(scheduled.error());
  // The files the lifecycle deletes itself.
  std::vector<std::string> authority_files;
  // A recording with the capture request id "abc" is left out under the name "abc.webm".
  for (const auto& s : *scheduled) authority_files.push_back(s.capture_request_id + ".webm");

  auto temp = temp_dir();
  if (!temp.ok()) co_return err(temp.error());
  const fs::path recordings = *temp / mic::kRecordingsFolderName;

  // By-name pass.
  auto tabs = co_await list_async(runtime, *temp, session_id, matches_tab_artifact_name);
  if (!tabs.ok()) co_return err(tabs.error());
  auto mics = co_await list_async(runtime, recordings, session_id, matches_mic_artifact_name);
  if (!mics.ok()) co_return err(mics.error());
  // Without this the loop below would unlink files whose deletion the authority has taken over.
  drop_names(*mics, authority_files);
  Paths order = *tabs;
  order.insert(order.end(), mics->begin(), mics->end());
  for (const fs::path& p : order) {
    auto job = runtime.spawn_blocking([p]() -> Status {
      // A file that vanished between listing and unlink counts as removed.
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) return err(UniqueFd::os_error_text(errno));
      return {};
    });
    auto removed = co_await job;
    if (!removed.ok()) co_return err("Failed to remove session artifact " + shown(p) + ": background task failed");
    if (!removed->ok()) co_return err("Failed to remove session artifact " + shown(p) + ": " + removed->error());
  }

  // First check, without the file the lifecycle deletes itself.
  tabs = co_await list_async(runtime, *temp, session_id, matches_tab_artifact_name);
  if (!tabs.ok()) co_return err(tabs.error());
  mics = co_await list_async(runtime, recordings, session_id, matches_mic_artifact_name);
  if (!mics.ok()) co_return err(mics.error());
  // The authority may not have finished with its files yet, so finding them now is no failure.
  drop_names(*mics, authority_files);
  if (!tabs->empty()) co_return err("Session artifact remains after cleanup: " + shown(tabs->front()));
  if (!mics->empty()) co_return err("Session artifact remains after cleanup: " + shown(mics->front()));

  // The microphone lifecycle's confirmation, for every recording it took over.
  std::vector<const mic::ScheduledMicDeletion*> waiting;
  // These pointers refer into `*scheduled`, which must stay unchanged until the wait is over.
  for (const auto& s : *scheduled) waiting.push_back(&s);
  for (uint32_t read = 1; !waiting.empty(); ++read) {
    // With 20 reads and a 300 ms interval, the sleeps come before reads 2 to 20, so the wait lasts
    // about 19 x 300 = 5700 ms before read 21 gives the timeout. With nothing scheduled the loop
    // is skipped.
    if (read > settings.authority_reads) co_return err(mic::kAuthorityTimedOut);
    if (read > 1) co_await runtime.sleep(settings.authority_interval);
    for (auto it = waiting.begin(); it != waiting.end();) {
      switch (mic::deletion_authority_verdict(*(*it)->resolution)) {
        case mic::AuthorityVerdict::kUnsettled:
          ++it;
          break;
        case mic::AuthorityVerdict::kVerified:
          // erase returns the next entry, so only the unsettled case advances the iterator itself.
          it = waiting.erase(it);
          break;
        case mic::AuthorityVerdict::kRefused:
          // One refusal fails the command at once, even while other recordings are still waiting.
          co_return err(mic::kAuthorityNotVerified);
      }
    }
  }

  // Final check, those files included.
  tabs = co_await list_async(runtime, *temp, session_id, matches_tab_artifact_name);
  if (!tabs.ok()) co_return err(tabs.error());
  if (!tabs->empty()) co_return err("Session artifact remains after cleanup: " + shown(tabs->front()));
  mics = co_await list_async(runtime, recordings, session_id, matches_mic_artifact_name);
  if (!mics.ok()) co_return err(mics.error());
  // `authority_files` is not dropped this time: a verified recording that is still on disk makes
  // the command fail.
  if (!mics->empty()) co_return err("Session artifact remains after cleanup: " + shown(mics->front()));
  co_return Status{};
}

}  // namespace vr::upload
