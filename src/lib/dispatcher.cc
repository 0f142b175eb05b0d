/*
 * Routes a named call to its body through one static table that fixes each command's arguments and
 * whether it runs inline or as a task. The constructor makes an entry per table row with a
 * refusing body, and subsystems replace those bodies later. dispatch() finds the entry, then it or
 * the spawned run_task() reads the arguments, runs the body and answers through the call's
 * responder. Entries, argument keys and invocation names are views or pointers into the table,
 * which therefore must never change once built.
 */
#include "lib/dispatcher.h"

#include <exception>
#include <utility>

namespace vr::lib {

namespace {

using K = ArgKind;
constexpr Runs I = Runs::kInline;
constexpr Runs T = Runs::kTask;

std::vector<CommandSpec> build_table() {
  return {
      // Microphone
      {"list_mic_devices", I, {}},
      {"select_mic_device", I, {{"deviceId", K::kString}}},
      {"open_mic_settings", T, {}},
      {"check_mic_permission", T, {}},
      {"request_mic_permission", T, {}},
      {"start_mic_monitor", T, {{"deviceId", K::kOptString}, {"onLevel", K::kChannel}}},
      {"stop_mic_monitor", T, {}},
      {"start_mic_capture",
       T,
       {{"sessionId", K::kString}, {"onLevel", K::kChannel}, {"confirmLive", K::kOptBool}, {"muted", K::kOptBool}}},
      {"stop_mic_capture", T, {{"sessionId", K::kString}, {"epoch", K::kOptU64}}},
      {"cancel_mic_capture", T, {{"sessionId", K::kString}}},
      {"set_mic_capture_muted", T, {{"sessionId", K::kString}, {"epoch", K::kU64}, {"muted", K::kBool}}},
      {"get_mic_capture_resolution", T, {{"sessionId", K::kString}}},
      // System audio
      {"start_capture",
       T,
       {{"captureRequestId", K::kString},
        {"sessionId", K::kString},
        {"onLevel", K::kChannel},
        {"onTruth", K::kChannel}}},
      {"stop_capture", T, {{"args", K::kStopCaptureArgs}}},
      {"check_permission", T, {}},
      {"open_screen_recording_settings", I, {}},
      {"ack_terminal",
       I,
       {{"captureRequestId", K::kString}, {"epoch", K::kU64}, {"terminalId", K::kString}, {"sessionId", K::kString}}},
      {"retire_terminal",
       I,
       {{"captureRequestId", K::kString}, {"epoch", K::kU64}, {"terminalId", K::kString}, {"sessionId", K::kString}}},
      {"retire_invalid_terminal_delivery", I, {{"captureRequestId", K::kString}, {"sessionId", K::kString}}},
      {"reconcile_successor_cleanup", I, {{"args", K::kSuccessorCleanupArgs}}},
      {"log_system_audio_diagnostic", I, {{"event", K::kDiagnosticEvent}}},
      // Account and upload
      {"start_auth", T, {}},
      {"check_auth_status", T, {}},
      {"get_device_token", T, {}},
      {"sign_out", T, {}},
      {"get_api_base", T, {}},
      {"start_upload",
       T,
       {{"sessionId", K::kString},
        {"tabPath", K::kOptString},
        {"micPath", K::kOptString},
        {"tabKnownSilent", K::kOptBool}}},
      {"create_session",
       T,
       {{"sessionId", K::kString},
        {"startedAt", K::kString},
        {"tabR2Key", K::kOptString},
        {"micR2Key", K::kOptString},
        {"targetLanguage", K::kString},
        {"tutorName", K::kOptString},
        {"sessionTitle", K::kOptString},
        {"participatingStreams", K::kStringList},
        {"tabDurationSecs", K::kOptF64},
        {"tabBytes", K::kOptU64},
        {"micDurationSecs", K::kOptF64},
        {"micBytes", K::kOptU64},
        {"systemAudio", K::kOptJson}}},
      {"delete_session_files", T, {{"sessionId", K::kString}}},
      // Shell
      {"arm_session_limit", I, {{"sessionId", K::kString}}},
      {"disarm_session_limit", I, {{"sessionId", K::kString}, {"generation", K::kU64}}},
      {"get_session_limit_state", I, {{"sessionId", K::kString}, {"generation", K::kU64}}},
      {"write_ribbon_entry_trace",
       I,
       {{"sequence", K::kU64}, {"operation", K::kString}, {"phase", K::kString}, {"replace", K::kBool}}},
      {"restart_app", I, {}},
      {"main_thread_barrier", T, {}},
      {"set_frame_animated",
       T,
       {{"x", K::kF64},
        {"y", K::kF64},
        {"width", K::kF64},
        {"height", K::kF64},
        {"animate", K::kBool},
        {"durationMs", K::kOptF64}}},
      {"set_fullscreen_auxiliary", T, {{"enabled", K::kBool}, {"restoreSequence", K::kOptU64}}},
      {"cancel_pill_drag", T, {}},
      {"start_pill_drag", T, {{"grabX", K::kF64}, {"grabY", K::kF64}}},
      {"set_pill_backplate",
       T,
       {{"enabled", K::kBool}, {"edge", K::kOptPillEdge}, {"entrySequence", K::kOptU64}}},
      {"set_minimize_interception", T, {{"enabled", K::kBool}}},
      {"set_hover_tracking",
       T,
       {{"enabled", K::kBool}, {"restoreSequence", K::kOptU64}, {"entrySequence", K::kOptU64}}},
      {"set_window_alpha", T, {{"target", K::kF64}, {"durationMs", K::kOptU64}}},
  };
}

// V becomes the variant alternative that is stored, so it must be the type that the matching Args
// getter asks for.
template <class V>
Result<ArgValue> read_as(const Json& v) {
  auto r = messages::from_value<V>(v);
  if (!r.ok()) return Err{r.error()};
  return ArgValue(std::move(r).value());
}

// Reads a present value (null included) of `kind`.
Result<ArgValue> read_value(ArgKind kind, const Json& v, const ChannelOpener& open_channel) {
  // An optional kind shares the reader of its required twin, because only present values get here.
  // Through read_args() a null arrives only for a required kind, and that kind's reader decides
  // what to do with it. The switch has no default, so a compiler that checks enum switches can
  // point out a kind that was added but not handled.
  switch (kind) {
    case K::kString:
    case K::kOptString:
      return read_as<std::string>(v);
    case K::kU64:
    case K::kOptU64:
      return read_as<uint64_t>(v);
    case K::kF64:
    case K::kOptF64:
      return read_as<double>(v);
    case K::kBool:
    case K::kOptBool:
      return read_as<bool>(v);
    case K::kStringList:
      return read_as<std::vector<std::string>>(v);
    case K::kOptJson:
      return ArgValue(v);
    case K::kChannel: {
      // Calling an empty std::function would throw std::bad_function_call, so a call without an
      // opener is refused as a bad argument instead.
      if (!open_channel) return err("no channel can be opened for this call");
      auto ch = open_channel(v);
      if (!ch.ok()) return Err{ch.error()};
      return ArgValue(std::move(*ch));
    }
    case K::kStopCaptureArgs:
    case K::kSuccessorCleanupArgs:
    case K::kOptPillEdge:
    case K::kDiagnosticEvent: {
      // The result is a std::any, so it lands in the variant's any alternative, where
      // detail::arg_ptr() looks for types that have no alternative of their own.
      auto r = composite_reader(kind)(v);
      if (!r.ok()) return Err{r.error()};
      return ArgValue(std::move(r).value());
    }
  }
  return err("unknown argument kind");
}

// For cancel_mic_capture with an empty payload this gives "invalid args `sessionId` for command
// `cancel_mic_capture`: command cancel_mic_capture missing required key sessionId".
std::string refusal(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

std::string body_failure(std::string_view name, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    // Rethrowing is how the text is got out of an exception_ptr; something not derived from
    // std::exception keeps the default text.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  return "command " + std::string(name) + " ended by a fatal error: " + what;
}

void answer(Responder& responder, Answer a) {
  if (a.ok()) {
    responder.resolve(std::move(a).value());
  } else {
    responder.reject(a.error());
  }
}

}  // namespace

// A new optional kind must be listed here; otherwise read_args() treats it as required and refuses
// calls that leave it out.
bool is_optional(ArgKind kind) {
  switch (kind) {
    case K::kOptString:
    case K::kOptU64:
    case K::kOptF64:
    case K::kOptBool:
    case K::kOptJson:
    case K::kOptPillEdge:
      return true;
    default:
      return false;
  }
}

const std::vector<CommandSpec>& command_table() {
  // Built on first use and never modified, so pointers to its rows, as kept by the index and the
  // dispatcher's entries, stay valid.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    for (const auto& spec : command_table()) m.emplace(spec.name, &spec);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::string not_available_text(std::string_view name) {
  return "command " + std::string(name) + " is not available in this build";
}

// An optional argument that was left out is still found here, holding monostate. That is how opt()
// tells "not given", which is nullopt, from a key the command does not have, which is fatal.
const ArgValue& Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  fatal("argument `" + std::string(key) + "` is not an argument of this command");
}

namespace {
// The page builds the payload as an object, where a key given twice keeps its last
// value: the same here.
const Json* last_member(const Json& payload, std::string_view key) {
  // A payload that is not an object counts as having no members: commands without required
  // arguments still run, the others are refused for a missing key. The returned pointer is into
  // the payload and lives no longer than it.
  if (!payload.is_object()) return nullptr;
  const auto& members = payload.members();
  // Searching from the back finds the last duplicate first: {"muted":true,"muted":false} gives
  // false.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}
}  // namespace

Result<Args> read_args(const CommandSpec& spec, const Json& payload, const ChannelOpener& open_channel) {
  Args args;
  // The loop follows the spec and not the payload, so members with unknown keys are ignored. It
  // stops at the first failure, and a channel argument listed after the failing one is not opened.
  for (const ArgSpec& arg : spec.args) {
    const Json* v = last_member(payload, arg.key);
    const bool optional = is_optional(arg.kind);
    // Missing and null mean the same for an optional argument. For a required one only missing is
    // handled here; null goes on to the reader.
    if (v == nullptr || (optional && v->is_null())) {
      if (!optional) {
        return err(refusal(arg.key, spec.name,
                           "command " + std::string(spec.name) + " missing required key " + std::string(arg.key)));
      }
      // The key is stored even without a value, because Args::find() is fatal for a key that was
      // never added.
      args.add(arg.key, std::monostate{});
      continue;
    }
    auto value = read_value(arg.kind, *v, open_channel);
    if (!value.ok()) return err(refusal(arg.key, spec.name, value.error()));
    args.add(arg.key, std::move(value).value());
  }
  return args;
}

// Gives each command a body from the start, so dispatch() can call the entry's body without
// checking for an empty function.
Dispatcher::Dispatcher(rt::Runtime& runtime) : runtime_(runtime) {
  for (const auto& spec : command_table()) {
    Entry e{&spec, {}, {}};
    std::string_view name = spec.name;
    if (spec.runs == Runs::kInline) {
      e.inline_body = [name](const Invocation&) -> Answer { return err(not_available_text(name)); };
    } else {
      // The coroutine reads name from the lambda's closure, not from its own frame, so the closure
      // must outlive the run; run_task() sees to that with its copy of the body.
      e.task_body = [name](Invocation) -> rt::Task<Answer> { co_return err(not_available_text(name)); };
    }
    entries_.emplace(spec.name, std::move(e));
  }
}

Dispatcher::Entry& Dispatcher::entry(std::string_view name, Runs runs) {
  auto it = entries_.find(name);
  if (it == entries_.end()) fatal("no command named " + std::string(name));
  // dispatch() picks the body slot by spec->runs, so a body put in the other slot would never be
  // called.
  if (it->second.spec->runs != runs) fatal("command " + std::string(name) + " registered with the wrong kind");
  return it->second;
}

void Dispatcher::set_inline(std::string_view name, InlineBody body) {
  entry(name, Runs::kInline).inline_body = std::move(body);
}

void Dispatcher::set_task(std::string_view name, TaskBody body) { entry(name, Runs::kTask).task_body = std::move(body); }

// The result says whether the name is known, not whether the command succeeded: a call refused for
// its arguments or ended by an exception also returns true.
bool Dispatcher::dispatch(Call call) {
  auto it = entries_.find(call.name);
  if (it == entries_.end()) return false;
  const Entry* e = &it->second;
  if (e->spec->runs == Runs::kTask) {
    // The call is moved into the coroutine, which then owns payload and responder. The entry goes
    // as a plain pointer: later insertions do not move map elements and none is erased, but the
    // dispatcher must outlive its tasks.
    runtime_.spawn(run_task(e, std::move(call)));
    return true;
  }
  auto args = read_args(*e->spec, call.payload, call.open_channel);
  if (!args.ok()) {
    call.responder->reject(args.error());
    return true;
  }
  // Only the window is moved out of the call; the responder stays there for the answer below.
  Invocation inv{e->spec->name, std::move(args).value(), std::move(call.window)};
  // A filler that is never sent: either the body's result or the catch block replaces it.
  Answer a = err("");
  try {
    a = e->inline_body(inv);
  } catch (...) {
    a = err(body_failure(e->spec->name, std::current_exception()));
  }
  // Answering outside the try block keeps an exception from the responder from being taken for a
  // body failure and answered a second time.
  answer(*call.responder, std::move(a));
  return true;
}

rt::Task<void> Dispatcher::run_task(const Entry* e, Call call) {
  // Arguments are read inside the task, so even a refusal for a bad argument is sent from here and
  // not from dispatch().
  auto args = read_args(*e->spec, call.payload, call.open_channel);
  if (!args.ok()) {
    call.responder->reject(args.error());
    co_return;
  }
  Invocation inv{e->spec->name, std::move(args).value(), std::move(call.window)};
  // The body's frame may refer to its closure: keep a copy alive for the whole run.
  const TaskBody body = e->task_body;
  Answer a = err("");
  try {
    // An exception that comes out of the awaited body is turned into a rejection here, so the
    // front end's promise does not stay open and the exception does not leave the task.
    a = co_await body(std::move(inv));
  } catch (...) {
    a = err(body_failure(e->spec->name, std::current_exception()));
  }
  answer(*call.responder, std::move(a));
}

}  // namespace vr::lib
