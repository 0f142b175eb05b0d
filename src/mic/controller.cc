/*
 * Commands for one session become calls into the lifecycle, and the outcomes come back as command
 * results. A start builds a capture, stores its guard and resolution slot under the session, and
 * adds the slot to the session's history. The stop and cancel paths share one pattern: under the
 * sessions lock they move the guard out of the entry, and after unlocking they release the capture
 * by its id and then drop the guard. Replies come from the slots: the entry gives the newest
 * recording, and the history lets an earlier kept one answer when a later capture failed.
 */
#include "mic/controller.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>

#include "platform/fatal.h"

namespace vr::mic {

using messages::MicCancelResult;
using messages::MicCaptureResolution;
using messages::MicRefusalReason;
using messages::MicStartResult;

namespace {

// The returned guard still holds the lock, so a caller keeps it for just as long as it needs the
// value. A poisoned lock goes to fatal, with `what` naming it, because the state behind it may be
// half changed.
template <class T>
typename PoisonMutex<T>::Guard checked(PoisonMutex<T>& m, const char* what) {
  auto g = m.lock();
  if (g.poisoned()) fatal(std::string(what) + " lock poisoned");
  return g;
}

constexpr char kStartRefused[] = "the microphone capture could not start";

// Only byte 1 asks for a recorder restart; every other value reads as busy.
MicRefusalReason refusal_reason(uint8_t byte) {
  return byte == 1 ? MicRefusalReason::kRecorderRestartRequired : MicRefusalReason::kConstructionBusy;
}

// Fills `prefix` with the newest of `earlier` (oldest first) that settled as kept,
// waiting for each until `deadline` and pausing between looks; leaves it as it is
// when none was, or when the recording is aborted meanwhile.
void take_newest_kept(const std::vector<std::shared_ptr<ResolutionSlot>>& earlier,
                      const std::function<std::optional<MonoInstant>()>& now, MonoInstant deadline,
                      const encoder::PrefixPause& pause, encoder::TrackPrefix& prefix) {
  // Walks from newest to oldest. The deadline is shared by the whole walk: once it has passed, the
  // older slots still get one look each, but none is waited for.
  for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
    while (!is_recording_resolution_settled(**it)) {
      const std::optional<MonoInstant> t = now();
      // Leaves only the wait, not the walk. No time at all means the lifecycle is gone, and that
      // ends the waiting too.
      if (!t || *t >= deadline) break;
      if (!pause()) return;  // the recording was aborted: nothing opens its file
    }
    auto r = read_recording_resolution(**it);
    // A slot that is still empty after the wait, or that ended any other way than finalized, hands
    // over to the next older recording. So does a finalized one whose fate is not Present.
    if (!r || r->kind != TerminalKind::kFinalized) continue;
    if (auto* present = std::get_if<fate::Present>(&r->fate)) {
      prefix.earlier = std::filesystem::path(present->path);
      if (r->encoder) {
        prefix.earlier_signal = r->encoder->signal;
        prefix.earlier_samples = r->encoder->timeline_samples;
      }
      return;
    }
  }
}

}  // namespace

// Builds the closure that the encoder later calls for the head of the track. It owns copies of the
// session id and the earlier slots, and shares the origins, so it does not depend on the
// controller still existing. The lifecycle is held weakly because the closure is handed to that
// same lifecycle, and a strong pointer could keep it alive through itself.
encoder::TrackPrefixSource CaptureController::session_prefix(const std::string& session_id, MonoInstant admitted,
                                                             std::vector<std::shared_ptr<ResolutionSlot>> earlier) {
  // Asked on the encoder's thread before the recording's first samples, when both
  // sides of the session have told where it began.
  return [origins = origins_, lifecycle = std::weak_ptr<RecordingLifecycle>(lifecycle_), session_id, admitted,
          earlier = std::move(earlier)](const encoder::PrefixPause& pause) {
    encoder::TrackPrefix prefix;
    const MonoInstant origin = origins->find(session_id).value_or(admitted);
    // For example, an admission 2 s after the session's origin gives 96,000 samples at 48 kHz. The
    // comparison keeps a negative span out of the unsigned count; an unknown origin falls back to
    // the admission and gives 0.
    prefix.start_samples = admitted > origin ? samples_in(admitted - origin) : 0;
    if (earlier.empty()) return prefix;
    // The lifecycle's clock; none once it is gone (nothing is finished any more then).
    const auto now = [lifecycle]() -> std::optional<MonoInstant> {
      if (auto l = lifecycle.lock()) return l->now();
      return std::nullopt;
    };
    // With the lifecycle already gone there is no clock to wait by, so the prefix keeps its start
    // offset and names no earlier file.
    if (const auto start = now()) take_newest_kept(earlier, now, *start + kEarlierRecordingWait, pause, prefix);
    return prefix;
  };
}

