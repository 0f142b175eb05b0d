/*
 * Binds the capture commands to the dispatcher and turns their results into JSON answers. Start
 * runs as a task, stop as a task that hands its blocking wait to the pool, and the successor
 * reconciliation inline. The handlers hold their own copies of the state, and the two that need
 * dependencies share one immutable set.
 */
#include "audio/capture_commands.h"

#include "audio/capture_cleanup.h"
#include "messages/json.h"

namespace vr::audio {

namespace {

template <class T>
lib::Answer json_answer(const Result<T>& r) {
  if (!r.ok()) return err(r.error());
  return messages::to_json(*r);
}

rt::Task<lib::Answer> run_start(rt::Runtime& runtime, AudioState state, std::shared_ptr<const CaptureCommandDeps> deps,
                                std::string id, std::string session, ipc::ChannelPtr on_level,
                                ipc::ChannelPtr on_truth) {
  // Points at the start member but shares ownership of the whole set, so the dependencies live as
  // long as the start uses them.
  auto start = std::shared_ptr<const StartCaptureDeps>(deps, &deps->start);
  auto r = co_await start_capture(runtime, std::move(state), std::move(id), std::move(session), std::move(on_level),
                                  std::move(on_truth), std::move(start));
  co_return json_answer(r);
}

// The stop may wait up to the absolute shutdown deadline: it runs on the blocking pool.
rt::Task<lib::Answer> run_stop(rt::Runtime& runtime, AudioState state, messages::StopCaptureArgs args) {
  // Capturing by reference works because state and args live in this coroutine's frame, which
  // stays suspended until the job is done.
  auto job = runtime.spawn_blocking([&] { return stop_capture(state, args); });
  auto r = co_await job;
  // Two results are nested: the outer one tells whether the pool job ran, the inner one is
  // stop_capture's own.
  if (!r.ok()) co_return err(r.error());
  co_return json_answer(*r);
}

}  // namespace

void register_capture_commands(lib::Dispatcher& d, rt::Runtime& runtime, AudioState state, CaptureCommandDeps deps) {
  auto shared = std::make_shared<const CaptureCommandDeps>(std::move(deps));
  // Kept as a plain pointer, so the runtime must outlive the registered handlers.
  rt::Runtime* rt = &runtime;
  d.set_task("start_capture", [rt, state, shared](lib::Invocation inv) {
    const lib::Args& a = inv.args;
    return run_start(*rt, state, shared, a.string("captureRequestId"), a.string("sessionId"), a.channel("onLevel"),
                     a.channel("onTruth"));
  });
  d.set_task("stop_capture", [rt, state](lib::Invocation inv) {
    return run_stop(*rt, state, inv.args.get<messages::StopCaptureArgs>("args"));
  });
  d.set_inline("reconcile_successor_cleanup", [state, shared](const lib::Invocation& inv) -> lib::Answer {
    return messages::to_json(
        reconcile_successor_cleanup(state, inv.args.get<messages::SuccessorCleanupArgs>("args"), shared->successor));
  });
}

}  // namespace vr::audio
