/*
 * Binds the system-audio command names to functions that work on the AudioState. Each handler
 * reads its arguments by their camelCase names, calls one function and turns the result into an
 * answer: an error, a JSON value or null. The handlers hold their own copy of the state handle, so
 * they can outlive the registering call.
 */
#include "audio/commands.h"

#include "audio/registry.h"
#include "messages/json.h"

namespace vr::audio {

namespace {

lib::Answer status_answer(const Status& s) {
  if (!s.ok()) return err(s.error());
  return lib::null_answer();
}

}  // namespace

void register_system_audio_commands(lib::Dispatcher& d, AudioState state) {
  // This one is registered as a task and returns through co_return, unlike the inline commands
  // below.
  d.set_task("check_permission", [state](lib::Invocation) -> rt::Task<lib::Answer> {
    auto status = check_permission(state);
    if (!status.ok()) co_return err(status.error());
    co_return messages::to_json(*status);
  });
  d.set_inline("ack_terminal", [state](const lib::Invocation& inv) {
    const auto& a = inv.args;
    return status_answer(ack_terminal(state, a.string("captureRequestId"), a.u64("epoch"), a.string("terminalId"),
                                      a.string("sessionId")));
  });
  d.set_inline("retire_terminal", [state](const lib::Invocation& inv) {
    const auto& a = inv.args;
    return status_answer(retire_terminal(state, a.string("captureRequestId"), a.u64("epoch"),
                                         a.string("terminalId"), a.string("sessionId")));
  });
  // The called function's result is not looked at, so the caller gets null in either case.
  d.set_inline("retire_invalid_terminal_delivery", [state](const lib::Invocation& inv) {
    retire_invalid_terminal_delivery(state, inv.args.string("captureRequestId"), inv.args.string("sessionId"));
    return lib::null_answer();
  });
}

}  // namespace vr::audio