PoisonMutex<CaptureController::Sessions>::Guard CaptureController::lock_sessions() {
  return checked(sessions_, "sessions");
}

bool CaptureController::has_live_capture() {
  auto g = lock_sessions();
  for (const auto& [id, e] : *g) {
    if (e.live) return true;
  }
  return false;
}

size_t CaptureController::session_count() { return lock_sessions()->size(); }

// The in-flight count must be read before the entries. A start stores its entry before its count
// drops, so one that finishes between the two looks is found in the map; in the opposite order it
// could be missed by both.
bool CaptureController::has_unsettled_recording() {
  if (has_start_in_flight()) return true;
  auto g = lock_sessions();
  for (const auto& [id, e] : *g) {
    if (e.live || !is_recording_resolution_settled(*e.resolution)) return true;
    for (const auto& earlier : e.earlier) {
      if (!is_recording_resolution_settled(*earlier.resolution)) return true;
    }
  }
  return false;
}

std::vector<std::shared_ptr<ResolutionSlot>> CaptureController::stop_all_recordings() {
  std::vector<std::pair<std::string, LiveCaptureGuard>> live;
  std::vector<std::shared_ptr<ResolutionSlot>> unsettled;
  {
    auto g = lock_sessions();
    for (auto& [session, e] : *g) {
      // The exchange empties the entry's optional. Moving out of it alone would leave it engaged,
      // and the entry would still count as live.
      if (e.live) live.emplace_back(e.capture_request_id, std::move(*std::exchange(e.live, std::nullopt)));
      unsettled.push_back(e.resolution);
      for (const auto& earlier : e.earlier) unsettled.push_back(earlier.resolution);
    }
  }
  // As stop_recording: the lifecycle is told first, then the guard goes.
  for (auto& [id, guard] : live) {
    lifecycle_->release_capture(id);
    LiveCaptureGuard released = std::move(guard);
  }
  // Looked at after the releases, so a recording that has settled by now is left out, and an empty
  // result means nothing is left to wait for.
  std::erase_if(unsettled, [](const auto& slot) { return is_recording_resolution_settled(*slot); });
  return unsettled;
}

std::optional<std::string> CaptureController::read_selected_device() {
  return *checked(selected_device_, "selected device");
}

void CaptureController::select_device(std::optional<std::string> device_id) {
  // Declared before the guard so that it is destroyed after it: the old id is freed once the lock
  // is released.
  std::optional<std::string> old;
  auto g = checked(selected_device_, "selected device");
  old = std::exchange(*g, std::move(device_id));
}

