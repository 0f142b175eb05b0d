/*
 * Creates a recording file and keeps responsibility for it assigned at each step. A place for a
 * cleanup record is reserved before the file exists; once it exists, the reservation is armed and
 * a guard holds the file, folder and handle until the encoder pipeline takes over. Failures after
 * that go through an identity check that ends with the file gone or with a record handed back. The
 * slot's state, guarded by a mutex, tells waiting threads whether creation got as far as a file.
 */
#include "mic/adapters/recording_artifact.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "mic/adapters/artifact_cleanup.h"
#include "mic/adapters/artifact_identity.h"
#include "mic/adapters/path_prefix.h"
#include "platform/fatal.h"
#include "platform/paths.h"

namespace vr::mic {

namespace fs = std::filesystem;

Result<fs::path> recordings_dir() {
  auto tmp = temp_dir();
  if (!tmp) return err(tmp.error());
  return *tmp / kRecordingsFolderName;
}

// Without '/' and '.', the id plus ".webm" stays a single name inside the folder: "a-1" passes,
// "../a" does not.
bool is_valid_recording_id(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// --- CleanupSlot ---

CleanupSlot::State CleanupSlot::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The state is read under the lock held when the wait ends, so a released slot that another thread
// has already consumed comes back as kConsumed.
CleanupSlot::State CleanupSlot::wait_while_reserved() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ != State::kReserved; });
  return state_;
}

// Test and change happen under one lock, so of several callers that see a released slot just one
// gets true.
bool CleanupSlot::consume_released() {
  std::lock_guard lock(mu_);
  if (state_ != State::kReleased) return false;
  state_ = State::kConsumed;
  cv_.notify_all();
  return true;
}

// The first move out of reserved wins. A release that comes after arming therefore changes
// nothing, and the slot stays armed.
void CleanupSlot::move_from_reserved(State to) {
  std::lock_guard lock(mu_);
  if (state_ != State::kReserved) return;
  state_ = to;
  cv_.notify_all();
}

std::shared_ptr<CleanupSlot> reserve_cleanup_slot() { return std::make_shared<CleanupSlot>(); }

void arm_cleanup_slot(std::shared_ptr<CleanupSlot> slot) {
  if (slot) slot->move_from_reserved(CleanupSlot::State::kArmed);
}

void release_cleanup_reservation(CleanupSlot& slot) { slot.move_from_reserved(CleanupSlot::State::kReleased); }

// The handle is reset after use, so a second call with the same handle hits the fatal check.
RetainedArtifactId expect_cleanup_slot(std::unique_ptr<CleanupHandBack>& handle,
                                       std::unique_ptr<ArtifactCleanupRecord> record) {
  if (!handle) fatal("cleanup slot present");
  RetainedArtifactId id = handle->hand_back(std::move(record));
  handle.reset();
  return id;
}

// --- the cleanup record ---

PinnedCleanupRecord::PinnedCleanupRecord(PinnedDir dir, UniqueFd file, std::string name,
                                         std::optional<std::string> fingerprint, std::optional<fs::path> full_path)
    : dir_(std::move(dir)),
      file_(std::move(file)),
      name_(std::move(name)),
      fingerprint_(std::move(fingerprint)),
      full_path_(std::move(full_path)) {}

fs::path PinnedCleanupRecord::file_path() const { return full_path_ ? *full_path_ : dir_.path / name_; }

// This looks at the name alone: a different file that has taken it also counts as resolving.
bool PinnedCleanupRecord::still_resolves() const { return open_child_nofollow(dir_, name_).fd.valid(); }

// Without a fingerprint there is nothing to compare, so the retry refuses to delete. A mismatch or
// failed check also gives false and leaves the file alone, while an absent file already counts as
// done.
bool PinnedCleanupRecord::retry_delete() {
  if (!fingerprint_) return false;
  ChildCheck check = fingerprint_child(dir_, name_, *fingerprint_);
  switch (check.kind) {
    case ChildCheck::Kind::kAbsent: return true;
    case ChildCheck::Kind::kMatch: {
      int e = remove_child(dir_, name_);
      if (e != 0 && e != ENOENT) return false;
      return !still_resolves();
    }
    case ChildCheck::Kind::kMismatch:
    case ChildCheck::Kind::kError: return false;
  }
  return false;
}

