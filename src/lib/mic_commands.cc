/*
 * Connects the microphone commands to the capture controller, and can hold back the answer to a
 * start until audio is confirmed live. Each recording gets one feed, shared by its stream, the
 * controller and the confirmation wait, and through it the capture state and muting are reached. A
 * started recording is known by session id and epoch together, and releasing or muting it takes
 * both. Most bodies only pass arguments on and turn the controller's result into JSON;
 * start_mic_capture is the one with several steps.
 */
#include "lib/mic_commands.h"

#include "lib/session_id.h"
#include "messages/capture.h"
#include "mic/stream_builder.h"

namespace vr::lib {

namespace {

using messages::MicStartResult;
using messages::to_json;

encoder::EncoderConfig recording_config() { return encoder::recording_encoder_config(); }

}  // namespace

// Polls the feed's handshake until it is settled or time runs out. The feed is taken as a
// shared_ptr by value, so the coroutine keeps it alive while it sleeps.
rt::Task<Confirmation> wait_for_capture_confirmation(rt::Runtime& runtime, std::shared_ptr<mic::MicCaptureFeed> feed,
                                                     std::chrono::milliseconds timeout) {
  const MonoInstant deadline = runtime.clock().now() + timeout;
  for (;;) {
    // The state is read before the clock, so a capture that went live during the last sleep still
    // counts as confirmed. It also means a zero timeout reads the state once and returns without
    // sleeping.
    switch (feed->handshake()) {
      case mic::CaptureHandshakeState::kLive:
        co_return Confirmation::kConfirmed;
      case mic::CaptureHandshakeState::kFailed:
        co_return Confirmation::kDeviceLost;
      case mic::CaptureHandshakeState::kPending:
        break;
      default:
        fatal("internal error: entered unreachable code: capture handshake only stores defined states");
    }
    const MonoInstant now = runtime.clock().now();
    if (now >= deadline) co_return Confirmation::kTimedOut;
    // Sleeps no longer than the time left: with 3 ms to go and a longer poll step, it sleeps 3 ms
    // and then takes a last look.
    co_await runtime.sleep(std::min<std::chrono::nanoseconds>(deadline - now, kConfirmPoll));
  }
}

void register_mic_commands(Dispatcher& d, rt::Runtime& runtime, MicCommandDeps deps) {
  auto controller = deps.controller;
  auto host = deps.audio_host;
  auto stream_deps = deps.stream;
  // A stream host given by the caller is kept; only a missing one is filled in. This has to happen
  // before the lambdas below copy stream_deps.
  if (!stream_deps.host) stream_deps.host = host;
  rt::Runtime* rt = &runtime;

  d.set_task("check_mic_permission", [host](Invocation) -> rt::Task<Answer> {
    // Permission is judged by whether a default input device exists; no stream is opened for it.
    const bool present = host->default_input_device() != nullptr;
    co_return to_json(messages::MicPermissionStatus{present});
  });
  d.set_task("request_mic_permission", [](Invocation) -> rt::Task<Answer> { co_return null_answer(); });

  d.set_task("start_mic_monitor", [controller, stream_deps](Invocation inv) -> rt::Task<Answer> {
    std::optional<std::string> device = inv.args.opt_string("deviceId");
    // A missing or null deviceId falls back to the stored selection. An empty string counts as
    // given and is passed on as it is.
    if (!device) device = controller->read_selected_device();
    // A monitor has no feed, hence the nullptr: there is no handshake to wait for and no mute
    // control.
    Status s = controller->start_monitor(mic::mic_stream_builder(device, inv.args.channel("onLevel"), nullptr, stream_deps));
    if (!s.ok()) co_return err(s.error());
    co_return null_answer();
  });
  d.set_task("stop_mic_monitor", [controller](Invocation) -> rt::Task<Answer> {
    controller->stop_monitor();
    co_return null_answer();
  });

  d.set_task("start_mic_capture", [controller, stream_deps, rt](Invocation inv) -> rt::Task<Answer> {
    const std::string session_id = inv.args.string("sessionId");
    // Checked before anything is created, so a bad id leaves no feed or stream behind.
    if (Status s = validate_session_id(session_id); !s.ok()) co_return err(s.error());
    // The mute state is set when the feed is made, before any stream can use it, so a recording
    // asked to start muted does not begin unmuted.
    auto feed = std::make_shared<mic::MicCaptureFeed>(inv.args.opt_bool("muted").value_or(false));
    auto builder = mic::mic_stream_builder(controller->read_selected_device(), inv.args.channel("onLevel"), feed,
                                           stream_deps);
    MicStartResult result = controller->start_recording(session_id, std::move(builder), recording_config(), feed);
    // Points into result, which must stay unmoved while recording is in use. It is null when the
    // start ended in some other outcome.
    auto* recording = std::get_if<MicStartResult::Recording>(&result.value);
    // Done before the wait below, so the feed is registered under its session and epoch while
    // confirmation is still pending.
    if (recording) controller->attach_control(session_id, recording->epoch, feed);
    // Without confirmLive the answer goes out at once. An outcome other than Recording is also
    // returned as it is, since there is nothing to confirm.
    if (!inv.args.opt_bool("confirmLive").value_or(false) || !recording) co_return to_json(result);
    const uint64_t epoch = recording->epoch;
    if (co_await wait_for_capture_confirmation(*rt, feed, kConfirmTimeout) == Confirmation::kConfirmed) {
      co_return to_json(result);
    }
    // A capture that was not confirmed is released before answering, so the front end is not told
    // of a failure while it goes on recording. The epoch limits the release to the recording
    // started here.
    controller->release_live_capture(session_id, epoch);
    // The zero timeout makes this a single look at the state after the release, used only to
    // choose the reason. If the capture went live in the meantime it is still reported as not
    // confirmed, because it has already been released.
    const bool lost = co_await wait_for_capture_confirmation(*rt, feed, std::chrono::milliseconds(0)) ==
                      Confirmation::kDeviceLost;
    co_return to_json(MicStartResult(MicStartResult::FailedUnverified{lost ? kDeviceLostBeforeConfirm : kCaptureNotConfirmed}));
  });

  d.set_task("stop_mic_capture", [controller](Invocation inv) -> rt::Task<Answer> {
    const std::string session_id = inv.args.string("sessionId");
    // Tests whether an epoch was given, not its value, so epoch 0 also takes this path. It
    // releases that one recording and answers with the session's resolution; without an epoch the
    // controller stops by session id alone.
    if (auto epoch = inv.args.opt_u64("epoch")) {
      controller->release_live_capture(session_id, *epoch);
      co_return to_json(controller->get_session_resolution(session_id));
    }
    co_return to_json(controller->stop_recording(session_id));
  });
  d.set_task("cancel_mic_capture", [controller](Invocation inv) -> rt::Task<Answer> {
    co_return to_json(controller->cancel_recording(inv.args.string("sessionId")));
  });
  d.set_task("get_mic_capture_resolution", [controller](Invocation inv) -> rt::Task<Answer> {
    co_return to_json(controller->get_session_resolution(inv.args.string("sessionId")));
  });
  d.set_task("set_mic_capture_muted", [controller, rt](Invocation inv) -> rt::Task<Answer> {
    const std::string session_id = inv.args.string("sessionId");
    if (Status s = validate_session_id(session_id); !s.ok()) co_return err(s.error());
    // Both session and epoch must match, so a late mute request for an earlier recording does not
    // reach a newer one of the same session.
    auto feed = controller->find_control(session_id, inv.args.u64("epoch"));
    if (!feed) co_return err(kNoLiveCaptureForEpoch);
    const bool muted = inv.args.boolean("muted");
    // A named awaitable: GCC 12 destroys a temporary one twice, and with it the
    // closure's share of the feed.
    auto mute = rt->spawn_blocking([feed, muted] { return mic::apply_mute_change(*feed, muted); });
    auto done = co_await mute;
    // Two levels of failure: done fails when the blocking job itself did, *done when the mute
    // change was refused. Only the first gets a prefix.
    if (!done.ok()) co_return err("microphone mute control failed: " + done.error());
    if (!done->ok()) co_return err(done->error());
    co_return null_answer();
  });
}

}  // namespace vr::lib