// Runs in a fixed order: clear the way (monitor stopped, settled entries pruned), construct
// through the lifecycle with no controller lock held, install the plane producer into the feed,
// then record the slot in the history and the entry. The in-flight count covers all of it, up to
// the return.
MicStartResult CaptureController::start_recording(const std::string& session_id, StreamBuilder builder,
                                                  const encoder::EncoderConfig& config,
                                                  std::shared_ptr<MicCaptureFeed> feed) {
  starts_in_flight_.fetch_add(1);
  struct Counted {
    std::atomic<uint32_t>& n;
    ~Counted() { n.fetch_sub(1); }
  } counted{starts_in_flight_};
  // Counted before it looks: after refuse_new_starts, a start is either refused or
  // seen by has_start_in_flight.
  if (refusing_starts_.load()) return MicStartResult::Refused{MicRefusalReason::kConstructionBusy};
  stop_monitor();
  prune_sessions();
  // This looks at every session, so a live recording of another session refuses the start as well.
  if (has_live_capture()) return MicStartResult::Refused{MicRefusalReason::kConstructionBusy};
  // The counter is shared by all sessions, so ids never repeat within a controller: a first start
  // for "a" gives "a-mic-0", and a next one for "b" gives "b-mic-1".
  const std::string id = session_id + "-mic-" + std::to_string(capture_sequence_.fetch_add(1));
  // The capture's own audio begins here, at its admission; the session may have begun
  // earlier (the tutor's capture, an earlier recording of the microphone).
  const MonoInstant admitted = lifecycle_->now();
  origins_->note(session_id, admitted);
  std::vector<std::shared_ptr<ResolutionSlot>> earlier;
  {
    // Copied before construction. The new recording's own slot joins the history only after it has
    // gone live, so it can never wait for itself as an earlier one.
    auto h = checked(history_, "session history");
    for (const auto& s : *h) {
      if (s.session_id == session_id) earlier = s.recordings;
    }
  }
  ConstructOutcome outcome = lifecycle_->construct_recording(id, std::move(builder), config,
                                                             session_prefix(session_id, admitted, std::move(earlier)));

  // Attached and AttachPending both carry a guard and count as started; every other outcome leaves
  // this empty and returns below.
  std::optional<LiveCaptureGuard> guard;
  if (auto* a = std::get_if<construct_outcome::Attached>(&outcome)) guard.emplace(std::move(a->guard));
  if (auto* p = std::get_if<construct_outcome::AttachPending>(&outcome)) guard.emplace(std::move(p->guard));
  if (!guard) {
    // A superseded start, like one stopped before it began, is not noted as a failed start, so it
    // does not change what the session's reply says about its earlier recordings. The failures
    // below are noted.
    if (std::holds_alternative<construct_outcome::Superseded>(outcome)) return MicStartResult::Superseded{};
    if (std::holds_alternative<construct_outcome::StoppedBeforeStart>(outcome)) {
      return MicStartResult::StoppedBeforeStart{};
    }
    if (std::holds_alternative<construct_outcome::DisposedBeforeLive>(outcome)) {
      note_failed_start(session_id, kDisposedBeforeLive);
      return MicStartResult::FailedUnverified{kDisposedBeforeLive};
    }
    if (auto* r = std::get_if<construct_outcome::Refused>(&outcome)) {
      note_failed_start(session_id, kStartRefused);
      return MicStartResult::Refused{refusal_reason(r->reason)};
    }
    const std::string why = std::get<construct_outcome::Failed>(outcome).text;
    note_failed_start(session_id, why);
    return MicStartResult::FailedUnverified{why};
  }

  // Read now because the guard is moved into the session entry further down. Callers pass this
  // epoch back to name exactly this capture.
  const uint64_t epoch = guard->epoch();
  // As an example of the fallback lead, 250 ms between admission and this point stand for 12,000
  // samples of silence.
  if (auto producer = lifecycle_->take_plane_producer(*guard->lane())) {
    // What the device delivered while the file was made and the encoder attached went
    // nowhere; the track still begins at the admission, led by silence up to its first
    // block's capture. Without the device's timing the span until now stands for it.
    install_capture_producer(*feed, std::move(producer),
                             CaptureLead{admitted, samples_in(lifecycle_->now() - admitted)});
  }
  // Gives up this call's share of the feed. The entry below starts without a control;
  // attach_control adds it later, using the returned epoch.
  feed.reset();
  auto resolution = lifecycle_->resolution_slot(*guard->lane());
  {
    auto h = checked(history_, "session history");
    auto it = std::find_if(h->begin(), h->end(), [&](const SessionHistory& s) { return s.session_id == session_id; });
    if (it == h->end()) {
      // Adding a 17th session drops the one at the front. A session already listed keeps its place
      // when it records again.
      if (h->size() >= kRememberedSessions) h->pop_front();
      h->push_back(SessionHistory{session_id, {}, std::nullopt});
      it = std::prev(h->end());
    }
    it->recordings.push_back(resolution);
    it->failed_start.reset();
  }

  // Lives outside the lock's scope so that the old entry, with its guard and its feed, is
  // destroyed only after the sessions lock is free.
  std::optional<SessionEntry> replaced;
  {
    auto g = lock_sessions();
    SessionEntry entry{id, resolution, std::move(guard), nullptr, {}};
    auto it = g->find(session_id);
    if (it != g->end()) {
      // The earlier recording may still be resolving: keep it reachable for deletion.
      SessionEntry& old = it->second;
      // Only unsettled recordings are carried over, since a settled one can no longer be scheduled
      // for deletion. The old entry's own recording is added after them, which keeps the list
      // oldest first.
      for (auto& e : old.earlier) {
        if (!is_recording_resolution_settled(*e.resolution)) entry.earlier.push_back(std::move(e));
      }
      old.earlier.clear();
      if (!is_recording_resolution_settled(*old.resolution)) {
        entry.earlier.push_back(EarlierRecording{old.capture_request_id, old.resolution});
      }
      replaced.emplace(std::move(old));
      it->second = std::move(entry);
    } else {
      g->emplace(session_id, std::move(entry));
    }
  }
  // The replaced entry is released outside the lock.
  if (replaced && replaced->live) {
    // The live check near the top holds no lock until here, so another start for the session could
    // have stored a live entry in between. It is released in the usual order, lifecycle first and
    // guard second.
    lifecycle_->release_capture(replaced->capture_request_id);
    replaced->live.reset();
  }
  replaced.reset();
  return MicStartResult::Recording{session_id, epoch};
}

