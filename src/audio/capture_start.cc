/*
 * Takes a system-audio capture from request to a worker that has reported Ready. begin_start does
 * the synchronous part in a fixed order: admission, file, encoder, worker, supervisor, then
 * publication of the worker's handle, which opens its gate. start_capture then waits on a blocking
 * thread for the worker's first event and acknowledges it. Where a stage fails inside a
 * publication, the code first removes or hands to the CleanupOwner what it still holds, then
 * leaves the publication, and only then calls resolve_capture_request, which may itself wait for
 * the cleanup.
 */
#include "audio/capture_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "audio/capture_cleanup.h"
#include "audio/diagnostics.h"
#include "audio/registry.h"
#include "audio/terminal.h"
#include "lib/session_id.h"
#include "platform/fatal.h"
#include "platform/paths.h"

namespace vr::audio {

using messages::LossReason;
using messages::StartCaptureResult;
using messages::TerminalRecord;

namespace {

// Serves as the failure text of both the pipeline and the probe in a failed record built here; the
// actual cause and its text are passed separately.
constexpr char kNotLive[] = "capture did not reach Windows Live";

StartCaptureResult rejected(std::string_view id, messages::StartRejectReason reason, bool restart) {
  return StartCaptureResult(StartCaptureResult::Rejected{std::string(id), reason, restart});
}

}  // namespace

Result<std::filesystem::path> system_audio_folder(const StartCaptureDeps& deps) {
  return deps.temp_folder ? deps.temp_folder() : temp_dir();
}

// The epoch keeps captures of one session apart: session "abc" at epoch 3 in /tmp gives
// /tmp/abc-3-tab.webm.
std::filesystem::path system_audio_artifact_path(const std::filesystem::path& folder, std::string_view session_id,
                                                 uint64_t epoch) {
  return folder / (std::string(session_id) + "-" + std::to_string(epoch) + "-tab.webm");
}

Result<std::pair<UniqueFd, std::filesystem::path>> create_system_audio_artifact(const std::filesystem::path& folder,
                                                                                std::string_view session_id,
                                                                                uint64_t epoch) {
  std::filesystem::path path = system_audio_artifact_path(folder, session_id, epoch);
  // O_EXCL makes an existing name an error instead of truncating or reusing an earlier recording,
  // and mode 0600 limits the file to its owner. O_CLOEXEC keeps the descriptor from leaking into
  // programs the process executes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return err("failed to exclusively create artifact '" + path.string() + "': " + std::strerror(errno));
  }
  return std::make_pair(UniqueFd(fd), std::move(path));
}

// ----- Resolution -------------------------------------------------------------------

