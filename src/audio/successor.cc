/*
 * Carries out one reconciliation as a single pass: take the process lock, check the arguments,
 * claim a token on fresh state, delete the file, then recheck the state and commit. The token,
 * claimed under the four state locks, marks the work as in progress while the file is handled with
 * no lock held, and the commit goes ahead only if that same token is still active. A stage that
 * fails ends the pass with a Finish, which is logged and turned into the Retired or Ambiguous
 * answer. One deadline, set at entry, covers both the wait for the lock and the retries on the
 * file.
 */
#include "audio/successor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "audio/capture_start.h"
#include "audio/diagnostics.h"
#include "audio/terminal.h"
#include "lib/session_id.h"
#include "platform/paths.h"

namespace vr::audio {

using messages::SuccessorCleanupResult;

namespace {

// A file another party is busy with: worth another attempt.
bool busy(int e) { return e == EBUSY || e == ETXTBSY; }

// An active token makes the state not fresh, so a second reconciliation arriving during the first
// one's file work is refused. The next token number is not looked at, so a finished reconciliation
// does not block a later one in the same process.
bool fresh(const AdmissionState& a) {
  return !a.exhausted && a.quarantine_count == 0 && a.next_epoch == 1 && !a.active_reconciliation_token;
}

struct Finish {
  std::string code;
  std::optional<std::string> detail;  // present: ambiguous
};

Finish ambiguous(std::string code, std::string detail) { return Finish{std::move(code), std::move(detail)}; }

// Called only for failures: the caller deals with kHeld and kContended first, so the default
// stands for the unavailable state.
std::string_view lock_code(LockOutcome o) {
  switch (o) {
    case LockOutcome::kOpenError: return "lock_open_error";
    case LockOutcome::kAcquireError: return "lock_acquire_error";
    default: return "lock_state_unavailable";
  }
}

// The four parts, locked in order; the first check that fails gives its Finish.
template <class Check>
std::optional<Finish> with_parts(const AudioState& state, bool at_commit, Check check) {
  const char* suffix = at_commit ? " at commit" : "";
  // The guards live until check has returned, so check sees all four parts at one moment and may
  // change them. Both uses take the locks in this order; taking them in another order elsewhere
  // could deadlock.
  auto admission = state.admission->lock();
  if (admission.poisoned()) return ambiguous("state_unavailable", std::string("cleanup admission state is unavailable") + suffix);
  auto registry = state.registry->lock();
  if (registry.poisoned()) return ambiguous("state_unavailable", std::string("cleanup capture state is unavailable") + suffix);
  auto tombstones = state.tombstones->lock();
  if (tombstones.poisoned()) return ambiguous("state_unavailable", std::string("cleanup tombstone state is unavailable") + suffix);
  auto quarantine = state.quarantine->lock();
  if (quarantine.poisoned()) return ambiguous("state_unavailable", std::string("cleanup quarantine state is unavailable") + suffix);
  return check(*admission, *registry, *tombstones, *quarantine);
}

}  // namespace

// Each round unlinks and then looks for the file, and success comes only from lstat reporting
// ENOENT. A busy error from either call leads to another round; other errors end the call at once.
Status remove_exact_cleanup_artifact(const std::filesystem::path& folder, std::string_view session_id,
                                     uint64_t epoch, MonoInstant deadline, const MonotonicClock& clock,
                                     const std::function<void(std::chrono::nanoseconds)>& sleep) {
  const std::filesystem::path path = system_audio_artifact_path(folder, session_id, epoch);
  for (;;) {
    std::string retry_text;
    // A file that is already gone counts as removed, so repeating a reconciliation after its file
    // was deleted still succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int e = errno;
      if (!busy(e)) return err(std::strerror(e));
      retry_text = std::string("exact cleanup artifact could not be removed: ") + std::strerror(e);
    } else {
      struct stat st;
      // lstat does not follow links, so a dangling symbolic link under this name still counts as
      // present. Finding anything here ends the call without another round.
      if (::lstat(path.c_str(), &st) == 0) return err("exact cleanup artifact remains after removal");
      const int e = errno;
      if (e == ENOENT) return {};
      if (!busy(e)) return err(std::strerror(e));
      retry_text = std::string("exact cleanup artifact could not be verified absent: ") + std::strerror(e);
    }
    const MonoInstant now = clock.now();
    if (now >= deadline) return err(retry_text);
    // The pause is cut to the time left: with 4 ms to go it asks for 4 ms, not 10, and one more
    // attempt follows before retry_text is returned.
    sleep(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(10)));
  }
}