MicCaptureResolution CaptureController::read_reply(const std::shared_ptr<ResolutionSlot>& slot) {
  auto r = read_recording_resolution(*slot);
  if (!r) return still_resolving_reply();
  return to_mic_capture_resolution(*r);
}

// Can be repeated: a second call finds no guard, releases nothing and just reads the reply again.
// Without an entry the slot stays null, and the history alone decides the answer.
MicCaptureResolution CaptureController::stop_recording(const std::string& session_id) {
  std::string id;
  std::shared_ptr<ResolutionSlot> resolution;
  std::optional<LiveCaptureGuard> guard;
  {
    auto g = lock_sessions();
    auto it = g->find(session_id);
    if (it != g->end()) {
      id = it->second.capture_request_id;
      resolution = it->second.resolution;
      guard = std::exchange(it->second.live, std::nullopt);
    }
  }
  if (guard) {
    lifecycle_->release_capture(id);
    guard.reset();
  }
  return session_reply(session_id, resolution);
}

// Stops nothing, so it can be asked repeatedly while a stopped recording is still resolving.
MicCaptureResolution CaptureController::get_session_resolution(const std::string& session_id) {
  std::shared_ptr<ResolutionSlot> resolution;
  {
    auto g = lock_sessions();
    auto it = g->find(session_id);
    if (it != g->end()) resolution = it->second.resolution;
  }
  return session_reply(session_id, resolution);
}

void CaptureController::note_failed_start(const std::string& session_id, std::string why) {
  // Only a session that already has a recording: its earlier audio may have to stand.
  auto h = checked(history_, "session history");
  for (auto& s : *h) {
    if (s.session_id == session_id) s.failed_start = std::move(why);
  }
}

// Say a session holds recording A, kept, and then B, failed. B's own answer is a failure, the list
// is cut to A, and A is returned with its integrity marked breached and B's error in its note. If
// B had been kept, its own answer would be returned unchanged. After a failed start nothing is
// cut, so B itself may stand.
MicCaptureResolution CaptureController::session_reply(const std::string& session_id,
                                                      const std::shared_ptr<ResolutionSlot>& latest) {
  std::vector<std::shared_ptr<ResolutionSlot>> recordings;
  std::optional<std::string> failed_start;
  {
    auto h = checked(history_, "session history");
    for (const auto& s : *h) {
      if (s.session_id == session_id) {
        recordings = s.recordings;
        failed_start = s.failed_start;
      }
    }
  }
  // The newest capture's own answer, and why it holds nothing when it failed.
  std::optional<MicCaptureResolution> own;
  std::string lost;
  if (latest) own = read_reply(latest);
  if (failed_start) {
    // The newest start made no recording: the entry (if any) is an earlier one.
    lost = *failed_start;
  } else {
    // Without a failed start, only a failed newest recording goes past this point. Still
    // resolving, kept and cancelled ones are answered as they are.
    if (!own) return no_recording_reply();
    const auto* failed = std::get_if<messages::ArtifactDisposition::FailedUnverified>(&own->disposition.value);
    if (failed == nullptr) return *own;
    lost = own->error.value_or(failed->detail);
    // Only the recordings before the failed one can stand for it.
    auto at = std::find(recordings.begin(), recordings.end(), latest);
    recordings.erase(at, recordings.end());
  }
  // The answer when no earlier recording can stand in: the newest entry's own, or the no-recording
  // reply when there is no entry.
  const auto as_before = [&] { return own ? *own : no_recording_reply(); };
  // The newest earlier recording decides: a kept one stands (it holds those before
  // it), a failed one hands over to the one before it, a cancelled one keeps the
  // failure, one still resolving is waited for.
  for (auto it = recordings.rbegin(); it != recordings.rend(); ++it) {
    auto r = read_recording_resolution(**it);
    if (!r) return still_resolving_reply();
    MicCaptureResolution earlier = to_mic_capture_resolution(*r);
    auto* kept = std::get_if<messages::ArtifactDisposition::Kept>(&earlier.disposition.value);
    if (std::holds_alternative<messages::ArtifactDisposition::FailedUnverified>(earlier.disposition.value)) continue;
    if (kept == nullptr) return as_before();
    // A kept recording without integrity figures starts from the defaults, so the breach can be
    // marked either way.
    messages::CaptureIntegrity integrity = kept->integrity.value_or(messages::CaptureIntegrity{});
    integrity.breached = true;
    integrity.producer_abandoned = true;
    // The ingest count fills in only where the integrity has none; a count that is already there
    // is left alone.
    if (integrity.forwarded_samples == 0 && r->ingest) integrity.forwarded_samples = r->ingest->forwarded_samples;
    kept->integrity = integrity;
    // The later loss comes first, and any error the kept recording had of its own is appended, so
    // neither is hidden.
    std::string note = "recording kept up to where a later capture took over; that capture's audio was lost: " + lost;
    if (earlier.error) note += "; " + *earlier.error;
    earlier.error = std::move(note);
    return earlier;
  }
  return as_before();
}