StartCaptureResult resolve_capture_request(const AudioState& state, std::string_view capture_request_id,
                                           uint64_t epoch, std::string_view stage, LossReason cause,
                                           std::string cause_text, StartHeldItem held) {
  // The lookup claims a live capture and sets its worker's stop flag; a worker blocked
  // on the held item must be let go before anyone waits for its cleanup.
  CaptureLookup lookup = lookup_capture_request(state, capture_request_id, epoch);
  held = std::monostate{};

  StartCaptureResult reply;
  std::string_view detail_code;
  // A record that is already committed wins over this start's own cause, which then reaches only
  // the log line.
  if (auto* t = std::get_if<CaptureLookup::Terminal>(&lookup.value)) {
    reply = messages::CaptureTerminal{std::string(capture_request_id), std::move(t->record)};
    detail_code = "replayed_terminal";
  } else if (auto* p = std::get_if<CaptureLookup::Pending>(&lookup.value)) {
    // Another party is ending this capture, so this thread only waits for its record and builds
    // none. An absent slot is treated like a timeout, and both ask for a restart.
    auto record = p->slot ? wait_for_terminal(*p->slot, state.clock().now() + state.timings().resolution_wait,
                                              state.clock())
                          : std::nullopt;
    if (record) {
      reply = messages::CaptureTerminal{std::string(capture_request_id), std::move(*record)};
      detail_code = "waiting_terminal";
    } else {
      reply = rejected(capture_request_id, messages::StartRejectReason::kQuarantineExhausted, true);
      detail_code = "waiting_timeout";
    }
  } else if (std::holds_alternative<CaptureLookup::Stale>(lookup.value)) {
    reply = rejected(capture_request_id, messages::StartRejectReason::kInvalidState, true);
    detail_code = "stale_state";
  } else {
    CaptureEntry entry = std::move(std::get<CaptureLookup::Owned>(lookup.value).entry);
    // The entry itself moves into the cleanup below, while the commit still needs to name the
    // capture afterwards, so the copy has to be taken first.
    CaptureEntry identity = entry.claimed_copy();
    // One deadline covers both the start of the cleanup and the wait for it. If the wait were 5 s
    // and start_capture_cleanup took 2 s, the receive below would have 3 s left.
    const MonoInstant deadline = state.clock().now() + state.timings().resolution_wait;
    // Must be read before the entry is moved away. The record below is chosen by a different test,
    // on the cause and the loss reason: a kStopBeforeStart cause with a loss already recorded
    // still gives a failed record.
    const bool stopped_before_start = !entry.first_packet_observed && !entry.loss_reason;
    TerminalRecord record =
        cause == LossReason::kStopBeforeStart && !entry.loss_reason
            ? build_stopped_before_start_terminal(entry.capture_request_id, entry.session_id, entry.platform,
                                                  entry.epoch)
            : build_failed_terminal(entry, cause, cause_text, encoder::PipelineResult::failure(kNotLive),
                                    messages::ProbeResult::failed(messages::ProbeResult::Kind::kMissing, kNotLive));
    CleanupHandle handle = start_capture_cleanup(state, std::move(entry), stopped_before_start, deadline);
    std::optional<CleanupHandle> keep;
    // A job that was not spawned cannot deliver a result, so its handle is kept without waiting. A
    // cleanup that reports in time is joined, and one that misses the deadline is kept too. The
    // commit receives any kept handle, so unfinished cleanup work stays owned instead of being
    // dropped here.
    if (has_unspawned_cleanup_job(handle)) {
      keep = std::move(handle);
    } else if (receive_cleanup_terminal_until(handle, deadline, state.clock())) {
      join_cleanup_thread(std::move(handle));  // its own record is discarded
    } else {
      keep = std::move(handle);
    }
    // The record counts only if the registry accepts it. On a refusal it is not sent to the
    // caller, who gets a rejection asking for a restart instead.
    if (commit_capture_terminal(state, identity, record, std::move(keep))) {
      reply = messages::CaptureTerminal{std::string(capture_request_id), std::move(record)};
      detail_code = "terminal_committed";
    } else {
      reply = rejected(capture_request_id, messages::StartRejectReason::kInvalidState, true);
      detail_code = "terminal_commit_rejected";
    }
  }
  return log_start_refusal(capture_request_id, stage, cause, std::move(reply), detail_code);
}

// The closure owns the pipeline until it runs, which is why it is mutable and can only be moved.
// The results of the abort and the stop are ignored, as no caller is left to receive them.
void defer_pipeline_abort(CleanupOwner& owner, encoder::EncoderPipeline pipeline) {
  hand_over_to_cleanup(owner, [p = std::move(pipeline)]() mutable {
    (void)p.send(encoder::EncoderMessage::abort());
    (void)encoder::stop_encoder_pipeline(p);
  });
}

void abandon_worker(const AudioState& state, std::string_view capture_request_id, uint64_t epoch,
                    CleanupOwner& owner, WasapiHandle handle) {
  // The gate is abandoned first because a closed owner runs the stop and join at once on this
  // thread, and a worker still waiting at its gate would hold up that join. The publication is
  // left last, so the worker is already handed over when the count drops.
  if (handle.start_gate) abandon_start_gate(*handle.start_gate);
  hand_over_to_cleanup(owner, [h = std::move(handle)]() mutable { (void)stop_and_join_worker(std::move(h)); });
  leave_capture_publication(state, capture_request_id, epoch);
}