SuccessorCleanupResult reconcile_successor_cleanup(const AudioState& state, const messages::SuccessorCleanupArgs& args,
                                                   const SuccessorDeps& deps) {
  const MonotonicClock& clock = state.clock();
  const auto sleep = deps.sleep ? deps.sleep : [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  // If the lock is won only as this passes, the file still gets one attempt but no retries.
  const MonoInstant deadline = clock.now() + state.timings().successor_wait;
  const std::string& id = args.capture_request_id;
  DiagnosticLine("successor_reconciliation_requested").text("capture_request_id", id).num("epoch", args.epoch).write();

  auto finish = [&]() -> Finish {
    // 3. The predecessor's lock.
    for (;;) {
      LockAttemptResult attempt;
      {
        // The inner block releases this guard before the sleep below, so other users of the
        // process lock are not held up while the loop waits.
        auto lock = state.process_lock->lock();
        if (lock.poisoned()) {
          log_lock_attempt("successor_reconciliation", id, LockOutcome::kStateUnavailable, std::nullopt);
          return ambiguous("lock_state_unavailable", "process lifetime lock state is unavailable");
        }
        attempt = try_acquire_process_lifetime_lock(*lock);
      }
      if (attempt.outcome == LockOutcome::kHeld) {
        log_lock_attempt("successor_reconciliation", id, LockOutcome::kHeld, std::nullopt);
        break;
      }
      if (attempt.outcome != LockOutcome::kContended) {
        log_lock_attempt("successor_reconciliation", id, attempt.outcome, attempt.error);
        return ambiguous(std::string(lock_code(attempt.outcome)), attempt.error ? attempt.error->message : "");
      }
      const MonoInstant now = clock.now();
      if (now >= deadline) {
        log_lock_attempt("successor_reconciliation", id, LockOutcome::kContended, std::nullopt);
        return ambiguous("lock_contended", "predecessor process lifetime lock remains held");
      }
      sleep(std::min<std::chrono::nanoseconds>(deadline - now, state.timings().successor_poll));
      // Every attempt writes one lock line; for a contended attempt that will be retried, it comes
      // after the sleep.
      log_lock_attempt("successor_reconciliation", id, LockOutcome::kContended, std::nullopt);
    }
    // 4. The arguments.
    if (id.empty()) return ambiguous("invalid_request_id", "cleanup request id is empty");
    // The arguments are examined only once the lock is held, so while it stays contended even a
    // bad request answers lock_contended.
    if (!lib::validate_session_id(args.session_id)) return ambiguous("invalid_session_id", "cleanup session id is invalid");
    if (args.epoch < 1 || args.epoch > kMaxEpoch) return ambiguous("invalid_epoch", "cleanup epoch is invalid");
    // 5. A fresh process, and the token.
    uint64_t token = 0;
    auto checked = with_parts(state, false, [&](AdmissionState& a, CaptureRegistry& r, TombstoneState& t,
                                                QuarantineState& q) -> std::optional<Finish> {
      if (!fresh(a)) return ambiguous("fresh_state", "audio state is not a fresh successor process");
      if (r.state != RegistryState::kEmpty) return ambiguous("capture_live", "a native capture owner is still live");
      if (!t.tombstones.empty() || !t.retired_keys.empty()) {
        return ambiguous("tombstone_present", "a native cleanup tombstone is still present");
      }
      if (!q.entries.empty()) return ambiguous("quarantine_present", "a native cleanup owner is still quarantined");
      token = a.next_reconciliation_token;
      if (token == 0) {
        // While this flag is set fresh() is false, so later calls answer fresh_state and do not
        // get this far.
        a.exhausted = true;
        return ambiguous("token_exhausted", "cleanup reconciliation token space is exhausted");
      }
      a.next_reconciliation_token = token + 1;  // wraps to 0 after 2^64 - 1
      // With the counter at 7, this call holds 7 and leaves 8 for the next, so the commit can tell
      // its own claim from another.
      a.active_reconciliation_token = token;
      return std::nullopt;
    });
    if (checked) return *checked;
    // 6. The file, with no lock held.
    Status removed = err("");
    // A folder error is stored, not returned, because the token is cleared only in the commit
    // below; returning here would leave it active and make later calls fail fresh().
    if (auto folder = deps.temp_folder ? deps.temp_folder() : temp_dir(); !folder) {
      removed = err(folder.error());
    } else {
      removed = remove_exact_cleanup_artifact(*folder, args.session_id, args.epoch, deadline, clock, sleep);
    }
    // 7. Commit.
    auto committed = with_parts(state, true, [&](AdmissionState& a, CaptureRegistry& r, TombstoneState& t,
                                                 QuarantineState& q) -> std::optional<Finish> {
      // An empty optional also compares unequal to the token, so a claim that was cleared
      // meanwhile is caught as well as one that was replaced.
      if (a.active_reconciliation_token != token) {
        return ambiguous("phase_changed", "cleanup reconciliation phase changed before commit");
      }
      // Must come before fresh(), which is false while a token is active. It also precedes the
      // look at the deletion's result, so a failed deletion does not block another call.
      a.active_reconciliation_token.reset();
      const bool still_fresh = fresh(a) && r.state == RegistryState::kEmpty && t.tombstones.empty() &&
                               t.retired_keys.empty() && q.entries.empty();
      if (!still_fresh) return ambiguous("fresh_state_changed", "audio state changed during cleanup reconciliation");
      if (!removed) return ambiguous("artifact", removed.error());
      return Finish{"retired", std::nullopt};
    });
    // Holds a value on every path: the commit check ends each branch with a Finish, and a poisoned
    // lock gives one too.
    return *committed;
  }();

  const bool retired = !finish.detail.has_value();
  DiagnosticLine("successor_reconciliation_outcome")
      .text("capture_request_id", id)
      .num("epoch", args.epoch)
      .word("outcome", retired ? "retired" : "ambiguous")
      .word("reason_code", finish.code)
      .write();
  if (retired) return SuccessorCleanupResult::Retired{id, args.session_id, args.epoch};
  return SuccessorCleanupResult::Ambiguous{id, args.session_id, args.epoch, *finish.detail};
}

}  // namespace vr::audio