// The epoch must match the live capture. Without that check, a late call meant for an older
// capture could end the newer one that took its place. The entry itself stays, so its resolution
// can still be read.
bool CaptureController::release_live_capture(const std::string& session_id, uint64_t epoch) {
  std::string id;
  std::optional<LiveCaptureGuard> guard;
  {
    auto g = lock_sessions();
    auto it = g->find(session_id);
    if (it == g->end() || !it->second.live || it->second.live->epoch() != epoch) return false;
    id = it->second.capture_request_id;
    guard = std::exchange(it->second.live, std::nullopt);
  }
  lifecycle_->release_capture(id);
  guard.reset();
  return true;
}

bool CaptureController::attach_control(const std::string& session_id, uint64_t epoch,
                                       std::shared_ptr<MicCaptureFeed> feed) {
  // Declared outside the lock's scope: if this was the last reference, the replaced feed, with any
  // producer it still holds, is destroyed after the lock is released.
  std::shared_ptr<MicCaptureFeed> old;
  {
    auto g = lock_sessions();
    auto it = g->find(session_id);
    if (it == g->end() || !it->second.live || it->second.live->epoch() != epoch) return false;
    old = std::exchange(it->second.control, std::move(feed));
  }
  return true;
}

// The shared pointer is copied under the lock, so the caller can go on using the feed even if the
// capture is stopped right after. Once the guard has been taken this returns null, although the
// entry may still hold the control.
std::shared_ptr<MicCaptureFeed> CaptureController::find_control(const std::string& session_id, uint64_t epoch) {
  auto g = lock_sessions();
  auto it = g->find(session_id);
  if (it == g->end() || !it->second.live || it->second.live->epoch() != epoch) return nullptr;
  return it->second.control;
}

// Acts on the newest recording only, and also works after a stop, because the entry keeps the
// request id. A live capture is first released for deletion rather than with the plain release,
// and then the deletion is requested.
MicCancelResult CaptureController::cancel_recording(const std::string& session_id) {
  std::string id;
  std::optional<LiveCaptureGuard> guard;
  {
    auto g = lock_sessions();
    auto it = g->find(session_id);
    if (it == g->end()) return MicCancelResult::FailedToSchedule{kNoCaptureForSession};
    id = it->second.capture_request_id;
    guard = std::exchange(it->second.live, std::nullopt);
  }
  if (guard) {
    lifecycle_->release_capture_for_deletion(id);
    guard.reset();
  }
  auto answer = lifecycle_->request_recording_deletion(id);
  if (!answer.ok()) return MicCancelResult::FailedToSchedule{answer.error()};
  if (std::holds_alternative<deletion_answer::Pending>(*answer)) return MicCancelResult::DeletionPending{};
  if (std::holds_alternative<deletion_answer::AlreadyDeleted>(*answer)) return MicCancelResult::AlreadyDeleted{};
  return MicCancelResult::TooLateToDelete{{std::get<deletion_answer::TooLate>(*answer).commit == 0}};
}