std::optional<WasapiHandle> publish_worker_resources(const AudioState& state, std::string_view capture_request_id,
                                                     uint64_t epoch, WasapiHandle handle) {
  // Copied before the handle moves away, because the gate must be settled whichever way the
  // publication goes. It opens only after the registry has taken the handle, so a worker is not
  // let through while its handle is still in the start's hands.
  std::shared_ptr<StartGate> gate = handle.start_gate;
  auto back = publish_worker_handles(state, capture_request_id, epoch, std::move(handle));
  if (!back) {
    if (gate) open_start_gate(*gate);
    return std::nullopt;
  }
  if (gate) abandon_start_gate(*gate);
  return back;
}

// Tells two failures apart by whether the slot still holds the worker. If it does, the worker is
// taken out and abandoned; if it is empty, only the gate and the publication are left to settle. A
// successful spawn returns nothing without looking at the slot, so the caller has to check it.
std::optional<StartCaptureResult> check_supervisor_spawn(const AudioState& state, std::string_view capture_request_id,
                                                         uint64_t epoch, CleanupOwner& owner, StartGate& gate,
                                                         std::optional<WasapiHandle>& slot, const Status& spawned) {
  if (spawned.ok()) return std::nullopt;
  if (slot) {
    WasapiHandle handle = std::move(*slot);
    slot.reset();
    abandon_worker(state, capture_request_id, epoch, owner, std::move(handle));
    return resolve_capture_request(state, capture_request_id, epoch, "supervisor_spawn", LossReason::kInitFailed,
                                   "failed to spawn WASAPI supervisor");
  }
  abandon_start_gate(gate);
  leave_capture_publication(state, capture_request_id, epoch);
  return resolve_capture_request(state, capture_request_id, epoch, "supervisor_handle", LossReason::kInitFailed,
                                 "WASAPI handle disappeared before supervisor publication");
}

// ----- The start --------------------------------------------------------------------

