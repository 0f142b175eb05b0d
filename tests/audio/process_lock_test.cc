// The process-lifetime lock: the real flock in private folders, and the sticky and
// counted rules on a scripted primitive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio_state.h"
#include "audio/registry.h"
#include "audio_fixture.h"
#include "platform/env_guard.h"
#include "platform/temp_folder.h"

namespace vr::audio {
namespace {

using messages::StartRejectReason;
using testing::Harness;
using testing::ScriptedLock;
using ::testing::HasSubstr;
using vr::testing_support::TempFolder;

// Replaces just the temp folder source, so the state takes its default lock primitive and locks a
// file inside the given folder. The lambda keeps its own copy of the path, because the options may
// call it after the caller's path is gone.
AudioState state_in(const std::filesystem::path& folder) {
  AudioStateOptions o;
  o.temp_folder = [folder] { return LockFolder(folder); };
  return create_audio_state(std::move(o));
}

// Makes one explicit attempt while the guard is held, as the function works on the guarded value
// by reference. The guard is released on return, so a test can lock the state again straight
// afterwards.
LockAttemptResult attempt(const AudioState& s) {
  auto lock = s.process_lock->lock();
  return try_acquire_process_lifetime_lock(*lock);
}

// Runs admission with standard error captured; returns the result and the lines.
std::pair<StartAdmission, std::string> admit_logged(const AudioState& s, const std::string& id) {
  ::testing::internal::CaptureStderr();
  // Admission has to finish before the captured text is fetched, since fetching it also ends the
  // capture.
  auto a = admit_capture(s, id, "s1");
  return {a, ::testing::internal::GetCapturedStderr()};
}

TEST(ProcessLifetimeLock, SecondStateOnOneFolderIsContendedUntilTheFirstIsGone) {
  TempFolder dir;
  // Held in an optional so the test can destroy this state halfway through while the second one
  // lives on.
  std::optional<AudioState> first = state_in(dir.path());
  EXPECT_EQ(attempt(*first).outcome, LockOutcome::kHeld);

  // Creation already makes a first attempt, which meets the lock of the first state. The block
  // below sees the result: not acquired, yet no error kept.
  AudioState second = state_in(dir.path());
  {
    auto lock = second.process_lock->lock();
    EXPECT_FALSE(lock->acquired);
    EXPECT_FALSE(lock->last_error) << "contention is never stored";
  }
  // Contention is asked about anew for each request, so three requests give three refusals, and
  // each log line carries the id of its own request.
  for (int i = 0; i < 3; ++i) {
    auto [a, err] = admit_logged(second, "req-" + std::to_string(i));
    ASSERT_FALSE(a.admitted());
    auto r = std::get<StartAdmission::Rejected>(a.value);
    EXPECT_EQ(r.reason, StartRejectReason::kProcessLockUnavailable);
    EXPECT_TRUE(r.restart_required) << "a second instance is told to restart";
    EXPECT_EQ(r.capture_request_id, "req-" + std::to_string(i));
    EXPECT_EQ(err, "VL_SYSTEM_AUDIO_CAPTURE event=process_lifetime_lock context=start_admission capture_request_id=req-" +
                       std::to_string(i) + " lock_outcome=contended io_error_kind=none os_error_code=none\n");
  }
  // A refusal happens before the registry is touched, so no capture entry is left behind.
  EXPECT_EQ(second.registry->lock()->state, RegistryState::kEmpty);

  first.reset();  // the process ends: its descriptor closes and the OS drops the lock
  auto [a, err] = admit_logged(second, "req-after");
  ASSERT_TRUE(a.admitted());
  // The three refused requests used up no epoch: the first admitted capture still gets 1.
  EXPECT_EQ(std::get<StartAdmission::Admitted>(a.value).epoch, 1u);
  EXPECT_THAT(err, HasSubstr("lock_outcome=held"));
}

TEST(ProcessLifetimeLock, ExistingFileKeepsItsBytesAndNewFileIsPrivate) {
  TempFolder dir;
  const auto path = dir.path() / kProcessLockFileName;
  // A file left on disk does not mean the lock is taken, because flock belongs to an open
  // descriptor. The leftover must therefore neither block the attempt nor be truncated by the
  // open.
  vr::testing_support::write_text(path, "left by an earlier run");
  {
    AudioState s = state_in(dir.path());
    EXPECT_EQ(attempt(s).outcome, LockOutcome::kHeld);
    EXPECT_EQ(s.process_lock->lock()->path, path);
  }
  // Read after the state is destroyed, so opening, locking and closing have all had their chance
  // to change the bytes.
  EXPECT_EQ(vr::testing_support::read_text(path), "left by an earlier run");

  TempFolder fresh;
  {
    AudioState s = state_in(fresh.path());
    EXPECT_EQ(attempt(s).outcome, LockOutcome::kHeld);
  }
  struct stat st {};
  ASSERT_EQ(::stat((fresh.path() / kProcessLockFileName).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0) << "the lock file is never written";
}

TEST(ProcessLifetimeLock, UnopenableLockFileIsAStickyOpenErrorWithKindAndCode) {
  TempFolder dir;
  struct Case {
    const char* name;
    std::filesystem::path folder;
    // Runs before the state is created, because the lock file is opened during creation and a
    // later change to the folder would come too late.
    std::function<void()> prepare;
    const char* kind;
    int code;
  };
  const auto link_target = dir.path() / "target";
  std::vector<Case> cases = {
      {"missing folder", dir.path() / "gone", [] {}, "NotFound", ENOENT},
      {"lock path is a link", dir.path(),
       [&] { std::filesystem::create_symlink(link_target, dir.path() / kProcessLockFileName); }, "FilesystemLoop",
       ELOOP},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the link case this makes a dangling link: its target does not exist. An open that
    // followed it with permission to create would produce the target file, which the last check of
    // the test looks for.
    c.prepare();
    AudioState s = state_in(c.folder);
    {
      auto lock = s.process_lock->lock();
      // The error is already stored before any request arrives, so the failed open belongs to
      // creation. This is an ASSERT because the next lines dereference the optional.
      ASSERT_TRUE(lock->last_error);
      EXPECT_EQ(lock->last_error->outcome, LockOutcome::kOpenError);
      EXPECT_EQ(lock->last_error->io_error_kind, c.kind);
      EXPECT_EQ(lock->last_error->os_error_code, c.code);
      EXPECT_EQ(lock->last_error->message, "could not open process lifetime lock '" +
                                               (c.folder / kProcessLockFileName).string() + "': " +
                                               UniqueFd::os_error_text(c.code));
    }
    // Two requests in a row must report the same kind and code. Unlike contention, a stored open
    // error is not cleared by asking again, so the caller is told to restart each time.
    for (int i = 0; i < 2; ++i) {
      auto [a, err] = admit_logged(s, "r");
      ASSERT_FALSE(a.admitted());
      auto r = std::get<StartAdmission::Rejected>(a.value);
      EXPECT_EQ(r.reason, StartRejectReason::kProcessLockUnavailable);
      EXPECT_TRUE(r.restart_required);
      EXPECT_THAT(err, HasSubstr("lock_outcome=open_error io_error_kind=" + std::string(c.kind) +
                                 " os_error_code=" + std::to_string(c.code) + "\n"));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(link_target)) << "a link is never followed";
}

// The private temporary folder itself cannot be had: nothing is opened anywhere
// else, and the error says why with the folder's I/O kind and code.
TEST(ProcessLifetimeLock, UnusableTempFolderIsAnOpenErrorAndOpensNothing) {
  TempFolder dir;
  // A shared $TMPDIR whose private folder was replaced by a link.
  std::filesystem::create_directory(dir / "shared");
  // Opens the folder to everyone, as a shared temporary folder would be.
  std::filesystem::permissions(dir / "shared", std::filesystem::perms::all);
  // The link leads to a real folder that this test can use, so the refusal must come from the
  // entry being a link and not from a missing or unreadable target. The name includes the user id,
  // as the code under test expects.
  std::filesystem::create_directory_symlink(dir.path(),
                                            dir / "shared" / ("velmoranth-recorder-" + std::to_string(::getuid())));
  vr::testing_support::write_text(dir / "file", "");
  struct Case {
    const char* name;
    std::filesystem::path tmpdir;
    std::optional<std::string> kind;
    // Empty for the refused link: that case reports a kind without an operating system error
    // number, while the other two carry ENOENT and ENOTDIR.
    std::optional<int32_t> code;
    const char* says;
  };
  const Case cases[] = {
      {"missing", dir / "gone", "NotFound", ENOENT, "No such file or directory"},
      {"not a folder", dir / "file", "NotADirectory", ENOTDIR, "Not a directory"},
      {"refused as unsafe", dir / "shared", "PermissionDenied", std::nullopt, "is a link; refusing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before the state is created, since the options below leave the temp folder
    // source at its default and that reads TMPDIR.
    vr::testing_support::EnvGuard env("TMPDIR", c.tmpdir.string());
    AudioStateOptions o;
    auto lock = std::make_shared<ScriptedLock>();
    // The scripted primitive counts calls. Zero opens after creation, and zero tries after an
    // explicit attempt, show that the failure stops everything before the primitive is reached.
    o.lock_primitive = lock;
    AudioState s = create_audio_state(std::move(o));
    EXPECT_EQ(lock->open_calls, 0);
    auto r = attempt(s);
    EXPECT_EQ(r.outcome, LockOutcome::kOpenError);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->io_error_kind, c.kind);
    EXPECT_EQ(r.error->os_error_code, c.code);
    // The quote is followed directly by the bare file name: with no usable folder there is no full
    // path to print.
    EXPECT_THAT(r.error->message, HasSubstr(std::string("could not open process lifetime lock '") +
                                            kProcessLockFileName + "': "));
    EXPECT_THAT(r.error->message, HasSubstr(c.says));
    EXPECT_EQ(lock->try_calls, 0);
  }
}

TEST(ProcessLifetimeLock, HeldAndFailedAttemptsDoNotAskTheOsAgain) {
  {
    Harness h;  // first attempt at creation acquires
    EXPECT_EQ(h.lock->try_calls, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt(h.state).outcome, LockOutcome::kHeld);
    // Still 1 after three more attempts: once the lock is held, the answer comes from the stored
    // state.
    EXPECT_EQ(h.lock->try_calls, 1);
  }
  {
    Harness h;
    // A fresh primitive replaces the one the harness used for its own state, so its count starts
    // at 0 and covers only the state made below.
    auto lock = std::make_shared<ScriptedLock>();
    // The three answers are used in order: creation takes the first, the first explicit attempt
    // the second, and the second explicit attempt the failure.
    lock->push(LockPrimitive::Try::kWouldBlock);
    lock->push(LockPrimitive::Try::kWouldBlock);
    lock->push(LockPrimitive::Try::kFailed, LockIoFailure{"Input/output error (os error 5)", "Other", 5});
    h.lock = lock;
    AudioState s = h.make();
    EXPECT_EQ(attempt(s).outcome, LockOutcome::kContended);
    auto failed = attempt(s);
    EXPECT_EQ(failed.outcome, LockOutcome::kAcquireError);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->message,
              "could not non-blockingly acquire process lifetime lock '/nonexistent-for-tests/" +
                  std::string(kProcessLockFileName) + "': Input/output error (os error 5)");
    EXPECT_EQ(failed.error->io_error_kind, "Other");
    EXPECT_EQ(failed.error->os_error_code, 5);
    // The script has run out by now, so these answers must come from the stored error, with the
    // same message and code.
    for (int i = 0; i < 3; ++i) {
      auto again = attempt(s);
      EXPECT_EQ(again.outcome, LockOutcome::kAcquireError);
      EXPECT_EQ(again.error->message, failed.error->message);
      EXPECT_EQ(again.error->os_error_code, 5);
    }
    // One try at creation plus two explicit attempts make 3. The three repeats after the failure
    // add none.
    EXPECT_EQ(lock->try_calls, 3);
  }
}

TEST(ProcessLifetimeLock, MissingFileWithoutStoredErrorIsStateUnavailableAndNotStored) {
  Harness h;
  auto lock = h.state.process_lock->lock();
  // Builds by hand a state with no lock, no file and no stored error. The edit and the attempt
  // share one guard, so nothing can come between them.
  lock->acquired = false;
  lock->file.reset();
  auto r = try_acquire_process_lifetime_lock(*lock);
  EXPECT_EQ(r.outcome, LockOutcome::kStateUnavailable);
  ASSERT_TRUE(r.error);
  // The message ends after the quoted path, because there is no I/O failure whose text could
  // follow it.
  EXPECT_EQ(r.error->message, "could not open process lifetime lock '/nonexistent-for-tests/" +
                                  std::string(kProcessLockFileName) + "'");
  EXPECT_FALSE(r.error->io_error_kind);
  EXPECT_FALSE(lock->last_error);
}

TEST(ProcessLifetimeLock, PoisonedLockStateRefusesWithStateUnavailableLine) {
  Harness h;
  // A poisoned guard must lead to a refusal even though this harness acquired the lock at
  // creation: a state that may be half changed does not count as held.
  h.state.process_lock->poison();
  auto [a, err] = admit_logged(h.state, "r1");
  ASSERT_FALSE(a.admitted());
  auto r = std::get<StartAdmission::Rejected>(a.value);
  EXPECT_EQ(r.reason, StartRejectReason::kProcessLockUnavailable);
  EXPECT_TRUE(r.restart_required);
  EXPECT_EQ(err,
            "VL_SYSTEM_AUDIO_CAPTURE event=process_lifetime_lock context=start_admission capture_request_id=r1 "
            "lock_outcome=state_unavailable io_error_kind=none os_error_code=none\n");
}

TEST(CheckPermission, AlwaysGrantedAndMarksTheMemo) {
  Harness h;
  // Repeated calls must give the same answer, so the memo set by the first call does not alter
  // later ones.
  for (int i = 0; i < 3; ++i) {
    auto s = check_permission(h.state);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, (messages::CapturePermissionStatus{true, false}));
  }
  EXPECT_EQ(h.state.permission_memo->lock()->checked, true);
  // After poisoning, the call returns an error and not a denied status, so a caller can tell a
  // broken state from an answer about permission.
  h.state.permission_memo->poison();
  auto s = check_permission(h.state);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace vr::audio