// Covers every unsettled recording of the session, the replaced ones included. An unknown or fully
// settled session gives an empty list, not an error.
Result<std::vector<ScheduledMicDeletion>> CaptureController::schedule_deletion(const std::string& session_id) {
  std::vector<EarlierRecording> targets;
  std::optional<LiveCaptureGuard> guard;
  std::string live_id;
  {
    auto g = lock_sessions();
    auto it = g->find(session_id);
    if (it == g->end()) return std::vector<ScheduledMicDeletion>{};
    SessionEntry& e = it->second;
    for (const auto& earlier : e.earlier) {
      if (!is_recording_resolution_settled(*earlier.resolution)) targets.push_back(earlier);
    }
    if (!is_recording_resolution_settled(*e.resolution)) {
      targets.push_back(EarlierRecording{e.capture_request_id, e.resolution});
      live_id = e.capture_request_id;
      // Empty when the recording was already stopped; the release is then skipped, but its
      // deletion is still requested below.
      guard = std::exchange(e.live, std::nullopt);
    }
  }
  if (guard) {
    lifecycle_->release_capture_for_deletion(live_id);
    guard.reset();
  }
  std::vector<ScheduledMicDeletion> out;
  for (auto& t : targets) {
    auto answer = lifecycle_->request_recording_deletion(t.capture_request_id);
    if (!answer.ok()) return err(kScheduleDeletionFailedPrefix + answer.error());
    // Only pending deletions are returned, each with the slot that will tell how it ended.
    // Recordings already deleted, or too late to delete, are left out.
    if (std::holds_alternative<deletion_answer::Pending>(*answer)) {
      out.push_back(ScheduledMicDeletion{t.capture_request_id, t.resolution});
    }
  }
  return out;
}

void CaptureController::prune_sessions() {
  // Collects the erased entries so that their destructors run after the lock is released.
  std::vector<SessionEntry> removed;
  {
    auto g = lock_sessions();
    for (auto it = g->begin(); it != g->end();) {
      SessionEntry& e = it->second;
      // One unsettled recording, even a replaced one, keeps the whole entry, because its deletion
      // is found through that entry.
      bool settled = !e.live && is_recording_resolution_settled(*e.resolution);
      for (const auto& earlier : e.earlier) settled = settled && is_recording_resolution_settled(*earlier.resolution);
      if (settled) {
        removed.push_back(std::move(e));
        it = g->erase(it);
      } else {
        ++it;
      }
    }
  }
}

// A capture takes precedence: a live one refuses the monitor, while start_recording stops a
// running monitor. The old monitor is released before the new one is constructed.
Status CaptureController::start_monitor(StreamBuilder builder) {
  if (has_live_capture()) return err(kMonitorWhileCapture);
  stop_monitor();
  const std::string id = "__mic_monitor__" + std::to_string(monitor_sequence_.fetch_add(1));
  MonitorOutcome outcome = lifecycle_->construct_monitor(id, std::move(builder));
  if (auto* live = std::get_if<monitor_outcome::Live>(&outcome)) {
    // Another start_monitor may have filled the slot since stop_monitor emptied it. The swap takes
    // that monitor out, and it is released after the lock is gone.
    std::optional<MonitorSlot> replaced;
    {
      auto g = checked(monitor_, "monitor");
      replaced = std::exchange(*g, MonitorSlot{id, std::move(live->guard)});
    }
    if (replaced) lifecycle_->release_capture(replaced->id);
    return {};
  }
  // Any outcome that is neither live nor refused is reported as superseded.
  if (std::holds_alternative<monitor_outcome::Refused>(outcome)) return err(kMonitorRefused);
  return err(kMonitorSuperseded);
}

void CaptureController::stop_monitor() {
  // Does nothing when no monitor runs. Otherwise the lifecycle is told first, and the guard inside
  // the slot goes when the function returns.
  std::optional<MonitorSlot> slot;
  {
    auto g = checked(monitor_, "monitor");
    slot = std::exchange(*g, std::nullopt);
  }
  if (slot) lifecycle_->release_capture(slot->id);
}

}  // namespace vr::mic