CleanupError identity_checked_cleanup(std::unique_ptr<CleanupHandBack>& handle, const std::string& reason,
                                      PinnedDir dir, const std::string& name,
                                      const std::optional<std::string>& fingerprint,
                                      const std::optional<fs::path>& full_path) {
  // Moves the pinned folder into the record and uses up the handle, so it can run just once; each
  // branch that calls it returns at once.
  auto hand_back = [&](std::string text) {
    auto record = std::make_unique<PinnedCleanupRecord>(std::move(dir), UniqueFd(), name, fingerprint, full_path);
    return CleanupError{std::move(text), expect_cleanup_slot(handle, std::move(record))};
  };
  if (!fingerprint) return hand_back(reason + "; no strong identity — retained without unlink");
  ChildCheck check = fingerprint_child(dir, name, *fingerprint);
  switch (check.kind) {
    case ChildCheck::Kind::kError: return hand_back(reason + "; identity check failed: " + check.text);
    // Nothing is left to track, so the reserved place is given back and the error carries the bare
    // reason.
    case ChildCheck::Kind::kAbsent: handle.reset(); return CleanupError{reason, std::nullopt};
    case ChildCheck::Kind::kMismatch:
      return hand_back(reason + "; a DIFFERENT file occupies the name (" + check.text +
                       ") — NOT removed (external victim survives)");
    case ChildCheck::Kind::kMatch: break;
  }
  int e = remove_child(dir, name);
  if (e != 0 && e != ENOENT) return hand_back(reason + "; identity-checked unlink failed: " + UniqueFd::os_error_text(e));
  handle.reset();
  return CleanupError{reason, std::nullopt};
}

std::string with_retained(const CleanupError& e) {
  if (!e.retained) return e.text;
  return e.text + " [transferred to the bounded quarantine ledger, retained id " + e.retained->debug_text() + "]";
}

namespace {

// What creation holds between creating the file and handing it over. Released without
// being handed over, it cleans up after itself.
class CreatedArtifactGuard {
 public:
  CreatedArtifactGuard(std::unique_ptr<CleanupHandBack> handle, UniqueFd file, PinnedDir dir, std::string name,
                       std::string fingerprint)
      : handle_(std::move(handle)),
        file_(std::move(file)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        fingerprint_(std::move(fingerprint)) {}
  // Not copyable, and so not movable either: exactly one guard answers for a created file.
  CreatedArtifactGuard(const CreatedArtifactGuard&) = delete;
  CreatedArtifactGuard& operator=(const CreatedArtifactGuard&) = delete;

  // Covers exits that reached neither fail() nor succeed(). A destructor can't return the error,
  // so a retained record is reported on stderr.
  ~CreatedArtifactGuard() {
    if (handed_over_) return;
    CleanupError e = fail("created artifact dropped un-handed-off");
    if (e.retained) std::fprintf(stderr, "[artifact-cleanup] %s\n", e.text.c_str());
  }

  void set_canonical_path(fs::path p) { canonical_ = std::move(p); }
  // Gives up the descriptor but not the responsibility: the guard can still clean up by name and
  // fingerprint if the pipeline fails to start.
  UniqueFd take_file() { return std::move(file_); }

  // Hands over by cleaning up: closes the file, then the identity-checked cleanup.
  CleanupError fail(const std::string& reason) {
    // Set first, so that the destructor doesn't run the cleanup a second time on moved-out
    // members.
    handed_over_ = true;
    file_.reset();
    return identity_checked_cleanup(handle_, reason, std::move(dir_), name_, fingerprint_, canonical_);
  }

  // Hands over to the pipeline: the hand-back handle is released unused and the
  // folder closed.
  void succeed() {
    handed_over_ = true;
    handle_.reset();
    dir_.fd.reset();
  }

 private:
  bool handed_over_ = false;
  std::unique_ptr<CleanupHandBack> handle_;
  UniqueFd file_;
  PinnedDir dir_;
  std::string name_;
  std::string fingerprint_;
  std::optional<fs::path> canonical_;
};

// Creates the missing folders of `dir`, each 0700.
Status create_dir_all(const fs::path& dir) {
  fs::path so_far;
  for (const fs::path& part : dir) {
    so_far /= part;
    // Each prefix is tried in turn: "a/b" makes "a", then "a/b". EEXIST is accepted, and a folder
    // that was already there keeps its mode.
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) {
      return err("create recording dir '" + dir.string() + "': " + UniqueFd::os_error_text(errno));
    }
  }
  return {};
}

}  // namespace

