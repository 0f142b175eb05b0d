/*
 * Both ways of ending a capture here, the stop command and the worker's supervisor, follow one
 * path: take over the entry, keep a claimed copy as its identity, fix the two deadlines, move the
 * entry into a job on a cleanup thread and wait for the record that job returns. The job and its
 * waiter share the phase cell: the job advances it, and the waiter reads it once the stop deadline
 * has passed to choose between waiting longer and committing a quarantine terminal. The job's
 * steps run in a fixed order, because the encoder may only be finished after the bridge, the
 * start's publications and the worker are done.
 */
#include "audio/capture_cleanup.h"

#include <utility>

#include "audio/pcm_bridge.h"
#include "audio/registry.h"
#include "audio/terminal.h"

namespace vr::audio {

using messages::LossReason;
using messages::StopCaptureResult;
using messages::TerminalRecord;

BridgeShutdown shut_down_pcm_bridge(CleanupPhaseCell& phase, PcmBridge* bridge, MonoInstant deadline,
                                    const MonotonicClock& clock, bool abort_if_not_drained) {
  // With no bridge there is nothing left to drain, so this alone does not cost the capture its
  // good ending.
  if (bridge == nullptr) return {true, true};
  const bool sealed = seal_pcm_bridge(*bridge).ok();
  bool drained = false;
  if (sealed) {
    auto d = wait_bridge_drained_until(*bridge, deadline, clock);
    drained = d.ok() && *d;
    // The phase is not touched and the sender stays open on this return; run_capture_cleanup moves
    // the phase itself once it has decided between finishing and aborting.
    if (drained || !abort_if_not_drained) return {true, drained};
  } else if (!abort_if_not_drained) {
    return {false, false};
  }
  (void)wait_bridge_drained(*bridge);
  advance_cleanup_phase(phase, CleanupPhase::kBridgeClosed);
  (void)abort_encoder_via_bridge(*bridge);
  (void)close_bridge_sender(*bridge);
  // Drained stays false although the wait above had no deadline: missing the deadline is what
  // counts, and it sends run_capture_cleanup down the aborting path.
  return {sealed, false};
}

bool abort_pcm_bridge(CleanupPhaseCell& phase, PcmBridge* bridge) {
  if (!advance_cleanup_phase(phase, CleanupPhase::kBridgeClosed)) {
    // A phase already at BridgeClosed counts as success. That is the case after
    // shut_down_pcm_bridge gave up on draining, and the abort and the close are then issued a
    // second time.
    if (phase.is_poisoned() || read_cleanup_phase(phase) != CleanupPhase::kBridgeClosed) return false;
  }
  if (bridge != nullptr) {
    (void)abort_encoder_via_bridge(*bridge);
    (void)close_bridge_sender(*bridge);
  }
  return true;
}

namespace {

// What the cleanup takes from the claimed entry.
struct CleanupJobData {
  std::optional<encoder::EncoderPipeline> pipeline;
  std::string capture_request_id;
  std::string session_id;
  MonoInstant stop_deadline{};
  MonoInstant absolute_deadline{};
  std::shared_ptr<PublicationGate> publication_gate;
  std::shared_ptr<CleanupOwner> cleanup_owner;
  std::shared_ptr<PcmBridge> bridge;
  // Moved in from the entry, so the cleanup thread is the one that stops and joins the worker.
  std::optional<WasapiHandle> worker;
  uint64_t epoch = 0;
  encoder::RetainedArtifactHandle retained;
  bool stopped_before_start = false;
  bool endpoint_changed_before_first_packet = false;
  bool first_packet_observed = false;
  std::optional<LossReason> recorded_loss;
  // Not owned: it points at the AudioState's clock, which must outlive the cleanup thread, and
  // that thread can outlast the caller that started it.
  const MonotonicClock* clock = nullptr;
};

TerminalRecord run_capture_cleanup(CleanupJobData job, const std::shared_ptr<CleanupPhaseCell>& phase) {
  const MonotonicClock& clock = *job.clock;
  // 1. Close the bridge.
  bool drained = shut_down_pcm_bridge(*phase, job.bridge.get(), job.stop_deadline, clock, true).drained;
  // 2. The start's publications.
  bool publications_in_time = true;
  if (job.publication_gate &&
      !wait_publications_done_until(*job.publication_gate, job.stop_deadline, clock)) {
    // A late start is still waited for, now without a deadline, so the later steps do not overlap
    // its publications. Only the outcome changes: both flags are cleared, which rules out the
    // finish and tells decide_terminal that the capture did not drain.
    publications_in_time = false;
    (void)wait_publications_done(*job.publication_gate);
    drained = false;
  }
  // 3. What the start handed over.
  if (job.cleanup_owner) run_deferred_cleanup(*job.cleanup_owner);
  // 4. A good ending keeps the encoder's audio; any other aborts it.
  const bool finish = publications_in_time && drained && !job.stopped_before_start &&
                      !job.endpoint_changed_before_first_packet;
  // On the good path shut_down_pcm_bridge returned before moving the phase, so it moves here. The
  // other path also covers a bridge that drained in time while another condition failed, for
  // example a stop before the first packet; its encoder has not been aborted yet.
  if (finish) {
    advance_cleanup_phase(*phase, CleanupPhase::kBridgeClosed);
  } else {
    abort_pcm_bridge(*phase, job.bridge.get());
  }
  // 5. The worker.
  std::optional<LossReason> loss = job.recorded_loss;
  // The join has to precede the encoder step, which reads the tail the worker leaves behind when
  // it stops.
  if (job.worker) {
    WorkerLoss w = stop_and_join_worker(std::move(*job.worker));
    job.worker.reset();
    // The loss recorded in the entry wins, then the worker's end reason, then its degradation
    // reason. With nothing recorded and no end reason, a degradation alone becomes the loss in the
    // record.
    if (!loss) loss = w.end_reason ? w.end_reason : w.degradation_reason;
  }
  // 6, 7. The encoder.
  advance_cleanup_phase(*phase, CleanupPhase::kFinalizing);
  encoder::PipelineResult result;
  if (!job.pipeline) {
    // A missing pipeline becomes a failed result instead of an early return, so the capture still
    // gets a terminal record.
    result = encoder::PipelineResult::failure("encoder context missing");
  } else {
    if (finish) {
      // The end of the track the worker left at its stop goes in before the finish.
      std::vector<float> tail;
      if (job.bridge) {
        auto slot = job.bridge->tail.lock();
        // The swap keeps the lock only for the exchange, and the send happens after its release. A
        // poisoned tail is skipped, and the encoder then finishes without those samples.
        if (!slot.poisoned()) tail.swap(*slot);
      }
      if (!tail.empty()) (void)job.pipeline->send(encoder::EncoderMessage::samples(std::move(tail)));
      (void)job.pipeline->send(encoder::EncoderMessage::finish());
    }
    // Runs on both paths. Without a finish no message is sent here, since the abort already went
    // through the bridge.
    result = encoder::stop_encoder_pipeline(*job.pipeline);
  }
  // 8, 9. The record.
  CaptureEntry identity = CaptureEntry::identity(job.capture_request_id, job.session_id, job.epoch);
  identity.first_packet_observed = job.first_packet_observed;
  identity.loss_reason = loss;
  TerminalDecisionInputs in;
  // Points at a local, which is enough because decide_terminal is called before this function
  // returns.
  in.entry = &identity;
  in.drained = drained;
  in.stopped_before_start = job.stopped_before_start;
  in.endpoint_changed_before_first_packet = job.endpoint_changed_before_first_packet;
  in.pipeline = std::move(result);
  if (job.retained) in.probe = retained_artifact_probe(job.retained, job.absolute_deadline, clock);
  // Reaching Probing lets await_capture_completion wait until the absolute deadline. The callback
  // holds its own reference to the phase cell.
  in.on_probing = [phase] { advance_cleanup_phase(*phase, CleanupPhase::kProbing); };
  TerminalRecord record = decide_terminal(std::move(in));
  // 10. Release the rest before handing the record over.
  job.bridge.reset();
  job.publication_gate.reset();
  job.cleanup_owner.reset();
  job.retained.reset();
  job.pipeline.reset();
  return record;
}

}  // namespace

CleanupHandle start_capture_cleanup(const AudioState& state, CaptureEntry entry, bool stopped_before_start,
                                    MonoInstant stop_deadline) {
  CleanupJobData job;
  // The same sum the callers compute for their own wait, so the probe and the waiter share one
  // limit: a stop deadline at 3 s with a grace of 30 s gives 33 s.
  job.absolute_deadline = stop_deadline + state.timings().shutdown_grace;
  // Must come before the move below, which leaves entry.pipeline moved-from.
  if (entry.pipeline) job.retained = entry.pipeline->retained_handle();
  job.pipeline = std::move(entry.pipeline);
  job.capture_request_id = entry.capture_request_id;
  job.session_id = entry.session_id;
  job.stop_deadline = stop_deadline;
  job.publication_gate = entry.publication_gate;
  job.cleanup_owner = entry.cleanup_owner;
  job.bridge = std::move(entry.pcm_bridge);
  job.worker = std::move(entry.worker);
  job.epoch = entry.epoch;
  job.stopped_before_start = stopped_before_start;
  // Only an endpoint change before any packet rules out the finish. After a first packet the flag
  // is false, and the audio captured so far can still be kept.
  job.endpoint_changed_before_first_packet =
      entry.loss_reason == LossReason::kEndpointChanged && !entry.first_packet_observed;
  job.first_packet_observed = entry.first_packet_observed;
  job.recorded_loss = entry.loss_reason;
  job.clock = &state.clock();
  return start_cleanup_thread(
      [job = std::move(job)](const std::shared_ptr<CleanupPhaseCell>& phase) mutable {
        return run_capture_cleanup(std::move(job), phase);
      },
      state.spawner());
}

Result<TerminalRecord> await_capture_completion(const AudioState& state, const CaptureEntry& identity,
                                                CleanupHandle handle, MonoInstant stop_deadline,
                                                MonoInstant absolute_deadline) {
  const MonotonicClock& clock = state.clock();
  std::optional<TerminalRecord> record;
  // A handle that still holds its unspawned job has no thread to send a record, so waiting on it
  // would only use up the deadline.
  if (!has_unspawned_cleanup_job(handle)) record = receive_cleanup_terminal_until(handle, stop_deadline, clock);
  if (!record && absolute_deadline > stop_deadline) {
    // The phase is read once, after the first wait. With deadlines at 3 s and 33 s, a job found
    // finalizing at 3 s gets until 33 s, while one still at BridgeClosed is quarantined at once.
    // Finished covers a record that arrived between the timeout and this read.
    switch (read_cleanup_phase(*handle.phase)) {
      case CleanupPhase::kFinished: record = try_receive_cleanup_terminal(handle); break;
      // Finishing the encoder and reading the file back both take time that grows
      // with the recording; neither should cost a good file its record.
      case CleanupPhase::kFinalizing:
      case CleanupPhase::kProbing: record = receive_cleanup_terminal_until(handle, absolute_deadline, clock); break;
      default: break;
    }
  }
  if (record) {
    if (!commit_capture_terminal(state, identity, *record)) return err(kCommitLostEpoch);
    return std::move(*record);
  }
  TerminalRecord quarantine = build_quarantine_terminal(identity);
  // The handle goes along with the commit because the cleanup may still be running and using the
  // capture's resources.
  if (!commit_capture_terminal(state, identity, quarantine, std::move(handle))) return err(kCommitLostEpoch);
  return quarantine;
}

Result<StopCaptureResult> stop_capture(const AudioState& state, const messages::StopCaptureArgs& args) {
  CaptureLookup lookup = lookup_capture_request(state, args.capture_request_id, args.epoch);
  if (auto* stale = std::get_if<CaptureLookup::Stale>(&lookup.value)) {
    return StopCaptureResult(StopCaptureResult::Stale{args.capture_request_id, args.epoch, stale->reason});
  }
  if (auto* terminal = std::get_if<CaptureLookup::Terminal>(&lookup.value)) {
    return StopCaptureResult(messages::CaptureTerminal{args.capture_request_id, std::move(terminal->record)});
  }
  if (auto* pending = std::get_if<CaptureLookup::Pending>(&lookup.value)) {
    // Another party claimed the capture first (its worker ended it) and may still be
    // finishing and reading back its file. That party commits a record, the good one or
    // the quarantine's, by its own absolute deadline, which began before this stop: wait
    // as long, or a track being read back would be answered as needing a restart.
    const MonoInstant deadline = state.clock().now() + state.timings().stop_wait + state.timings().shutdown_grace;
    // Without a slot there is nothing to wait on, and the answer is the restart-required one
    // below.
    auto record = pending->slot ? wait_for_terminal(*pending->slot, deadline, state.clock()) : std::nullopt;
    if (record) return StopCaptureResult(messages::CaptureTerminal{args.capture_request_id, std::move(*record)});
    return StopCaptureResult(
        StopCaptureResult::Stale{args.capture_request_id, args.epoch, messages::StaleReason::kRestartRequired});
  }
  CaptureEntry entry = std::move(std::get<CaptureLookup::Owned>(lookup.value).entry);
  // Taken before the entry is moved into the cleanup; the commit needs the ids, epoch and terminal
  // slot afterwards.
  CaptureEntry identity = entry.claimed_copy();
  const MonoInstant stop_deadline = state.clock().now() + state.timings().stop_wait;
  const MonoInstant absolute_deadline = stop_deadline + state.timings().shutdown_grace;
  // A recorded loss excludes this case: an endpoint change before the first packet is passed on
  // through its own flag in start_capture_cleanup.
  const bool stopped_before_start = !entry.first_packet_observed && !entry.loss_reason;
  CleanupHandle handle = start_capture_cleanup(state, std::move(entry), stopped_before_start, stop_deadline);
  auto record = await_capture_completion(state, identity, std::move(handle), stop_deadline, absolute_deadline);
  if (!record) return err(record.error());
  return StopCaptureResult(messages::CaptureTerminal{args.capture_request_id, std::move(*record)});
}

void run_wasapi_supervisor(const AudioState& state, Receiver<WorkerCompletion> completion, ipc::ChannelPtr on_truth,
                           std::string capture_request_id, uint64_t epoch) {
  std::string detail;
  // Stays in force when recv yields nothing, that is, when the worker went away without sending a
  // completion.
  LossReason reason = LossReason::kWorkerPanic;
  if (auto c = completion.recv()) {
    if (auto* failed = std::get_if<WorkerCompletion::Failed>(&c->value)) {
      detail = failed->detail;
      reason = failed->reason;
    } else {
      detail = "WASAPI worker exited unexpectedly";
      reason = LossReason::kWorkerExited;
    }
  } else {
    detail = "WASAPI completion signal was dropped";
  }
  std::optional<CaptureEntry> claimed = claim_ended_capture(state, capture_request_id, epoch, reason);
  // Nothing was claimed, so the capture is not this thread's to end: no loss is reported and no
  // second cleanup starts.
  if (!claimed) return;
  // A loss already recorded in the entry takes precedence over what the completion says.
  const LossReason reported = claimed->loss_reason.value_or(reason);
  // Sent before the cleanup starts, so the listener need not wait for the deadlines to learn of
  // the loss.
  if (on_truth) {
    (void)send_truth_message(on_truth, messages::CaptureTruthMessage(messages::capture_truth_message::Lost{
                                           capture_request_id, epoch, messages::CapturePlatform::kWindows, reported}));
  }
  CaptureEntry identity = claimed->claimed_copy();
  const MonoInstant stop_deadline = state.clock().now() + state.timings().stop_wait;
  const MonoInstant absolute_deadline = stop_deadline + state.timings().shutdown_grace;
  const bool stopped_before_start = !claimed->first_packet_observed && !claimed->loss_reason;
  CleanupHandle handle = start_capture_cleanup(state, std::move(*claimed), stopped_before_start, stop_deadline);
  auto record = await_capture_completion(state, identity, std::move(handle), stop_deadline, absolute_deadline);
  // If the commit failed, no terminal message follows the loss message.
  if (record && on_truth) {
    (void)send_truth_message(on_truth,
                             messages::CaptureTruthMessage(messages::CaptureTerminal{capture_request_id, *record}));
  }
}

}  // namespace vr::audio