namespace {

// A start that reached the Ready handshake.
struct ReadyWait {
  std::shared_ptr<Receiver<WorkerEvent>> startup;
  std::shared_ptr<CleanupOwner> owner;  // held to the end
  uint64_t epoch = 0;
};

using Begun = std::variant<Result<StartCaptureResult>, ReadyWait>;

// Returns either a finished reply or a ReadyWait. The early checks return a plain error because no
// capture exists yet; once admission has given an epoch, failures go through
// resolve_capture_request so that the request gets an answer.
Begun begin_start(const AudioState& state, const std::string& id, const std::string& session_id,
                  const ipc::ChannelPtr& on_level, const ipc::ChannelPtr& on_truth, const StartCaptureDeps& deps) {
  DiagnosticLine("start_command_entered").text("capture_request_id", id).write();
  if (auto s = lib::validate_session_id(session_id); !s) return Result<StartCaptureResult>(err(s.error()));
  // An empty id cannot make a valid record: refused before anything is admitted.
  if (id.empty()) return Result<StartCaptureResult>(err(kEmptyCaptureRequestId));

  StartAdmission admission = admit_capture(state, id, session_id);
  // A refused admission has no epoch, so there is no capture to resolve and the reply is only
  // logged and returned.
  if (auto* r = std::get_if<StartAdmission::Rejected>(&admission.value)) {
    return Result<StartCaptureResult>(
        log_start_refusal(id, "admission", std::nullopt, StartCaptureResult(*r), "admission_rejected"));
  }
  const uint64_t epoch = std::get<StartAdmission::Admitted>(admission.value).epoch;
  // Wraps the resolution as a finished start. It can wait for the capture's cleanup, so call
  // leave() first if a publication has been entered.
  auto resolve = [&](std::string_view stage, LossReason cause, std::string text,
                     StartHeldItem held = {}) -> Begun {
    return Result<StartCaptureResult>(
        resolve_capture_request(state, id, epoch, stage, cause, std::move(text), std::move(held)));
  };
  auto leave = [&] { leave_capture_publication(state, id, epoch); };

  auto admitted_at = qpc_now_hns();
  // No publication has been entered at this point or at the refusal just below, so neither calls
  // leave().
  if (!admitted_at) return resolve("admission_qpc", LossReason::kInitFailed, admitted_at.error());
  if (!enter_capture_publication(state, id, epoch)) {
    return resolve("initialization_reservation", LossReason::kStopBeforeStart, "Stop won before encoder initialization");
  }
  // Holding the owner directly lets later failures hand over their resources without another
  // registry lookup, even after a Stop has claimed the capture.
  std::shared_ptr<CleanupOwner> owner = clone_cleanup_owner(state, id, epoch);
  if (!owner) {
    leave();
    return resolve("initialization_owner", LossReason::kStopBeforeStart, "capture epoch lost its cleanup owner");
  }
  auto folder = system_audio_folder(deps);
  if (!folder) {
    leave();
    return resolve("artifact", LossReason::kInitFailed, folder.error());
  }
  auto artifact = create_system_audio_artifact(*folder, session_id, epoch);
  if (!artifact) {
    leave();
    return resolve("artifact", LossReason::kInitFailed, artifact.error());
  }
  const std::filesystem::path path = artifact->second;
  auto pipeline = encoder::spawn_encoder_pipeline(encoder::recording_encoder_config(), std::move(artifact->first),
                                                  path, state.spawner(), deps.encoder_hooks);
  if (!pipeline) {
    // The capture has no pipeline to write this file, so it is removed here; the later failure
    // paths leave it in place. The error_code overload keeps a failed removal from throwing and
    // hiding the encoder's own error.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    leave();
    return resolve("encoder", LossReason::kInitFailed, pipeline.error());
  }
  std::optional<encoder::EncoderSender> sender = encoder::clone_encoder_sender(*pipeline);
  // From here the encoder pipeline exists, so a failure must hand it over to be aborted and
  // stopped.
  if (!sender) {
    defer_pipeline_abort(*owner, std::move(*pipeline));
    leave();
    return resolve("encoder_sender", LossReason::kInitFailed, "failed to clone encoder sender");
  }
  auto published = publish_encoder_pipeline(state, id, epoch, std::move(*pipeline), std::move(*sender));
  // The variant shows who owns the pipeline now: getting it back means publication was refused and
  // this start must dispose of it, while a bridge means it was taken.
  if (auto* back = std::get_if<encoder::EncoderPipeline>(&published)) {
    defer_pipeline_abort(*owner, std::move(*back));
    leave();
    return resolve("pipeline_publication", LossReason::kStopBeforeStart, "Stop won before encoder publication");
  }
  std::shared_ptr<PcmBridge> bridge = std::get<std::shared_ptr<PcmBridge>>(published);

  // The stop flag, the outcome and the gate are each shared by the worker's inputs and the
  // WasapiHandle, so whoever holds the handle acts on the same objects that the worker sees.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto outcome = std::make_shared<CaptureOutcomeState>();
  auto first_packet_claimed = std::make_shared<std::atomic<bool>>(false);
  auto [startup_tx, startup_rx] = bounded_channel<WorkerEvent>(1);
  auto [completion_tx, completion_rx] = channel<WorkerCompletion>();
  auto stats = make_capture_stats(state.clock().now());
  auto gate = std::make_shared<StartGate>();

  // The resources of the worker are a second publication, since a Stop may have come after the
  // encoder's. The pipeline was already taken above, so a refusal here has none to hand over.
  if (!enter_capture_publication(state, id, epoch)) {
    abandon_start_gate(*gate);
    return resolve("worker_initialization_reservation", LossReason::kStopBeforeStart,
                   "Stop won before WASAPI worker initialization");
  }
  WorkerInputs in;
  in.capture_request_id = id;
  in.epoch = epoch;
  // The track begins where the session's first capture was admitted: this one, or
  // the microphone's when that came first.
  in.admission_hns =
      hns_from_instant(state.session_origins->note(session_id, instant_from_hns(*admitted_at)));
  in.stop = stop;
  in.gate = gate;
  in.startup = std::move(startup_tx);
  in.completion = std::move(completion_tx);
  in.stats = stats;
  in.outcome = outcome;
  in.first_packet_claimed = first_packet_claimed;
  in.bridge = bridge;
  in.on_level = on_level;
  in.on_truth = on_truth;
  // The callback runs on the worker's side and may outlast this function, so it copies the state,
  // id and epoch instead of referring to them.
  in.record_first_packet = [state, id, epoch] { return record_first_packet(state, id, epoch); };
  in.enumerator_factory = deps.enumerator_factory;
  in.clock = &state.clock();
  in.stop_wait = state.timings().stop_wait;
  // The thread starts before anything else knows its handle, and its gate stays pending until
  // publish_worker_resources settles it. Every exit from here on must therefore open or abandon
  // the gate.
  auto worker = spawn_thread<std::monostate>(state.spawner(), kWorkerThreadName,
                                             [in = std::move(in)]() mutable { return wasapi_worker_main(std::move(in)); });
  if (!worker) {
    abandon_start_gate(*gate);
    leave();
    return resolve("worker_spawn", LossReason::kInitFailed, "failed to spawn WASAPI worker: " + worker.error());
  }
  std::optional<WasapiHandle> handle = WasapiHandle{stop, gate, outcome, std::move(*worker)};

  // Boxing the receiver lets the supervisor's closure move it out through the pointer without
  // being mutable.
  auto completion = std::make_shared<Receiver<WorkerCompletion>>(std::move(completion_rx));
  auto supervisor = spawn_thread<std::monostate>(state.spawner(), kSupervisorThreadName,
                                                 [state, completion, on_truth, id, epoch]() {
                                                   run_wasapi_supervisor(state, std::move(*completion), on_truth, id,
                                                                         epoch);
                                                   return std::monostate{};
                                                 });
  Status spawned;
  if (supervisor) {
    // Nobody joins the supervisor, so it works on its own copies of the state, the channel, the id
    // and the epoch.
    supervisor->detach();
  } else {
    spawned = err(supervisor.error());
  }
  if (auto reply = check_supervisor_spawn(state, id, epoch, *owner, *gate, handle, spawned)) {
    return Result<StartCaptureResult>(std::move(*reply));
  }
  // Covers a supervisor that started while the slot is empty, a case that check_supervisor_spawn
  // does not report.
  if (!handle) {
    abandon_start_gate(*gate);
    leave();
    return resolve("resource_handle", LossReason::kInitFailed, "WASAPI handle disappeared before resource publication");
  }
  WasapiHandle taken = std::move(*handle);
  handle.reset();
  if (auto back = publish_worker_resources(state, id, epoch, std::move(taken))) {
    // publish_worker_resources has already abandoned the gate. abandon_worker does so again
    // without effect, because a gate leaves pending only once, and then queues the join and leaves
    // the publication.
    abandon_worker(state, id, epoch, *owner, std::move(*back));
    return resolve("platform_resource_publication", LossReason::kStopBeforeStart,
                   "Stop won before WASAPI resource publication");
  }
  // The receiver is boxed so that the blocking job can use it while the coroutine keeps access to
  // it for a timeout.
  return ReadyWait{std::make_shared<Receiver<WorkerEvent>>(std::move(startup_rx)), std::move(owner), epoch};
}

// What the blocking wait brings back to the coroutine; the event is meaningful only when the
// status is kValue.
struct WaitOutcome {
  RecvStatus status = RecvStatus::kTimeout;
  std::optional<WorkerEvent> event;
};

}  // namespace

