/*
 * Builds the shared audio state and implements the process-lifetime lock that admission depends
 * on. At start-up a folder is chosen, the lock file is opened there and one attempt is made; the
 * outcome is stored in the lock object instead of failing start-up. Later attempts go through the
 * same function, which repeats a held lock or a stored error without a system call and asks the OS
 * again only after contention. OS errors are turned into a text, a kind name and a code where they
 * occur, so they can be reported much later.
 */
#include "audio/audio_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/paths.h"

namespace vr::audio {

// Several codes share a name: EACCES and EPERM both mean refused access, and ENOLCK joins ENOMEM
// because it reports that the kernel has no room for another lock. Unlisted codes become "Other".
std::string io_error_kind_name(int e) {
  switch (e) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EWOULDBLOCK:
      return "WouldBlock";
    case ETIMEDOUT:
      return "TimedOut";
    case EEXIST:
      return "AlreadyExists";
    case EINTR:
      return "Interrupted";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ELOOP:
      return "FilesystemLoop";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case EINVAL:
      return "InvalidInput";
    case ENOLCK:
    case ENOMEM:
      return "OutOfMemory";
    default:
      return "Other";
  }
}

// Takes the code as an argument so that text, kind and number describe the same error even if a
// later call changes errno.
LockIoFailure lock_io_failure(int e) { return {UniqueFd::os_error_text(e), io_error_kind_name(e), e}; }

