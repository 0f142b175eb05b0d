/*
 * Binds three named commands to the dispatcher. Each handler copies the invocation's arguments
 * into typed values and returns a coroutine that does the work and turns the outcome into an
 * answer or an error. Uploading and session creation are blocking calls handed to the runtime with
 * spawn_blocking, while deletion is itself a coroutine and is awaited directly. The handlers and
 * their running tasks share one UploadDeps.
 */
#include "upload/commands.h"

#include "messages/json.h"
#include "messages/upload.h"

namespace vr::upload {

namespace {

rt::Task<lib::Answer> run_start_upload(rt::Runtime& runtime, std::shared_ptr<UploadDeps> deps, UploadArgs args) {
  // The closure borrows `args` and `deps` from this coroutine's frame, so the job has to be
  // awaited before the coroutine returns.
  auto job = runtime.spawn_blocking(
      [&] { return start_upload(args, *deps->credentials, *deps->events, deps->upload); });
  auto r = co_await job;
  // Two layers can fail: the outer result is the background job, the inner one is what
  // start_upload reported. Only after both checks is `**r` a value.
  if (!r.ok()) co_return err(r.error());
  if (!r->ok()) co_return err(r->error());
  co_return messages::to_json(**r);
}

rt::Task<lib::Answer> run_create_session(rt::Runtime& runtime, std::shared_ptr<UploadDeps> deps,
                                         CreateSessionArgs args) {
  auto job = runtime.spawn_blocking(
      [&] { return create_session(args, *deps->credentials, *deps->events, deps->session); });
  auto r = co_await job;
  if (!r.ok()) co_return err(r.error());
  if (!r->ok()) co_return err(r->error());
  co_return messages::to_json(**r);
}

rt::Task<lib::Answer> run_delete(rt::Runtime& runtime, std::shared_ptr<UploadDeps> deps, std::string session_id) {
  Status s = co_await delete_session_files(runtime, *deps->mic_deletion, std::move(session_id), deps->deletion);
  if (!s.ok()) co_return err(s.error());
  // Success carries no data, so the answer is null.
  co_return lib::null_answer();
}

}  // namespace

void register_upload_commands(lib::Dispatcher& d, rt::Runtime& runtime, UploadDeps deps) {
  // Shared ownership keeps the dependencies alive for a task still running, whatever happens to
  // the handler that started it.
  auto shared = std::make_shared<UploadDeps>(std::move(deps));
  rt::Runtime* rt = &runtime;
  d.set_task("start_upload", [rt, shared](lib::Invocation inv) {
    UploadArgs a;
    a.session_id = inv.args.string("sessionId");
    a.tab_path = inv.args.opt_string("tabPath");
    a.mic_path = inv.args.opt_string("micPath");
    a.tab_known_silent = inv.args.opt_bool("tabKnownSilent").value_or(false);
    // Moved into a by-value parameter, because the local `a` is gone once the handler has returned
    // its task.
    return run_start_upload(*rt, shared, std::move(a));
  });
  d.set_task("create_session", [rt, shared](lib::Invocation inv) {
    const lib::Args& x = inv.args;
    CreateSessionArgs a;
    a.session_id = x.string("sessionId");
    a.started_at = x.string("startedAt");
    a.tab_r2_key = x.opt_string("tabR2Key");
    a.mic_r2_key = x.opt_string("micR2Key");
    a.target_language = x.string("targetLanguage");
    a.tutor_name = x.opt_string("tutorName");
    a.session_title = x.opt_string("sessionTitle");
    a.participating_streams = x.strings("participatingStreams");
    a.tab_duration_secs = x.opt_f64("tabDurationSecs");
    a.tab_bytes = x.opt_u64("tabBytes");
    a.mic_duration_secs = x.opt_f64("micDurationSecs");
    a.mic_bytes = x.opt_u64("micBytes");
    a.system_audio = x.opt_json("systemAudio");
    return run_create_session(*rt, shared, std::move(a));
  });
  d.set_task("delete_session_files", [rt, shared](lib::Invocation inv) {
    return run_delete(*rt, shared, inv.args.string("sessionId"));
  });
}

}  // namespace vr::upload