// Apart from the runtime, the parameters are taken by value because the coroutine goes on using
// them after it suspends, when the caller's arguments may be gone.
rt::Task<Result<StartCaptureResult>> start_capture(rt::Runtime& runtime, AudioState state,
                                                   std::string capture_request_id, std::string session_id,
                                                   ipc::ChannelPtr on_level, ipc::ChannelPtr on_truth,
                                                   std::shared_ptr<const StartCaptureDeps> deps) {
  Begun begun = begin_start(state, capture_request_id, session_id, on_level, on_truth, *deps);
  if (auto* done = std::get_if<Result<StartCaptureResult>>(&begun)) co_return std::move(*done);
  ReadyWait wait = std::move(std::get<ReadyWait>(begun));
  const std::string& id = capture_request_id;
  const uint64_t epoch = wait.epoch;

  const auto ready_wait = state.timings().ready_wait;
  auto startup = wait.startup;
  // The awaitable is a named local: a temporary holding captures inside a co_await
  // expression is destroyed twice by this compiler.
  auto job = runtime.spawn_blocking([startup, ready_wait] {
    WaitOutcome out;
    // Measured on the steady clock, not on state.clock(), so replacing the state's clock does not
    // shorten this wait.
    out.status = startup->recv_until(std::chrono::steady_clock::now() + ready_wait, out.event);
    return out;
  });
  auto waited = co_await job;
  if (!waited) co_return err(waited.error());

  auto resolve = [&](std::string_view stage, LossReason cause, std::string text, StartHeldItem held = {}) {
    return Result<StartCaptureResult>(
        resolve_capture_request(state, id, epoch, stage, cause, std::move(text), std::move(held)));
  };
  // Moves the receiver itself out of its box. Releasing the held item then closes the receiving
  // end, even if the finished job's closure still keeps a reference to the box.
  auto take_receiver = [&]() -> StartHeldItem {
    Receiver<WorkerEvent> r = std::move(*wait.startup);
    return StartHeldItem(std::move(r));
  };
  startup.reset();

  switch (waited->status) {
    case RecvStatus::kTimeout:
    case RecvStatus::kEmpty: {
      // Silence alone does not say why the worker is late. A capture still starting or live has
      // missed its deadline; otherwise a recorded loss supplies the cause, and without one a Stop
      // is taken to have ended it. The receiver goes along each time, so a worker blocked on the
      // handshake is let go before the cleanup is awaited.
      if (is_capture_starting(state, id, epoch) || is_capture_live(state, id, epoch)) {
        co_return resolve("initialization_deadline", LossReason::kInitFailed,
                          "WASAPI initialization did not complete before the deadline", take_receiver());
      }
      if (auto loss = read_recorded_loss_reason(state, id, epoch)) {
        co_return resolve("initialization_loss", *loss, "capture was lost while waiting for WASAPI initialization",
                          take_receiver());
      }
      co_return resolve("initialization_stop", LossReason::kStopBeforeStart,
                        "Stop won while waiting for WASAPI initialization", take_receiver());
    }
    case RecvStatus::kDisconnected:
      // The sending end is gone, so no worker can be blocked on the receiver and no held item is
      // passed.
      co_return resolve("worker_startup_channel", LossReason::kWorkerExited,
                        "WASAPI worker exited before Ready publication");
    case RecvStatus::kValue: break;
  }
  WorkerEvent event = std::move(*waited->event);
  if (auto* failed = std::get_if<WorkerEvent::Failed>(&event.value)) {
    co_return resolve("worker_startup", failed->reason, failed->detail);
  }
  if (std::holds_alternative<WorkerEvent::FirstPacket>(event.value)) {
    // The handshake requires Ready or Failed as the first event. A first packet here means the
    // protocol itself is broken, so the process stops instead of resolving the request.
    fatal("internal error: entered unreachable code: Ready must precede first packet");
  }
  OneshotSender<ReadyAck> ack = std::move(std::get<WorkerEvent::Ready>(event.value).ack);
  // A Stop may have claimed the capture while Ready was in transit, so the state is checked before
  // the acknowledgement. On refusal the unsent ack travels as the held item, and dropping it
  // releases a worker that waits for the answer.
  if (!is_capture_starting(state, id, epoch) && !is_capture_live(state, id, epoch)) {
    co_return resolve("ready_starting_check", LossReason::kStopBeforeStart, "Stop won before Ready publication",
                      StartHeldItem(std::move(ack)));
  }
  // A failed send means the worker no longer listens for the answer, so it is reported as exited
  // although its Ready did arrive.
  if (!ack.send(ReadyAck{})) {
    co_return resolve("ready_acceptance", LossReason::kWorkerExited, "WASAPI worker exited before Ready acceptance");
  }
  // Success means only that the worker is ready: the reply is Waiting, and the first packet is
  // recorded later through the record_first_packet callback.
  co_return Result<StartCaptureResult>(StartCaptureResult(messages::StartCaptureResult::Waiting{
      {id, session_id, epoch, messages::CapturePlatform::kWindows, messages::CaptureCompatibility::kNone}}));
}

}  // namespace vr::audio