Result<RecordingArtifact> create_recording_artifact(CleanupHandBackSlot& hand_back, CleanupReservation reservation,
                                                    const encoder::EncoderConfig& config,
                                                    const std::string& recording_id, ThreadSpawner& spawner) {
  // Checked again in the call below, which can also be entered directly; here a bad config or id
  // is reported before the temporary folder is looked up.
  if (Status s = encoder::validate_encoder_config(config); !s) return err(s.error());
  if (!is_valid_recording_id(recording_id)) return err("invalid recording id '" + recording_id + "'");
  auto folder = recordings_dir();
  if (!folder) return err(folder.error());
  return create_recording_artifact_in(*folder, hand_back, std::move(reservation), config, recording_id, spawner);
}

Result<RecordingArtifact> create_recording_artifact_in(const fs::path& folder, CleanupHandBackSlot& hand_back,
                                                       CleanupReservation reservation,
                                                       const encoder::EncoderConfig& config,
                                                       const std::string& recording_id, ThreadSpawner& spawner) {
  // Steps up to the file's creation: any failure releases the reservation (its
  // destructor) and leaves nothing on disk.
  if (Status s = encoder::validate_encoder_config(config); !s) return err(s.error());
  if (!is_valid_recording_id(recording_id)) return err("invalid recording id '" + recording_id + "'");
  if (Status s = create_dir_all(folder); !s) return err(s.error());
  auto pinned = pin_recording_dir(folder);
  if (!pinned) return err(pinned.error());
  const std::string name = recording_id + ".webm";
  // Must come before the file is created. Reserved later, a refusal could leave a file on disk
  // with no place for its record.
  std::unique_ptr<CleanupHandBack> handle = hand_back.reserve();
  if (!handle) return err("bounded cleanup ledger cannot guarantee a slot — artifact NOT created");
  // Creation is exclusive, so an existing file of that name makes it fail instead of being reused.
  ChildOpen created = create_child_exclusive(*pinned, name);
  if (!created.fd) {
    return err("create child '" + name + "': " + UniqueFd::os_error_text(created.os_error));
  }
  // From here a file exists. Arming ends this share, so a later error return no longer marks the
  // slot as released.
  reservation.arm();

  std::optional<std::string> fingerprint = read_fingerprint(created.fd.get());
  if (!fingerprint) {
    // With no fingerprint a later check could not recognise the file by name, so the record keeps
    // the open descriptor. No full path is known yet; the record falls back to folder plus name.
    auto record = std::make_unique<PinnedCleanupRecord>(std::move(*pinned), std::move(created.fd), name,
                                                        std::nullopt, std::nullopt);
    RetainedArtifactId id = expect_cleanup_slot(handle, std::move(record));
    return err(with_retained(
        CleanupError{"could not capture a strong file identity — not unlinked by name", id}));
  }

  // Takes over the handle, descriptor and pinned folder; the locals are moved from, and every
  // failure below must go through the guard.
  CreatedArtifactGuard guard(std::move(handle), std::move(created.fd), std::move(*pinned), name, *fingerprint);

  std::error_code ec;
  fs::path canonical = fs::canonical(folder / name, ec);
  if (ec) return err(with_retained(guard.fail("canonicalize failed: " + UniqueFd::os_error_text(ec.value()))));
  guard.set_canonical_path(canonical);
  fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) canonical_folder = folder;
  // Compared by components, not characters: with folder "/t/r", "/t/r/a.webm" passes and
  // "/t/r2/a.webm" fails. If the folder can't be canonicalized, the path as given is used.
  if (!starts_with_components(canonical, canonical_folder)) {
    return err(with_retained(guard.fail("canonical artifact '" + canonical.string() + "' escaped the recording dir")));
  }

  auto pipeline = encoder::spawn_encoder_pipeline(config, guard.take_file(), canonical, spawner);
  if (!pipeline) return err(with_retained(guard.fail("encoder pipeline setup failed: " + pipeline.error())));
  // Called once the pipeline has started; without it the guard's destructor would try to remove
  // the file being recorded.
  guard.succeed();
  return RecordingArtifact{std::move(*pipeline), encoder::ArtifactIdentity{canonical, encoder::ArtifactFingerprint{*fingerprint}}};
}

}  // namespace vr::mic