std::variant<UniqueFd, LockIoFailure> FlockPrimitive::open(const std::filesystem::path& path) {
  int fd;
  do {
    // O_CLOEXEC matters for the lock itself: an flock belongs to the open file description, so a
    // launched program that inherited the descriptor could keep the lock held after this process
    // exits. With O_NOFOLLOW, a symbolic link at the final name fails with ELOOP.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lock_io_failure(errno);
  return UniqueFd(fd);
}

LockPrimitive::TryResult FlockPrimitive::try_lock(const UniqueFd& file) {
  int rc;
  do {
    rc = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {Try::kAcquired, {}};
  // Another holder is an ordinary answer, not a failure, so it carries no error details.
  if (errno == EWOULDBLOCK) return {Try::kWouldBlock, {}};
  return {Try::kFailed, lock_io_failure(errno)};
}

std::shared_ptr<LockPrimitive> system_lock_primitive() {
  // One instance serves the whole process; it has no state of its own, so sharing it between
  // threads needs no locking.
  static const std::shared_ptr<LockPrimitive> primitive = std::make_shared<FlockPrimitive>();
  return primitive;
}

std::string_view registry_state_name(RegistryState state) {
  switch (state) {
    case RegistryState::kEmpty:
      return "Empty";
    case RegistryState::kStarting:
      return "Starting";
    case RegistryState::kLive:
      return "Live";
    case RegistryState::kClosing:
      return "Closing";
  }
  return "Empty";
}

// When temp_dir() refuses, this inspects the parent folder just to classify the refusal; it does
// not pick a substitute folder. An empty TMPDIR counts as unset and gives /tmp.
LockFolder private_lock_folder() {
  auto folder = temp_dir();
  if (folder.ok()) return *folder;
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  struct stat st {};
  LockIoFailure failure;
  // lstat looks at the name itself, so a symbolic link is seen as a link. The next test lets links
  // through and reports ENOTDIR for anything else that is not a directory.
  if (::lstat(base.c_str(), &st) != 0) {
    failure = lock_io_failure(errno);
  } else if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    failure = lock_io_failure(ENOTDIR);
  } else {
    // The base folder is readable here, so no system call failed and the code stays empty.
    failure.kind = "PermissionDenied";
  }
  // Replaces the text of the lstat error with the original refusal, while kind and code stay as
  // classified above.
  failure.text = folder.error();
  return failure;
}

// Always returns a usable object. Each failure is put in last_error, and later attempts then
// return it unchanged.
ProcessLifetimeLock open_process_lifetime_lock(const LockFolder& folder, std::shared_ptr<LockPrimitive> primitive) {
  ProcessLifetimeLock lock;
  lock.primitive = std::move(primitive);
  if (const auto* refused = std::get_if<LockIoFailure>(&folder)) {
    // No folder we may use: nothing is opened anywhere else instead.
    lock.path = kProcessLockFileName;
    lock.last_error = LockAttemptError{refused->kind, refused->code,
                                       "could not open process lifetime lock '" + lock.path.string() +
                                           "': " + refused->text,
                                       LockOutcome::kOpenError};
    return lock;
  }
  lock.path = std::get<std::filesystem::path>(folder) / kProcessLockFileName;
  auto opened = lock.primitive->open(lock.path);
  if (auto* failure = std::get_if<LockIoFailure>(&opened)) {
    lock.last_error = LockAttemptError{failure->kind, failure->code,
                                       "could not open process lifetime lock '" + lock.path.string() +
                                           "': " + failure->text,
                                       LockOutcome::kOpenError};
    return lock;
  }
  lock.file = std::move(std::get<UniqueFd>(opened));
  LockAttemptResult first = try_acquire_process_lifetime_lock(lock);
  // Contention has no error and so is not stored. If a predecessor holds the file now and exits
  // before the first capture, that capture's attempt can still succeed.
  if (first.error) lock.last_error = first.error;
  return lock;
}

// The order of the tests gives the rules: a held lock wins over everything, then a stored error,
// and only then is the file touched. The missing-file case comes after both, so it applies just
// when no reason was recorded.
LockAttemptResult try_acquire_process_lifetime_lock(ProcessLifetimeLock& lock) {
  if (lock.acquired) return {LockOutcome::kHeld, std::nullopt};
  if (lock.last_error) return {lock.last_error->outcome, lock.last_error};
  if (!lock.file || !lock.file->valid()) {
    return {LockOutcome::kStateUnavailable,
            LockAttemptError{std::nullopt, std::nullopt,
                             "could not open process lifetime lock '" + lock.path.string() + "'",
                             LockOutcome::kStateUnavailable}};
  }
  auto attempt = lock.primitive->try_lock(*lock.file);
  switch (attempt.outcome) {
    case LockPrimitive::Try::kAcquired:
      lock.acquired = true;
      return {LockOutcome::kHeld, std::nullopt};
    case LockPrimitive::Try::kWouldBlock:
      return {LockOutcome::kContended, std::nullopt};
    case LockPrimitive::Try::kFailed:
      break;
  }
  // Storing the error makes it final for this process: the next attempt returns it from the check
  // at the top.
  lock.last_error = LockAttemptError{attempt.failure.kind, attempt.failure.code,
                                     "could not non-blockingly acquire process lifetime lock '" +
                                         lock.path.string() + "': " + attempt.failure.text,
                                     LockOutcome::kAcquireError};
  return {LockOutcome::kAcquireError, lock.last_error};
}

AudioState create_audio_state() { return create_audio_state(AudioStateOptions{}); }

// Fills in the default folder function and lock primitive, then creates each part behind its own
// mutex. Copies of the returned state share these parts through their pointers.
AudioState create_audio_state(AudioStateOptions options) {
  if (!options.temp_folder) options.temp_folder = private_lock_folder;
  if (!options.lock_primitive) options.lock_primitive = system_lock_primitive();
  AudioState s;
  s.admission = std::make_shared<PoisonMutex<AdmissionState>>();
  s.registry = std::make_shared<PoisonMutex<CaptureRegistry>>();
  s.tombstones = std::make_shared<PoisonMutex<TombstoneState>>();
  s.quarantine = std::make_shared<PoisonMutex<QuarantineState>>();
  s.permission_memo = std::make_shared<PoisonMutex<PermissionCheckMemo>>();
  // The folder function runs once, here, and the first lock attempt is made before the mutex
  // exists, so no other thread can be using the lock yet.
  s.process_lock = std::make_shared<PoisonMutex<ProcessLifetimeLock>>(
      open_process_lifetime_lock(options.temp_folder(), std::move(options.lock_primitive)));
  s.environment = std::make_shared<const AudioEnvironment>(options.environment);
  // Pass the microphone side's object to have both sides share session origins; a null pointer
  // gives this state a separate record.
  s.session_origins = options.session_origins ? options.session_origins : std::make_shared<SessionOrigins>();
  return s;
}

// The result does not depend on the memo's earlier value. The one failure is a poisoned memo
// mutex.
Result<messages::CapturePermissionStatus> check_permission(const AudioState& state) {
  {
    auto memo = state.permission_memo->lock();
    if (memo.poisoned()) return err("poisoned lock: another task failed inside");
    memo->checked = true;
  }
  return messages::CapturePermissionStatus{true, false};
}

Status send_truth_message(const ipc::ChannelPtr& channel, const messages::CaptureTruthMessage& message) {
  // A missing channel becomes an error result, so callers handle it like a failed send.
  if (!channel) return err("no onTruth channel");
  return channel->send(messages::to_json(message));
}

}  // namespace vr::audio
